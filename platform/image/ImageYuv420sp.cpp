// NV12 images over plane views in contiguous memory: construction, geometry,
// fill, resize and integral sums.
#include <glog/logging.h>
#include <libyuv/scale.h>

#include <climits>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ImageBase.h"
#include "image_detail.h"
#include "mi_sys.h"

namespace talvo_image_detail {

// Returns a block that is both allocated and mapped: a failure in either call is fatal, so the
// caller never sees a half-filled MappedBlock.
MappedBlock allocMapped(uint32_t bytes, const char* who) {
    MappedBlock b;
    MI_S32 ret = MI_SYS_MMA_Alloc(nullptr, bytes, &b.phy);
    if (ret != MI_SUCCESS) {
        LOG(FATAL) << who << ": MI_SYS_MMA_Alloc of " << bytes << " bytes failed, ret=0x"
                   << std::hex << static_cast<uint32_t>(ret);
    }
    ret = MI_SYS_Mmap(b.phy, bytes, &b.vir, 1);
    if (ret != MI_SUCCESS) {
        LOG(FATAL) << who << ": MI_SYS_Mmap of 0x" << std::hex << b.phy << " failed, ret=0x"
                   << static_cast<uint32_t>(ret);
    }
    return b;
}

// A failed free is only logged and execution continues, unlike allocation failures.
void freeBlock(uint64_t phy) {
    MI_S32 ret = MI_SYS_MMA_Free(phy);
    if (ret != MI_SUCCESS) {
        LOG(ERROR) << "MI_SYS_MMA_Free of 0x" << std::hex << phy << " failed, ret=0x"
                   << static_cast<uint32_t>(ret);
    }
}

}  // namespace talvo_image_detail

using namespace talvo_image_detail;

namespace {

// The largest source side that libyuv scales (a side ratio must also stay
// below 2^15 for its 16.16 fixed-point steps, which this bound keeps).
constexpr int kLibyuvMaxSide = 32767;

// Scales one plane of `type` elements with OpenCV: area averaging when it
// shrinks both ways, else bilinear.
void scalePlane(const unsigned char* src, int sw, int sh, int ss, unsigned char* dst, int dw,
                int dh, int ds, int type) {
    // The const_cast only satisfies the cv::Mat constructor; `from` is read, never written, and
    // neither matrix copies its buffer.
    const cv::Mat from(sh, sw, type, const_cast<unsigned char*>(src), static_cast<size_t>(ss));
    // Because `to` already has the requested size and type, cv::resize writes straight into dst
    // with stride ds instead of reallocating.
    cv::Mat to(dh, dw, type, dst, static_cast<size_t>(ds));
    // Area averaging needs both sides to shrink: 1000x800 to 500x900 still uses bilinear.
    const bool shrink = dw < sw && dh < sh;
    cv::resize(from, to, to.size(), 0, 0, shrink ? cv::INTER_AREA : cv::INTER_LINEAR);
}

}  // namespace

// The view must cover luma and chroma rows together; the whole extent, rows times stride, must lie
// inside one contiguous-memory allocation whose physical and virtual addresses agree.
ImageYuv420sp::ImageYuv420sp(std::shared_ptr<BlobPlane<unsigned char>> view,
                             ImageAllocator allocator)
    : _view(std::move(view)), _allocator(std::move(allocator)) {
    if (!_view) LOG(FATAL) << "ImageYuv420sp: no plane view given";
    const BlobPlane<unsigned char>& v = *_view;
    if (v.width < 0 || v.stride < v.width || v.highDimS < 0) {
        LOG(FATAL) << "ImageYuv420sp: unusable view layout: rows=" << v.highDimS
                   << ", stride=" << v.stride << ", width=" << v.width;
    }
    // The product is taken in 64 bits so that a view such as 70000 rows by 70000 stride (4.9e9
    // bytes) is refused rather than wrapping below UINT32_MAX.
    const uint64_t bytes = static_cast<uint64_t>(v.highDimS) * static_cast<uint64_t>(v.stride);
    if (bytes > UINT32_MAX ||
        !MI_SYS_EmuRangeValid(v.phy_address, v.data, static_cast<MI_U32>(bytes))) {
        LOG(FATAL) << "ImageYuv420sp: view of " << bytes << " bytes at physical 0x" << std::hex
                   << v.phy_address << " / virtual " << static_cast<const void*>(v.data)
                   << " lies in no contiguous-memory allocation or its addresses do not match";
    }
}

ImageYuv420sp::~ImageYuv420sp() = default;

int ImageYuv420sp::width() const { return _view->width; }

// An image of h rows lies on a view of (3 * h) / 2 rows; (2 * rows + 1) / 3
// gives h back for odd heights as well as even ones, so that a frame one row
// too tall keeps its real height.
int ImageYuv420sp::height() const {
    // Worked: 720 view rows give (1440 + 1) / 3 = 480; 721 rows, from a height of 481, give (1442
    // + 1) / 3 = 481. The 64-bit product keeps 2 * rows from overflowing.
    return static_cast<int>((static_cast<int64_t>(_view->highDimS) * 2 + 1) / 3);
}

