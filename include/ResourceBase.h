// Frame resources: named buffers of a network run (the input image, the
// output tensors), handed out in resource sets.
#pragma once

#include <glog/logging.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "ImageBase.h"

// Element formats of model blobs.
enum TALVO_IPU_FORMAT_E : int32_t {
    MI_IPU_FORMAT_U8 = 0,
    MI_IPU_FORMAT_NV12 = 1,
    MI_IPU_FORMAT_FP32 = 2,
};

// Description of one input or output blob (tensor) of a loaded model.
struct TALVO_MODEL_BLOB_INFO_S {
    TALVO_IPU_FORMAT_E enBlobType = MI_IPU_FORMAT_U8;
    std::vector<int32_t> shape;  // NHWC: entry 1 = height, entry 2 = width
    uint64_t bufSize = 0;        // bytes of the blob's buffer
    uint32_t elemSize = 0;       // bytes per element
    uint32_t alignment = 0;      // row alignment in bytes (0: packed)
    uint64_t reserved = 0;
    uintptr_t bufVirAddr = 0;  // virtual address of the buffer (32-bit on the target)
    uint64_t bufPhyAddr = 0;   // physical address of the buffer
    std::string name;
};

class ResourceBase {
  public:
    ResourceBase(std::string zoneName, std::string name)
        : zone(std::move(zoneName)), resName(std::move(name)) {}
    virtual std::string print() const {
        std::ostringstream os;
        os << "Zone: " << zone << ", resName: " << resName << ", readCnt: " << readCnt;
        return os.str();
    }
    virtual void clean_content() {}
    virtual ~ResourceBase() = default;

    std::string zone;
    uint64_t resId = 0;  // framework state: the resource's id
    std::string resName;
    int32_t readCnt = 0;
};

class ResourceImage : public ResourceBase {
  public:
    using ResourceBase::ResourceBase;
    void clean_content() override {}
    std::shared_ptr<ImageBase> image;
};

// An output tensor: float32 values in the blob's shape, in contiguous memory.
class ResourceTensor : public ResourceBase {
  public:
    ResourceTensor(std::string zoneName, std::string name, std::vector<int32_t> shape);
    ~ResourceTensor() override;
    float* data() const { return _data; }
    size_t count() const { return _count; }
    const std::vector<int32_t>& shape() const { return _shape; }

  private:
    std::vector<int32_t> _shape;
    size_t _count = 0;
    float* _data = nullptr;
    uint64_t _phy = 0;
};

class BlobSSC {
  public:
    virtual ~BlobSSC() = default;
    virtual std::shared_ptr<TALVO_MODEL_BLOB_INFO_S> pBlobInfo() const = 0;
};

// An image resource over the buffer that a blob description names (an NV12
// input blob). The buffer's physical range must lie in one contiguous-memory
// allocation (fatal otherwise).
class BlobSSCImage : public ResourceImage, public BlobSSC {
  public:
    BlobSSCImage(const std::shared_ptr<TALVO_MODEL_BLOB_INFO_S>& info, uint64_t id,
                 const std::string& name);
    ~BlobSSCImage() override;
    std::shared_ptr<TALVO_MODEL_BLOB_INFO_S> pBlobInfo() const override { return _info; }

  private:
    std::shared_ptr<TALVO_MODEL_BLOB_INFO_S> _info;
};

using ResourceMap = std::unordered_map<uint64_t, std::shared_ptr<ResourceBase>>;

// Checked downcast of a resource.
template <typename T>
std::shared_ptr<T> convert(const std::shared_ptr<ResourceBase>& src, std::string desc) {
    std::shared_ptr<T> ptr = std::dynamic_pointer_cast<T>(src);
    CHECK(ptr) << desc << ": not registered or wrong type, src desc = "
               << (src ? src->print() : std::string());
    return ptr;
}
