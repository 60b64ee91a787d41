// NV12 images in emulated contiguous memory: making, wrapping, filling,
// copying regions, resizing, picture files and integral sums.
#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "../full_disk.h"
#include "../log_capture.h"
#include "../special_paths.h"
#include "ImageBase.h"
#include "crafted_pictures.h"
#include "picture_checks.h"
#include "mi_sys.h"

namespace {

// An NV12 frame of w x h with row pitch `stride` in a block of its own, wrapped
// by a borrowing view (the way a host's frame reaches the library).
struct Frame {
    MI_PHY phy = 0;
    unsigned char* vir = nullptr;
    uint32_t size = 0;
    int stride = 0;
    std::shared_ptr<ImageYuv420sp> img;

    Frame(int w, int h, int s, uint32_t extra = 0) : stride(s) {
        size = static_cast<uint32_t>(h / 2 * 3 * s) + extra;
        EXPECT_EQ(MI_SYS_MMA_Alloc(nullptr, size, &phy), MI_SUCCESS);
        void* v = nullptr;
        EXPECT_EQ(MI_SYS_Mmap(phy, size, &v, 1), MI_SUCCESS);
        vir = static_cast<unsigned char*>(v);
        auto view = std::make_shared<BlobPlane<unsigned char>>(
            vir, phy, false, static_cast<int32_t>(size), 1, h / 2 * 3, s, w);
        img = std::make_shared<ImageYuv420sp>(view, nullptr);
    }
    ~Frame() {
        img.reset();
        MI_SYS_Munmap(vir, size);
        MI_SYS_MMA_Free(phy);
    }
    unsigned char* y(int x, int r) const { return vir + r * stride + x; }
    unsigned char* uv(int x, int r) const { return vir + (img->height() + r) * stride + x; }
    uint64_t phyY() const { return phy; }
    uint64_t phyUV() const { return phy + static_cast<uint64_t>(img->height()) * stride; }
};

std::string tempPath(const std::string& name) {
    return testing::TempDir() + "/platimg_" + std::to_string(getpid()) + "_" + name;
}

TEST(ImageTest, ProducedImageIsContiguousNv12InItsOwnBlockFreedOnRelease) {
    auto img = produce_mmz_ImageYuv420sp(64, 36, MmzBlob());
    EXPECT_EQ(img->width(), 64);
    EXPECT_EQ(img->height(), 36);
    EXPECT_EQ(img->stride(), 64);
    const auto& v = *img->view();
    EXPECT_TRUE(v.owned);
    EXPECT_EQ(v.highDimHS, 1);
    EXPECT_EQ(v.height, 54);
    EXPECT_EQ(v.phy_capacity, 64 * 54);
    const uint64_t phy = img->physicalAddress();
    unsigned char* vir = img->virtualAddress();
    EXPECT_EQ(MI_SYS_EmuRangeValid(phy, vir, 64 * 54), 1);
    EXPECT_EQ(MI_SYS_EmuPhyToVirt(phy + 64 * 36, 64 * 18), vir + 64 * 36);
    img.reset();
    EXPECT_EQ(MI_SYS_EmuRangeValid(phy, vir, 1), 0);

    // Built on a given block: the block is borrowed and stays.
    Frame host(64, 36, 64, 100);
    MmzBlob blob;
    blob.phy = host.phy;
    blob.vir = host.vir;
    blob.size = host.size;
    auto on = produce_mmz_ImageYuv420sp(64, 36, blob);
    EXPECT_EQ(on->virtualAddress(), host.vir);
    EXPECT_EQ(on->physicalAddress(), host.phy);
    EXPECT_FALSE(on->view()->owned);
    on.reset();
    EXPECT_EQ(MI_SYS_EmuRangeValid(host.phy, host.vir, host.size), 1);
}

TEST(ImageDeathTest, ProduceRefusesUnusableSizes) {
    const struct {
        int w, h;
    } bad[] = {{0, 2},          {2, 0},        {-2, 2},        {2, -2},
               {3, 2},          {2, 3},        {65536, 32768}, {46342, 30896},
               {65536, 65536},  {2, 1 << 30},  {1 << 30, 2},   {0x7ffffffe, 0x7ffffffe},
               {0x7ffffffe, 2}, {INT32_MIN, 2}};
    for (const auto& c : bad) {
        EXPECT_DEATH(produce_mmz_ImageYuv420sp(c.w, c.h, MmzBlob()),
                     "produce_mmz_ImageYuv420sp: refused size " + std::to_string(c.w) + "x" +
                         std::to_string(c.h))
            << c.w << "x" << c.h;
    }
    Frame host(16, 16, 16);
    MmzBlob small;
    small.phy = host.phy;
    small.vir = host.vir;
    small.size = host.size - 1;
    EXPECT_DEATH(produce_mmz_ImageYuv420sp(16, 16, small), "too small for 16x16");
}

TEST(ImageDeathTest, WrappingRefusesViewsOutsideTheContiguousMemory) {
    Frame f(32, 16, 32);
    std::vector<unsigned char> heap(32 * 24);
    auto wrap = [](unsigned char* vir, uint64_t phy, int rows, int stride) {
        auto view = std::make_shared<BlobPlane<unsigned char>>(vir, phy, false, rows * stride, 1,
                                                               rows, stride, 32);
        ImageYuv420sp img(view, nullptr);
    };
    const char* kMsg = "lies in no contiguous-memory allocation or its addresses do not match";
    // Heap memory, a physical address of nothing, a mismatch of the two
    // addresses, and a view that runs past its block.
    EXPECT_DEATH(wrap(heap.data(), 0x1000, 24, 32), kMsg);
    EXPECT_DEATH(wrap(heap.data(), f.phy, 24, 32), kMsg);
    EXPECT_DEATH(wrap(f.vir + 32, f.phy, 23, 32), kMsg);
    EXPECT_DEATH(wrap(f.vir, f.phy, 25, 32), kMsg);
    EXPECT_DEATH(wrap(f.vir, 0xdeadbeef000ull, 24, 32), "physical 0xdeadbeef000");
    wrap(f.vir, f.phy, 24, 32);  // the frame itself is fine
}

TEST(ImageTest, WrappedFrameReportsItsGeometry) {
    Frame f(30, 20, 48);
    EXPECT_EQ(f.img->width(), 30);
    EXPECT_EQ(f.img->height(), 20);
    EXPECT_EQ(f.img->stride(), 48);
    EXPECT_EQ(f.img->virtualAddress(), f.vir);
    EXPECT_EQ(f.img->physicalAddress(), f.phy);
    f.img->flushCache();
}

TEST(ImageTest, FillValueWritesBt601VideoRangeAndLeavesRowPadding) {
    const struct {
        uint8_t r, g, b;
    } colours[] = {{0, 0, 0},   {255, 255, 255}, {255, 0, 0},
                   {0, 255, 0}, {0, 0, 255},     {123, 117, 104}};
    for (const auto& c : colours) {
        Frame f(6, 4, 8);
        std::memset(f.vir, 0xEE, f.size);
        f.img->fillValue(c.r, c.g, c.b);
        const double y = 16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255;
        const double u = 128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255;
        const double v = 128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255;
        for (int r = 0; r < 4; ++r) {
            for (int x = 0; x < 6; ++x) EXPECT_NEAR(*f.y(x, r), y, 1.0);
            EXPECT_EQ(*f.y(6, r), 0xEE);
            EXPECT_EQ(*f.y(7, r), 0xEE);
        }
        for (int r = 0; r < 2; ++r) {
            for (int x = 0; x < 6; x += 2) {
                EXPECT_NEAR(*f.uv(x, r), u, 1.0);
                EXPECT_NEAR(*f.uv(x + 1, r), v, 1.0);
            }
            EXPECT_EQ(*f.uv(6, r), 0xEE);
        }
    }
}

void fillPattern(const Frame& f, int w, int h) {
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) *f.y(x, r) = static_cast<unsigned char>(r * 7 + x * 3);
    for (int r = 0; r < h / 2; ++r)
        for (int x = 0; x < w; ++x) *f.uv(x, r) = static_cast<unsigned char>(200 - r * 5 - x);
}