int ImageYuv420sp::stride() const { return _view->stride; }

unsigned char* ImageYuv420sp::virtualAddress() const { return _view->data; }

uint64_t ImageYuv420sp::physicalAddress() const { return _view->phy_address; }

void ImageYuv420sp::flushCache() {
    const uint64_t bytes =
        static_cast<uint64_t>(_view->highDimS) * static_cast<uint64_t>(_view->stride);
    // A zero-sized view skips the call; the MI_U32 cast cannot truncate, since the constructor
    // refused extents above UINT32_MAX.
    if (bytes == 0) return;
    MI_S32 ret = MI_SYS_FlushInvCache(_view->data, static_cast<MI_U32>(bytes));
    if (ret != MI_SUCCESS) {
        LOG(ERROR) << "MI_SYS_FlushInvCache of " << static_cast<const void*>(_view->data)
                   << " failed, ret=0x" << std::hex << static_cast<uint32_t>(ret);
    }
}

void ImageYuv420sp::fillValue(uint8_t r, uint8_t g, uint8_t b) {
    // BT.601, video range.
    const int R = r, G = g, B = b;
    // Worked for white (255, 255, 255): (220 * 255 + 128) >> 8 = 219, plus 16 gives Y 235, and
    // both chroma sums are 0, so U and V are 128; black gives Y 16.
    const uint8_t y = static_cast<uint8_t>(((66 * R + 129 * G + 25 * B + 128) >> 8) + 16);
    const uint8_t u = static_cast<uint8_t>(((-38 * R - 74 * G + 112 * B + 128) >> 8) + 128);
    const uint8_t v = static_cast<uint8_t>(((112 * R - 94 * G - 18 * B + 128) >> 8) + 128);
    const int w = width(), h = height(), s = stride();
    unsigned char* base = virtualAddress();
    // Only the first w bytes of each row are set; padding up to the stride keeps its old contents.
    for (int row = 0; row < h; ++row) std::memset(base + static_cast<size_t>(row) * s, y, w);
    // For a 480-row image on a 720-row view, this gives 240 chroma rows.
    const int chromaRows = _view->highDimS - h;
    if (chromaRows <= 0 || w <= 0) return;
    unsigned char* uv = base + static_cast<size_t>(h) * s;
    // Chroma bytes alternate U then V per pixel pair, so an odd width ends on a lone U.
    for (int c = 0; c < w; ++c) uv[c] = (c & 1) ? v : u;
    // The first chroma row is built once and copied to the others, since every row is identical.
    for (int row = 1; row < chromaRows; ++row)
        std::memcpy(uv + static_cast<size_t>(row) * s, uv, w);
}

// The source's chroma plane is taken to start right after its sh luma rows at the same stride, as
// in frames built by produce_mmz_ImageYuv420sp.
void ImageYuv420sp::resizeFrom(const std::shared_ptr<ImageBase>& src, int reserved0,
                               int reserved1) {
    CHECK(reserved0 == 0 && reserved1 == 0) << "resizeFrom: the reserved arguments must be 0";
    CHECK(src) << "resizeFrom: no source image";
    const int sw = src->width(), sh = src->height(), ss = src->stride();
    const int dw = width(), dh = height(), ds = stride();
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) {
        LOG(FATAL) << "resizeFrom: empty image (source " << sw << "x" << sh << ", destination "
                   << dw << "x" << dh << ")";
    }
    // A chroma row covers whole pixel pairs: an odd width needs one byte of
    // room after it.
    if (((sw & 1) && ss <= sw) || ((dw & 1) && ds <= dw)) {
        LOG(FATAL) << "resizeFrom: an odd width needs a stride beyond it (source " << sw << "/"
                   << ss << ", destination " << dw << "/" << ds << ")";
    }
    const unsigned char* sy = src->virtualAddress();
    // For a 1920x1080 source with stride 1920, chroma begins 2073600 bytes past the luma.
    const unsigned char* suv = sy + static_cast<size_t>(sh) * ss;
    unsigned char* dy = virtualAddress();
    unsigned char* duv = dy + static_cast<size_t>(dh) * ds;
    // Past this bound OpenCV scales each plane; chroma is scaled as two-channel pixels so U and V
    // stay paired, its width counted in pairs while its stride stays in bytes.
    if (sw > kLibyuvMaxSide || sh > kLibyuvMaxSide) {
        // Chroma rows hold (width + 1) / 2 pairs, (height + 1) / 2 of them.
        scalePlane(sy, sw, sh, ss, dy, dw, dh, ds, CV_8UC1);
        scalePlane(suv, (sw + 1) / 2, (sh + 1) / 2, ss, duv, (dw + 1) / 2, (dh + 1) / 2, ds,
                   CV_8UC2);
        return;
    }
    // Luma and chroma share the stride of their image; a nonzero result aborts through CHECK.
    int ret = libyuv::NV12Scale(sy, ss, suv, ss, sw, sh, dy, ds, duv, ds, dw, dh,
                                libyuv::kFilterBilinear);
    CHECK(ret == 0) << "resizeFrom: NV12Scale failed " << sw << "x" << sh << " -> " << dw << "x"
                    << dh;
}

