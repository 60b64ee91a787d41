// Out-of-line parts of the frame resource classes.
#include "ResourceBase.h"

#include <glog/logging.h>

#include <limits>

#include "BlobBase.h"
#include "mi_sys.h"

// Validates the shape, computes the element count, then allocates a physical MMA block and maps it
// into this process as the float array.
ResourceTensor::ResourceTensor(std::string zoneName, std::string name, std::vector<int32_t> shape)
    : ResourceBase(std::move(zoneName), std::move(name)), _shape(std::move(shape)) {
    // An empty shape starts the count at 0, so the check after the loop rejects it. Otherwise the
    // dimensions multiply: {2, 3, 4} gives 24 floats, or 96 bytes.
    uint64_t count = _shape.empty() ? 0 : 1;
    for (int32_t d : _shape) {
        CHECK(d > 0) << "tensor " << resName << ": dimension " << d << " is not positive";
        count *= static_cast<uint64_t>(d);
        // Checked after every factor, so the count stays below 2^29 before each multiply, and the
        // uint64 product cannot overflow. The final byte size fits the MI_U32 casts below.
        CHECK(count * sizeof(float) <= std::numeric_limits<int32_t>::max())
            << "tensor " << resName << ": too large";
    }
    CHECK(count > 0) << "tensor " << resName << ": empty shape";
    _count = static_cast<size_t>(count);
    const MI_U32 bytes = static_cast<MI_U32>(_count * sizeof(float));
    MI_PHY phy = 0;
    const MI_S32 a = MI_SYS_MMA_Alloc(nullptr, bytes, &phy);
    CHECK(a == MI_SUCCESS) << "tensor " << resName << ": MI_SYS_MMA_Alloc of " << bytes
                           << " bytes failed, ret=0x" << std::hex << static_cast<uint32_t>(a);
    void* vir = nullptr;
    // The mapping gives _data a virtual address. _phy is kept because the destructor frees the
    // block by its physical address.
    const MI_S32 m = MI_SYS_Mmap(phy, bytes, &vir, 1);
    CHECK(m == MI_SUCCESS) << "tensor " << resName << ": MI_SYS_Mmap failed, ret=0x" << std::hex
                           << static_cast<uint32_t>(m);
    _data = static_cast<float*>(vir);
    _phy = phy;
}

// Unmaps before freeing the physical block. Both steps are attempted even when one fails, and a
// failure is only logged.
ResourceTensor::~ResourceTensor() {
    const MI_U32 bytes = static_cast<MI_U32>(_count * sizeof(float));
    const MI_S32 u = MI_SYS_Munmap(_data, bytes);
    const MI_S32 f = MI_SYS_MMA_Free(_phy);
    LOG_IF(ERROR, u != MI_SUCCESS || f != MI_SUCCESS)
        << "tensor " << resName << ": releasing its memory failed (unmap 0x" << std::hex
        << static_cast<uint32_t>(u) << ", free 0x" << static_cast<uint32_t>(f) << ")";
}

namespace {

// The rows of the NV12 buffer that a blob description names: packed rows, or
// rows padded to the description's alignment.
int32_t blob_stride(const TALVO_MODEL_BLOB_INFO_S& info, int32_t width) {
    // An alignment of 0 or 1 means packed rows. Otherwise the width is rounded up: width 1000 with
    // alignment 64 gives (1063 / 64) * 64 = 1024.
    if (info.alignment <= 1) return width;
    const int64_t a = info.alignment;
    return static_cast<int32_t>((width + a - 1) / a * a);
}

}  // namespace

// Wraps the caller's NV12 buffer described by the blob info without copying it. The shape gives
// height at index 1 and width at index 2.
BlobSSCImage::BlobSSCImage(const std::shared_ptr<TALVO_MODEL_BLOB_INFO_S>& info, uint64_t id,
                           const std::string& name)
    : ResourceImage("blob", name), _info(info) {
    resId = id;
    CHECK(_info) << "BlobSSCImage " << name << ": no blob description";
    CHECK(_info->enBlobType == MI_IPU_FORMAT_NV12)
        << "BlobSSCImage " << name << ": blob type " << static_cast<int>(_info->enBlobType)
        << " is not NV12";
    CHECK(_info->shape.size() >= 3) << "BlobSSCImage " << name << ": blob shape has "
                                    << _info->shape.size() << " entries, needs at least 3";
    const int32_t height = _info->shape[1];
    const int32_t width = _info->shape[2];
    CHECK(height > 0 && width > 0 && height % 2 == 0 && width % 2 == 0 && height <= 8192 &&
          width <= 8192)
        << "BlobSSCImage " << name << ": unusable NV12 size " << width << "x" << height;
    const int32_t stride = blob_stride(*_info, width);
    // NV12 holds a full Y plane followed by a half-height interleaved UV plane. A stride of 1024
    // and height of 720 gives 1024 * 720 * 3 / 2 = 1105920 bytes.
    const int64_t bytes = int64_t(stride) * height * 3 / 2;
    // A bufSize of 0 skips this size check.
    CHECK(_info->bufSize == 0 || _info->bufSize >= static_cast<uint64_t>(bytes))
        << "BlobSSCImage " << name << ": buffer of " << _info->bufSize
        << " bytes is smaller than a " << width << "x" << height << " NV12 image (" << bytes
        << " bytes)";
    // The plane spans height * 3 / 2 rows of stride bytes at the buffer's virtual and physical
    // addresses. The even height keeps that row count exact.
    auto view = std::make_shared<BlobPlane<unsigned char>>(
        reinterpret_cast<unsigned char*>(_info->bufVirAddr), _info->bufPhyAddr, false,
        static_cast<int32_t>(bytes), 1, height * 3 / 2, stride, width);
    // The image only wraps the caller's buffer; it is never resized.
    image = std::make_shared<ImageYuv420sp>(view, ImageAllocator());
}

BlobSSCImage::~BlobSSCImage() {
    // The blob information goes first, then the image, then the base part.
    _info.reset();
    image.reset();
}