TEST(RoiCopyTest, CopiesBothPlanesOfTheRegionAndNothingElse) {
    const struct {
        int x, y, w, h, dx, dy;
    } cases[] = {
        {8, 4, 20, 10, 2, 6}, {0, 0, 40, 30, 0, 0}, {6, 2, 21, 9, 4, 4}, {2, 2, 0, 4, 0, 0}};
    for (const auto& c : cases) {
        Frame src(40, 30, 56);  // stride larger than width on both sides
        Frame dst(32, 40, 48);
        fillPattern(src, 40, 30);
        std::memset(dst.vir, 0x5A, dst.size);
        const int dw = c.w <= 32 ? 32 : 40;
        Frame wide(40, 40, 40);
        const Frame& d = c.w <= 32 ? dst : wide;
        std::memset(wide.vir, 0x5A, wide.size);
        misys_2d_yuv420sp_roi_copy(src.phyY(), src.phyUV(), 56, 56, 40, 30, c.x, c.y, c.w, c.h,
                                   d.phyY(), d.phyUV(), d.stride, d.stride, dw, 40, c.dx, c.dy, c.w,
                                   c.h);
        for (int r = 0; r < 40; ++r) {
            for (int x = 0; x < d.stride; ++x) {
                const bool in = x >= c.dx && x < c.dx + c.w && r >= c.dy && r < c.dy + c.h;
                const int want = in ? *src.y(x - c.dx + c.x, r - c.dy + c.y) : 0x5A;
                ASSERT_EQ(*d.y(x, r), want) << "luma " << x << "," << r << " case x=" << c.x;
            }
        }
        const int cw = (c.w + 1) & ~1, ch = (c.h + 1) / 2;
        for (int r = 0; r < 20; ++r) {
            for (int x = 0; x < d.stride; ++x) {
                const bool in =
                    c.w > 0 && x >= c.dx && x < c.dx + cw && r >= c.dy / 2 && r < c.dy / 2 + ch;
                const int want = in ? *src.uv(x - c.dx + c.x, r - c.dy / 2 + c.y / 2) : 0x5A;
                ASSERT_EQ(*d.uv(x, r), want) << "chroma " << x << "," << r << " case x=" << c.x;
            }
        }
    }
}