std::shared_ptr<IntegralImage> ImageYuv420sp::integ_sum() const {
    const int w = width(), h = height(), s = stride();
    // Worked: 640x480 needs 481 * 641 * 4 = 1233284 bytes; results above INT32_MAX are fatal
    // because the blob size is an int32_t.
    const uint64_t bytes = static_cast<uint64_t>(h + 1) * static_cast<uint64_t>(w + 1) * 4;
    if (bytes > INT32_MAX) {
        LOG(FATAL) << "integ_sum: integral image of " << w << "x" << h << " is too large";
    }
    // The sums live in contiguous memory, so the blob carries the block's physical address as
    // well.
    MappedBlock blk = allocMapped(static_cast<uint32_t>(bytes), "integ_sum");
    auto blob = ownBlock(new BlobLine<uint32_t>(static_cast<uint32_t*>(blk.vir), blk.phy, true,
                                                static_cast<int32_t>(bytes), h + 1, w + 1, w + 1),
                         blk.phy);
    // Entry (r, c) sums the luma of rows [0, r) and columns [0, c), with
    // unsigned 32-bit wrap-around.
    uint32_t* out = blob->data;
    const int os = w + 1;
    // Row 0 is all zeros, so the first pass reads zeros through `above`.
    std::memset(out, 0, sizeof(uint32_t) * os);
    const unsigned char* luma = virtualAddress();
    for (int r = 1; r <= h; ++r) {
        const unsigned char* in = luma + static_cast<size_t>(r - 1) * s;
        const uint32_t* above = out + static_cast<size_t>(r - 1) * os;
        uint32_t* cur = out + static_cast<size_t>(r) * os;
        uint32_t rowSum = 0;
        cur[0] = 0;
        // Each entry adds the running sum of this row to the entry above: luma [10, 20] under a
        // zero row gives 0, 10, 30.
        for (int c = 1; c <= w; ++c) {
            rowSum += in[c - 1];
            cur[c] = above[c] + rowSum;
        }
    }
    return std::make_shared<IntegralImage>(std::move(blob));
}

namespace {

// Builds a fresh self-allocated frame and keeps only its view; this is the allocator handed to
// every image produced below.
std::shared_ptr<BlobPlane<unsigned char>> mmzPlaneAllocator(unsigned int w, unsigned int h) {
    return produce_mmz_ImageYuv420sp(static_cast<int>(w), static_cast<int>(h), MmzBlob())->view();
}

// Bytes of an NV12 frame of w x h, for positive sizes: two sizes near 2^31
// times 3 pass 2^63, so the product is taken unsigned.
uint64_t nv12Bytes(int w, int h) {
    // Worked: 1920x1080 gives 1920 * 1080 * 3 / 2 = 3110400 bytes.
    return static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 3 / 2;
}

}  // namespace

std::shared_ptr<ImageYuv420sp> produce_mmz_ImageYuv420sp(int w, int h, const MmzBlob& blob) {
    // Even sizes make rows and bytes exact, and the 2 GiB bound keeps the later int32_t and
    // uint32_t casts lossless.
    if (w <= 0 || h <= 0 || (w & 1) || (h & 1) || nv12Bytes(w, h) > INT32_MAX) {
        LOG(FATAL) << "produce_mmz_ImageYuv420sp: refused size " << w << "x" << h
                   << ": width and height must be positive and even, and the frame must fit in "
                      "2 GiB";
    }
    const int64_t bytes = static_cast<int64_t>(nv12Bytes(w, h));
    // Worked: h = 1080 gives 540 * 3 = 1620 view rows, 1080 of luma and 540 of chroma.
    const int32_t rows = h / 2 * 3;
    std::shared_ptr<BlobPlane<unsigned char>> view;
    // With no block given, one is allocated and mapped here; otherwise the caller's block is
    // wrapped without allocating, and only its first `bytes` bytes are used.
    if (blob.empty()) {
        MappedBlock blk = allocMapped(static_cast<uint32_t>(bytes), "produce_mmz_ImageYuv420sp");
        view =
            ownBlock(new BlobPlane<unsigned char>(static_cast<unsigned char*>(blk.vir), blk.phy,
                                                  true, static_cast<int32_t>(bytes), 1, rows, w, w),
                     blk.phy);
    } else {
        if (blob.size < bytes) {
            LOG(FATAL) << "produce_mmz_ImageYuv420sp: the given block of " << blob.size
                       << " bytes is too small for " << w << "x" << h << " (" << bytes << " bytes)";
        }
        view = std::make_shared<BlobPlane<unsigned char>>(
            static_cast<unsigned char*>(blob.vir), blob.phy, false, static_cast<int32_t>(bytes), 1,
            rows, w, w);
    }
    // The constructor then checks that the chosen memory really lies in one contiguous allocation.
    return std::make_shared<ImageYuv420sp>(std::move(view), mmzPlaneAllocator);
}
