// NV12 images in (emulated) physically contiguous memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BlobBase.h"

// Gives a new plane view for an image of (width, height) pixels.
using ImageAllocator =
    std::function<std::shared_ptr<BlobPlane<unsigned char>>(unsigned int, unsigned int)>;

// A block of contiguous memory to build an image on. An empty blob (the
// default) asks the image maker to allocate a fresh block.
struct MmzBlob {
    uint64_t phy = 0;
    void* vir = nullptr;
    uint32_t size = 0;
    bool empty() const { return vir == nullptr; }
};

class IntegralImage;

class ImageBase {
  public:
    virtual ~ImageBase() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int stride() const = 0;
    // Address of the first luma byte; the chroma plane follows at
    // height() * stride().
    virtual unsigned char* virtualAddress() const = 0;
    virtual uint64_t physicalAddress() const = 0;
    virtual void flushCache() = 0;
};

// An NV12 image: a luma plane of height rows, then the interleaved chroma
// plane of height / 2 rows, one common stride, over one BlobPlane view of
// (3 * height) / 2 rows.
class ImageYuv420sp : public ImageBase {
  public:
    // Wraps `view` without copying. The view's physical range must lie in
    // one contiguous-memory allocation and match its virtual address, else the
    // process ends with a fatal log naming the addresses (nothing is read).
    // `allocator` is asked for memory only when the image must change size.
    ImageYuv420sp(std::shared_ptr<BlobPlane<unsigned char>> view, ImageAllocator allocator);
    ~ImageYuv420sp() override;

    int width() const override;
    int height() const override;
    int stride() const override;
    unsigned char* virtualAddress() const override;
    uint64_t physicalAddress() const override;
    void flushCache() override;
    const std::shared_ptr<BlobPlane<unsigned char>>& view() const { return _view; }

    // Fills the whole image with one colour given as R, G, B.
    void fillValue(uint8_t r, uint8_t g, uint8_t b);
    // Scales the whole of `src` into the whole of this image (NV12 to NV12).
    // The two integers are reserved and must be 0.
    void resizeFrom(const std::shared_ptr<ImageBase>& src, int reserved0, int reserved1);
    // Decodes a compressed picture (JPEG, PNG) into this image; a picture of
    // another size is scaled to this image's size. False (and an ERROR line)
    // when the bytes do not decode. `reserved` must be 0.
    bool decodeFrom(const std::vector<uint8_t>& bytes, int reserved);
    // Reads a picture file (JPEG, PNG) into this image, keeping the picture's
    // aspect ratio and filling the rest black. False (and an ERROR line) on
    // a missing or undecodable file. `reserved` must be 0.
    bool loadFile(const std::string& path, int reserved);
    // Writes this image as a JPEG file. False (and an ERROR line) on failure.
    bool saveJpeg(const std::string& path) const;
    // Integral image of the luma plane (unsigned 32-bit sums).
    std::shared_ptr<IntegralImage> integ_sum() const;

  private:
    std::shared_ptr<BlobPlane<unsigned char>> _view;
    ImageAllocator _allocator;
};

// Integral image: entry (r, c) = sum of luma over rows [0, r) and columns
// [0, c); the blob has (height + 1) rows of (width + 1) entries (stride in
// elements may be larger).
class IntegralImage {
  public:
    explicit IntegralImage(std::shared_ptr<BlobLine<uint32_t>> blob) : _blob(std::move(blob)) {}
    std::shared_ptr<BlobLine<uint32_t>> integralBlob() const { return _blob; }

  private:
    std::shared_ptr<BlobLine<uint32_t>> _blob;
};

// Allocates an NV12 image of w x h (stride w, chroma right after luma) in
// contiguous memory, or builds it on `blob` when that is not empty. Sizes
// that are not positive, odd, or whose byte count does not fit in 31 bits
// end the process with a fatal log naming them.
std::shared_ptr<ImageYuv420sp> produce_mmz_ImageYuv420sp(int w, int h, const MmzBlob& blob);

// Copies an NV12 region between two images given by physical addresses.
// Pitches, sizes and offsets are 16-bit. Every address range touched must lie
// in one contiguous-memory allocation, else the process ends with a fatal
// log before anything is read or written.
void misys_2d_yuv420sp_roi_copy(uint64_t srcY, uint64_t srcUV, uint16_t srcPitchY,
                                uint16_t srcPitchUV, uint16_t srcW, uint16_t srcH, uint16_t srcX,
                                uint16_t srcY0, uint16_t srcRoiW, uint16_t srcRoiH, uint64_t dstY,
                                uint64_t dstUV, uint16_t dstPitchY, uint16_t dstPitchUV,
                                uint16_t dstW, uint16_t dstH, uint16_t dstX, uint16_t dstY0,
                                uint16_t dstRoiW, uint16_t dstRoiH);