Frame* gDst = nullptr;
unsigned char gDstBefore = 0;
// Runs in the dying child: exit status 3 when the destination kept its bytes.
void exitWithDestinationState() { _exit(gDst->vir[0] == gDstBefore ? 3 : 4); }

TEST(RoiCopyDeathTest, RefusesBadRangesBeforeTouchingAnything) {
    Frame src(32, 16, 32);
    Frame dst(32, 16, 32);
    fillPattern(src, 32, 16);
    // The destination chroma address runs past its block: nothing is written,
    // not even the luma that comes first.
    gDst = &dst;
    gDstBefore = dst.vir[0];
    EXPECT_EXIT(
        {
            google::InstallFailureFunction(&exitWithDestinationState);
            misys_2d_yuv420sp_roi_copy(src.phyY(), src.phyUV(), 32, 32, 32, 16, 0, 0, 32, 16,
                                       dst.phyY(), dst.phyUV() + 64, 32, 32, 32, 16, 0, 0, 32, 16);
        },
        testing::ExitedWithCode(3), "overruns the allocation");
    EXPECT_DEATH(misys_2d_yuv420sp_roi_copy(0x1000, 0x1200, 32, 32, 32, 16, 0, 0, 32, 16,
                                            dst.phyY(), dst.phyUV(), 32, 32, 32, 16, 0, 0, 32, 16),
                 "physical address 0x1000 \\(512 bytes\\) lies in no allocation");
    EXPECT_DEATH(misys_2d_yuv420sp_roi_copy(src.phyY(), src.phyUV(), 32, 32, 32, 16, 0, 0, 16, 16,
                                            dst.phyY(), dst.phyUV(), 32, 32, 32, 16, 0, 0, 16, 8),
                 "differ; the copy does not scale");
    // Geometry that leaves the picture or its pitch, and odd offsets.
    EXPECT_DEATH(misys_2d_yuv420sp_roi_copy(src.phyY(), src.phyUV(), 32, 32, 32, 16, 2, 0, 32, 16,
                                            dst.phyY(), dst.phyUV(), 32, 32, 32, 16, 0, 0, 32, 16),
                 "source region 32x16 at \\(2,0\\) does not fit a 32x16 picture");
    EXPECT_DEATH(misys_2d_yuv420sp_roi_copy(src.phyY(), src.phyUV(), 32, 32, 32, 16, 0, 0, 16, 16,
                                            dst.phyY(), dst.phyUV(), 16, 16, 32, 16, 0, 0, 16, 16),
                 "destination region 16x16 at \\(0,0\\) does not fit");
    EXPECT_DEATH(misys_2d_yuv420sp_roi_copy(src.phyY(), src.phyUV(), 32, 32, 32, 16, 1, 0, 8, 8,
                                            dst.phyY(), dst.phyUV(), 32, 32, 32, 16, 0, 0, 8, 8),
                 "offsets must be even");
}

TEST(ImageTest, ResizeScalesWholeToWhole) {
    auto src = produce_mmz_ImageYuv420sp(64, 32, MmzBlob());
    unsigned char* s = src->virtualAddress();
    for (int r = 0; r < 32; ++r)
        for (int x = 0; x < 64; ++x) s[r * 64 + x] = static_cast<unsigned char>(x * 4);
    for (int i = 0; i < 64 * 16; ++i) s[64 * 32 + i] = (i & 1) ? 200 : 100;

    // Same size: an exact copy.
    auto same = produce_mmz_ImageYuv420sp(64, 32, MmzBlob());
    same->resizeFrom(src, 0, 0);
    EXPECT_EQ(std::memcmp(same->virtualAddress(), s, 64 * 48), 0);

    // Half size: the gradient halves its resolution, the chroma stays.
    Frame half(32, 16, 40);
    std::memset(half.vir, 0x5A, half.size);
    half.img->resizeFrom(src, 0, 0);
    for (int r = 0; r < 16; ++r) {
        for (int x = 0; x < 32; ++x) EXPECT_NEAR(*half.y(x, r), 8 * x + 2, 2.5) << x;
        EXPECT_EQ(*half.y(32, r), 0x5A);  // padding untouched
    }
    for (int r = 0; r < 8; ++r)
        for (int x = 0; x < 32; ++x) EXPECT_EQ(*half.uv(x, r), (x & 1) ? 200 : 100);

    // Up-scaling to another aspect ratio.
    auto big = produce_mmz_ImageYuv420sp(128, 96, MmzBlob());
    big->resizeFrom(src, 0, 0);
    for (int x = 2; x < 126; x += 8) EXPECT_NEAR(big->virtualAddress()[50 * 128 + x], 2 * x, 3.0);

    // Sources wider or taller than libyuv scales: the same picture comes out.
    const struct { int w, h; } longSides[] = {{65536, 2}, {2, 65536}};
    for (const auto& c : longSides) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        auto longSrc = produce_mmz_ImageYuv420sp(c.w, c.h, MmzBlob());
        unsigned char* p = longSrc->virtualAddress();
        // Luma climbs along the long side from 0 to 255; chroma is U 100, V 200.
        const int side = std::max(c.w, c.h);
        for (int r = 0; r < c.h; ++r)
            for (int x = 0; x < c.w; ++x)
                p[size_t(r) * c.w + x] = uint8_t((c.w > c.h ? x : r) * 256 / side);
        for (size_t i = 0; i < size_t(c.w) * c.h / 2; ++i)
            p[size_t(c.w) * c.h + i] = (i & 1) ? 200 : 100;
        Frame dst(32, 18, 32);
        dst.img->resizeFrom(longSrc, 0, 0);
        for (int r = 0; r < 18; ++r)
            for (int x = 0; x < 32; ++x) {
                const double along = c.w > c.h ? (x + 0.5) / 32 : (r + 0.5) / 18;
                EXPECT_NEAR(*dst.y(x, r), along * 256 - 0.5, 4.0) << x << "," << r;
            }
        for (int r = 0; r < 9; ++r)
            for (int x = 0; x < 32; ++x) EXPECT_EQ(*dst.uv(x, r), (x & 1) ? 200 : 100);
    }

    // An odd width whose last chroma pair would spill past the row.
    Frame odd(31, 16, 31);
    EXPECT_DEATH(odd.img->resizeFrom(src, 0, 0), "an odd width needs a stride beyond it");
    Frame roomy(31, 16, 32);
    roomy.img->resizeFrom(src, 0, 0);
    EXPECT_NEAR(*roomy.y(15, 8), 8 * 15 + 2, 12);
}

std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

TEST(ImageTest, JpegRoundTripAndDecodingOfPictures) {
    const cv::Mat pic = testPicture(96, 64);
    std::vector<uint8_t> png;
    ASSERT_TRUE(cv::imencode(".png", pic, png));
    auto img = produce_mmz_ImageYuv420sp(96, 64, MmzBlob());
    ASSERT_TRUE(img->decodeFrom(png, 0));
    EXPECT_LT(lumaError(*img, pic), 1.0);

    // Saved as JPEG, decoded again: the same picture up to compression.
    const std::string path = tempPath("round.jpg");
    ASSERT_TRUE(img->saveJpeg(path));
    const std::vector<uint8_t> jpeg = readAll(path);
    ASSERT_GT(jpeg.size(), 100u);
    cv::Mat back = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    ASSERT_EQ(back.cols, 96);
    ASSERT_EQ(back.rows, 64);
    auto again = produce_mmz_ImageYuv420sp(96, 64, MmzBlob());
    ASSERT_TRUE(again->decodeFrom(jpeg, 0));
    EXPECT_LT(lumaError(*again, pic), 4.0);

    // A picture of another size is scaled to the image.
    auto small = produce_mmz_ImageYuv420sp(48, 32, MmzBlob());
    ASSERT_TRUE(small->decodeFrom(jpeg, 0));
    cv::Mat picSmall;
    cv::resize(pic, picSmall, cv::Size(48, 32), 0, 0, cv::INTER_AREA);
    EXPECT_LT(lumaError(*small, picSmall), 6.0);
    std::remove(path.c_str());
}

TEST(ImageTest, UndecodableBytesAndUnwritablePathsFailWithoutChangingTheImage) {
    auto img = produce_mmz_ImageYuv420sp(16, 16, MmzBlob());
    img->fillValue(10, 20, 30);
    std::vector<uint8_t> before(img->virtualAddress(), img->virtualAddress() + 16 * 24);
    std::vector<uint8_t> png;
    ASSERT_TRUE(cv::imencode(".png", testPicture(16, 16), png));
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", testPicture(16, 16), jpeg));
    const std::vector<std::vector<uint8_t>> bad = {
        {},
        {1, 2, 3, 4},
        std::vector<uint8_t>(png.begin(), png.begin() + 40),
        std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 4),
    };
    for (const auto& bytes : bad) {
        EXPECT_FALSE(img->decodeFrom(bytes, 0)) << bytes.size();
        EXPECT_TRUE(std::equal(before.begin(), before.end(), img->virtualAddress()));
    }
    // A PNG header claiming an enormous picture is refused before decoding,
    // including sides whose product does not fit in 64 bits.
    for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{0x7F000010, 0x7F000010},
                               {0xFFFFFFFF, 0xFF1D0B49},
                               {0xFFFFFFFF, 0xFFFFFFFF},
                               {8193, 8192}}) {
        std::vector<uint8_t> huge = png;
        crafted::putBe32(&huge[16], w);
        crafted::putBe32(&huge[20], h);
        EXPECT_FALSE(img->decodeFrom(huge, 0)) << w << "x" << h;
    }
    EXPECT_FALSE(img->loadFile(tempPath("missing.png"), 0));
    EXPECT_FALSE(img->saveJpeg("/nonexistent-dir/x.jpg"));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), img->virtualAddress()));
}

// Offset of the first segment of a JPEG with `marker` (its 0xFF byte), or
// the JPEG's size when there is none before the first scan's data.
size_t segmentAt(const std::vector<uint8_t>& jpeg, uint8_t marker) {
    for (size_t at = 2; at + 4 <= jpeg.size() && jpeg[at] == 0xFF;
         at += 2 + ((size_t(jpeg[at + 2]) << 8) | jpeg[at + 3])) {
        if (jpeg[at + 1] == marker) return at;
        if (jpeg[at + 1] == 0xDA) break;
    }
    ADD_FAILURE() << "no segment " << int(marker);
    return jpeg.size();
}

// Offset of the first byte after a JPEG's first scan header, where its
// entropy-coded data begins.
size_t scanDataStart(const std::vector<uint8_t>& jpeg) {
    const size_t sos = segmentAt(jpeg, 0xDA);
    if (sos == jpeg.size()) return sos;
    return sos + 2 + ((size_t(jpeg[sos + 2]) << 8) | jpeg[sos + 3]);
}

// A JPEG whose data ends before the picture does, anywhere after its header,
// is refused with the decoder's text and leaves the image as it was (decoded,
// its missing rows would be grey). So is a progressive JPEG that ends right
// before its end marker: of several scans, only the end marker shows that
// none is missing (a baseline JPEG that ends there is whole and decodes, see
// decode_limits_test.cpp).
TEST(ImageTest, JpegsCutShortAreRefused) {
    const cv::Mat pic = testPicture(160, 120);
    auto img = produce_mmz_ImageYuv420sp(160, 120, MmzBlob());
    img->fillValue(10, 20, 30);
    const std::vector<uint8_t> before(img->virtualAddress(), img->virtualAddress() + 160 * 180);
    std::vector<uint8_t> cutFile;
    for (const bool progressive : {false, true}) {
        std::vector<uint8_t> jpeg;
        ASSERT_TRUE(
            cv::imencode(".jpg", pic, jpeg, {cv::IMWRITE_JPEG_PROGRESSIVE, progressive ? 1 : 0}));
        ASSERT_EQ(jpeg[jpeg.size() - 2], 0xFF);
        ASSERT_EQ(jpeg.back(), 0xD9);
        auto whole = produce_mmz_ImageYuv420sp(160, 120, MmzBlob());
        ASSERT_TRUE(whole->decodeFrom(jpeg, 0));
        EXPECT_LT(lumaError(*whole, pic), 4.0);

        std::vector<size_t> cuts;
        for (size_t n = scanDataStart(jpeg); n < jpeg.size() - 2; n += 53) cuts.push_back(n);
        // Every byte of the last scan's end, which the decoder reads ahead of.
        for (size_t n = jpeg.size() - 18; n < jpeg.size() - 2; ++n) cuts.push_back(n);
        if (progressive) cuts.push_back(jpeg.size() - 2);
        ASSERT_GT(cuts.size(), 40u);
        for (const size_t n : cuts) {
            SCOPED_TRACE((progressive ? "progressive, cut at " : "baseline, cut at ") +
                         std::to_string(n) + " of " + std::to_string(jpeg.size()));
            const std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + n);
            LogCapture log;
            EXPECT_FALSE(img->decodeFrom(cut, 0));
            EXPECT_THAT(log.lines(google::GLOG_ERROR),
                        testing::ElementsAre(testing::HasSubstr("Premature end of JPEG file")));
            ASSERT_TRUE(std::equal(before.begin(), before.end(), img->virtualAddress()));
        }
        cutFile.assign(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
    }
    // loadFile refuses a cut file the same way, naming it.
    const std::string path = tempPath("cut.jpg");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(cutFile.data()),
               static_cast<std::streamsize>(cutFile.size()));
    LogCapture log;
    EXPECT_FALSE(img->loadFile(path, 0));
    EXPECT_THAT(log.lines(google::GLOG_ERROR),
                testing::ElementsAre("loadFile: " + path +
                                     ": JPEG does not decode: Premature end of JPEG file"));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), img->virtualAddress()));
    std::remove(path.c_str());
}

// Decoder warnings: stray bytes before a marker, which the decoder skips,
// leave the picture whole and let it pass with a WARNING line; any other
// warning refuses it with an ERROR line. Both lines carry the decoder's text.
TEST(ImageTest, JpegWarningsPassOnlyWhenThePictureIsWhole) {
    const cv::Mat pic = testPicture(96, 64);
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", pic, jpeg));
    ASSERT_EQ(std::memcmp(jpeg.data() + 6, "JFIF", 5), 0);
    ASSERT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    ASSERT_EQ(jpeg.back(), 0xD9);
    const size_t sof = segmentAt(jpeg, 0xC0);  // baseline frame header
    ASSERT_LT(sof + 9, jpeg.size());

    // The decoder reads a few bytes ahead of the data it needs, and drops
    // those silently: 16 stray bytes are more than it reads ahead.
    std::vector<uint8_t> strayAtEnd = jpeg;
    strayAtEnd.insert(strayAtEnd.end() - 2, 16, 0x12);
    std::vector<uint8_t> strayInHeader = jpeg;
    strayInHeader.insert(strayInHeader.begin() + static_cast<ptrdiff_t>(sof), {0x00, 0x00});
    std::vector<uint8_t> jfif2 = jpeg;  // a major revision the decoder does not know
    jfif2[11] = 2;
    jfif2[12] = 1;
    std::vector<uint8_t> huge = jpeg;  // the frame header claims 8192 x 8192
    huge[sof + 5] = huge[sof + 7] = 0x20;
    huge[sof + 6] = huge[sof + 8] = 0x00;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool decodes;
        std::string line;  // a WARNING line when it decodes, else an ERROR line (a regex)
    } cases[] = {
        {"stray bytes before the end marker", strayAtEnd, true,
         "JPEG decoded with a warning: Corrupt JPEG data: [0-9]+ extraneous bytes before marker "
         "0xd9"},
        {"stray bytes before the frame header", strayInHeader, true,
         "JPEG decoded with a warning: Corrupt JPEG data: 2 extraneous bytes before marker 0xc0"},
        {"JFIF 2.01", jfif2, false, "bad JPEG header: Warning: unknown JFIF revision number 2.01"},
        {"claims 8192 x 8192", huge, false,
         "JPEG does not decode: Corrupt JPEG data: premature end of data segment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto img = produce_mmz_ImageYuv420sp(96, 64, MmzBlob());
        img->fillValue(10, 20, 30);
        const std::vector<uint8_t> before(img->virtualAddress(), img->virtualAddress() + 96 * 96);
        LogCapture log;
        EXPECT_EQ(img->decodeFrom(c.bytes, 0), c.decodes);
        const auto line = testing::MatchesRegex("decodeFrom: " + c.line + " \\(" +
                                                std::to_string(c.bytes.size()) + " bytes\\)");
        if (c.decodes) {
            EXPECT_THAT(log.lines(google::GLOG_WARNING), testing::ElementsAre(line));
            EXPECT_THAT(log.lines(google::GLOG_ERROR), testing::IsEmpty());
            EXPECT_LT(lumaError(*img, pic), 4.0);
        } else {
            EXPECT_THAT(log.lines(google::GLOG_ERROR), testing::ElementsAre(line));
            EXPECT_TRUE(std::equal(before.begin(), before.end(), img->virtualAddress()));
        }
    }
}

TEST(ImageTest, LoadFileRefusesPathsThatAreNoFile) {
    auto img = produce_mmz_ImageYuv420sp(16, 16, MmzBlob());
    img->fillValue(10, 20, 30);
    const std::vector<uint8_t> before(img->virtualAddress(), img->virtualAddress() + 16 * 24);
    const std::string dir = tempPath("special");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (const auto& p : testsupport::MakeSpecialPaths(dir, ".png")) {
        EXPECT_FALSE(img->loadFile(p.path, 0)) << p.path;
        EXPECT_TRUE(std::equal(before.begin(), before.end(), img->virtualAddress())) << p.path;
    }
    std::filesystem::remove_all(dir);
}

// saveJpeg whose write fails (`failWrites`, in the child process that
// `inChild` runs) gives `reason` and leaves the JPEG already at that path as
// it was: nothing is written in its place until the whole new picture is.
// `disk` then holds only the picture and `extra`.
void ExpectFailedSaveKeepsTheOldFile(
    const std::string& disk,
    const std::function<bool(const std::string& errPath, const std::function<bool()>& body)>&
        inChild,
    const std::function<bool()>& failWrites, const std::string& reason, std::string extra) {
    const std::string after = tempPath("after");
    ASSERT_EQ(mkdir(after.c_str(), 0755), 0);
    auto small = produce_mmz_ImageYuv420sp(32, 32, MmzBlob());
    small->fillValue(200, 40, 40);
    ASSERT_TRUE(small->saveJpeg(after + "/old.jpg"));
    auto large = produce_mmz_ImageYuv420sp(640, 480, MmzBlob());
    std::mt19937 noise(7);
    for (int i = 0; i < 640 * 720; ++i) large->virtualAddress()[i] = uint8_t(noise());

    const std::string target = disk + "/pic.jpg";
    const bool ran = inChild(after + "/child.err", [&] {
        if (!small->saveJpeg(target) || !failWrites()) return false;
        const bool saved = large->saveJpeg(target);
        fulldisk::limitFileSize(RLIM_INFINITY);
        std::ofstream(after + "/saved") << saved;
        std::filesystem::copy_file(target, after + "/pic.jpg");
        std::ofstream listing(after + "/listing");
        for (const auto& e : std::filesystem::directory_iterator(disk))
            listing << e.path().filename().string() << "\n";
        return true;
    });
    const auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_TRUE(ran) << read(after + "/child.err");
    EXPECT_EQ(read(after + "/saved"), "0");
    EXPECT_NE(read(after + "/child.err").find("saveJpeg: cannot write " + target + ": " + reason),
              std::string::npos)
        << read(after + "/child.err");
    const std::string kept = read(after + "/pic.jpg"), old = read(after + "/old.jpg");
    EXPECT_TRUE(kept == old) << "the file at the path holds " << kept.size()
                             << " bytes, the old JPEG " << old.size();
    const std::string listing = read(after + "/listing");
    if (extra.empty()) {
        EXPECT_EQ(listing, "pic.jpg\n");
    } else {
        EXPECT_TRUE(listing == extra + "\npic.jpg\n" || listing == "pic.jpg\n" + extra + "\n")
            << listing;
    }
    std::filesystem::remove_all(after);
}

TEST(ImageTest, SaveJpegOnAFullDiskLeavesTheOldFile) {
    const std::string why = fulldisk::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string disk = tempPath("disk");
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    ExpectFailedSaveKeepsTheOldFile(
        disk,
        [&](const std::string& errPath, const std::function<bool()>& body) {
            return fulldisk::inTmpfs(disk, 256 * 1024, errPath, body);
        },
        [&] { return fulldisk::fill(disk); }, "No space left on device", "filler");
    std::filesystem::remove_all(disk);
}

// The same without root: the files written may not grow past 16 KiB.
TEST(ImageTest, SaveJpegWhoseWriteFailsLeavesTheOldFile) {
    const std::string disk = tempPath("disk");
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    ExpectFailedSaveKeepsTheOldFile(
        disk,
        [](const std::string& errPath, const std::function<bool()>& body) {
            return fulldisk::inChild(errPath, body);
        },
        [] { return fulldisk::limitFileSize(16 * 1024); }, "File too large", "");
    std::filesystem::remove_all(disk);
}

TEST(ImageTest, LoadFileFitsThePictureKeepingItsAspectRatio) {
    // A 100 x 50 red picture into 64 x 64: a 64 x 32 band in the middle, black
    // above and below.
    cv::Mat red(50, 100, CV_8UC3, cv::Scalar(0, 0, 255));
    cv::Mat tall(100, 40, CV_8UC3, cv::Scalar(255, 0, 0));
    const std::string png = tempPath("wide.png"), jpg = tempPath("tall.jpg");
    ASSERT_TRUE(cv::imwrite(png, red));
    ASSERT_TRUE(cv::imwrite(jpg, tall));
    // The tall picture stored on its side, as a phone stores a portrait
    // photo, with the EXIF orientation 6 that turns it upright: it is fitted
    // as the tall picture it shows.
    cv::Mat onItsSide;
    cv::rotate(tall, onItsSide, cv::ROTATE_90_COUNTERCLOCKWISE);
    std::vector<uint8_t> stored;
    ASSERT_TRUE(cv::imencode(".jpg", onItsSide, stored));
    stored = crafted::withSegments(
        stored, {crafted::exifSegment(crafted::exif("MM", {{0x0112, 3, 1, 6}}))});
    const std::string turned = tempPath("turned.jpg");
    std::ofstream(turned, std::ios::binary)
        .write(reinterpret_cast<const char*>(stored.data()), std::streamsize(stored.size()));
    const struct {
        std::string path;
        int x0, x1, y0, y1;  // the picture's band in the image
        int y, u, v;         // its colour
    } cases[] = {{png, 0, 64, 16, 48, 82, 90, 240},
                 {jpg, 18, 44, 0, 64, 41, 240, 110},
                 {turned, 18, 44, 0, 64, 41, 240, 110}};
    for (const auto& c : cases) {
        auto img = produce_mmz_ImageYuv420sp(64, 64, MmzBlob());
        ASSERT_TRUE(img->loadFile(c.path, 0));
        const unsigned char* p = img->virtualAddress();
        for (int r = 0; r < 64; r += 3) {
            for (int x = 0; x < 64; x += 3) {
                const bool in = x >= c.x0 && x < c.x1 && r >= c.y0 && r < c.y1;
                const bool edge = std::abs(x - c.x0) < 2 || std::abs(x - c.x1) < 2 ||
                                  std::abs(r - c.y0) < 2 || std::abs(r - c.y1) < 2;
                if (edge) continue;
                EXPECT_NEAR(p[r * 64 + x], in ? c.y : 16, 3) << c.path << " " << x << "," << r;
                const unsigned char* uv = p + 64 * 64 + (r / 2) * 64 + (x & ~1);
                EXPECT_NEAR(uv[0], in ? c.u : 128, 4) << c.path << " " << x << "," << r;
                EXPECT_NEAR(uv[1], in ? c.v : 128, 4) << c.path << " " << x << "," << r;
            }
        }
    }
    std::remove(png.c_str());
    std::remove(jpg.c_str());
    std::remove(turned.c_str());
}

TEST(ImageTest, IntegralSumsMatchADirectSum) {
    Frame f(37, 20, 44);  // odd width, padding in every row
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < f.size; ++i) f.vir[i] = static_cast<unsigned char>(rng());
    auto integral = f.img->integ_sum();
    auto blob = integral->integralBlob();
    EXPECT_EQ(blob->highDimS, 21);
    EXPECT_EQ(blob->width, 38);
    ASSERT_GE(blob->stride, 38);
    EXPECT_EQ(MI_SYS_EmuRangeValid(blob->phy_address, blob->data,
                                   static_cast<MI_U32>(blob->capacity * sizeof(uint32_t))),
              1);
    for (int r = 0; r <= 20; ++r) {
        for (int c = 0; c <= 37; ++c) {
            uint32_t direct = 0;
            for (int rr = 0; rr < r; ++rr)
                for (int cc = 0; cc < c; ++cc) direct += *f.y(cc, rr);
            ASSERT_EQ(blob->data[r * blob->stride + c], direct) << r << "," << c;
        }
    }
    // A uniform frame: sums grow with the area.
    auto grey = produce_mmz_ImageYuv420sp(640, 480, MmzBlob());
    grey->fillValue(128, 128, 128);
    const int level = grey->virtualAddress()[0];
    auto gb = grey->integ_sum()->integralBlob();
    EXPECT_EQ(gb->data[408 * gb->stride + 544] - gb->data[72 * gb->stride + 544] -
                  gb->data[408 * gb->stride + 96] + gb->data[72 * gb->stride + 96],
              static_cast<uint32_t>(level * 336 * 448));
}

}  // namespace
