// What decodeFrom and loadFile make of pictures that are valid by format but
// built to cost far more than their pixels, of JPEGs that are whole without
// their end marker or broken inside a restart interval, and of a decode that
// runs out of memory.
#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <string>
#include <vector>

#include "../child_run.h"
#include "../log_capture.h"
#include "ImageBase.h"
#include "picture_checks.h"
#include "crafted_pictures.h"

#if defined(__SANITIZE_ADDRESS__)
#define DECODE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DECODE_TEST_ASAN 1
#endif
#endif

#if defined(DECODE_TEST_ASAN)
// A failed allocation reaches the decoder as it does on a device out of
// memory (a null pointer, std::bad_alloc), instead of ending the test.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
// The sanitizer's count of the bytes allocated and not yet freed (GCC ships
// no header for its allocator interface).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// The decoder's scan limit (kMaxJpegScans in ImageCodec.cpp).
constexpr int kScanLimit = 32;
constexpr size_t kMiB = size_t(1) << 20;

std::vector<uint8_t> nv12Of(const ImageYuv420sp& img) {
    return std::vector<uint8_t>(img.virtualAddress(),
                                img.virtualAddress() + img.stride() * img.height() * 3 / 2);
}

// The image that decodeFrom makes of `bytes` at w x h (empty when refused).
std::vector<uint8_t> decoded(const std::vector<uint8_t>& bytes, int w, int h) {
    auto img = produce_mmz_ImageYuv420sp(w, h, MmzBlob());
    return img->decodeFrom(bytes, 0) ? nv12Of(*img) : std::vector<uint8_t>();
}

// Offsets of the ends of a JPEG's scans: where the marker after each scan's
// entropy-coded data starts.
std::vector<size_t> scanEnds(const std::vector<uint8_t>& jpeg) {
    std::vector<size_t> ends;
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xD9) {
        const bool scan = jpeg[at + 1] == 0xDA;
        at += 2 + ((size_t(jpeg[at + 2]) << 8) | jpeg[at + 3]);
        if (!scan) continue;
        while (at + 1 < jpeg.size() &&
               !(jpeg[at] == 0xFF && jpeg[at + 1] != 0 && (jpeg[at + 1] & 0xF8) != 0xD0))
            ++at;
        ends.push_back(at);
    }
    return ends;
}

// A flat grey 64 x 64 progressive JPEG: the first `scans` scans of the
// longest script, arithmetic-coded.
std::vector<uint8_t> flatProgressive(int scans) {
    crafted::JpegSettings s;
    s.progressive = true;
    s.arithmetic = true;
    s.fullChroma = true;
    s.script = crafted::longestScript(3, 10);
    s.script.resize(static_cast<size_t>(scans));
    return crafted::jpeg(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(128)), s);
}

// Runs `body` in a child process whose address space may grow by at most
// `headroom` bytes past what it holds at the fork. Gives what `body`
// returned (empty when all held), or how the child failed.
std::string inChild(size_t headroom, const std::function<std::string()>& body) {
    const auto run = testsupport::RunAs(
        geteuid(),
        [headroom] {
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = static_cast<rlim_t>(crafted::statusKb("VmSize")) * 1024 + headroom;
            return setrlimit(RLIMIT_AS, &limit) == 0;
        },
        [&] {
            const std::string result = body();
            return write(1, result.data(), result.size()) == static_cast<ssize_t>(result.size())
                       ? 0
                       : 2;
        });
    if (run.status == 90) return "cannot limit the address space";
    if (run.status != 0)
        return "the child ended with status " + std::to_string(run.status) + ": " + run.out;
    return run.out;
}

// Bytes the process holds from the heap.
size_t heapInUse() {
#if defined(DECODE_TEST_ASAN)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

struct DecodeCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool decodes;
    std::string line;            // ERROR text when refused, WARNING text or "" when it decodes
    cv::Mat like;                // when it decodes: the picture it shows, up to compression,
    std::vector<uint8_t> exact;  // or exactly this image
};

// Each picture goes through decodeFrom and, as a file, through loadFile into
// a 64 x 64 image: both decode it to the same image, or both refuse it with
// the same reason and leave the image as it was.
TEST(DecodeLimits, CraftedAndDamagedPictures) {
    const cv::Mat pic = testPicture(64, 64);
    const cv::Mat grey(64, 64, CV_8UC3, cv::Scalar::all(128));

    const std::vector<uint8_t> baseline = crafted::jpeg(pic, {});
    crafted::JpegSettings progressive;
    progressive.progressive = true;
    const std::vector<uint8_t> prog = crafted::jpeg(pic, progressive);
    crafted::JpegSettings arith;
    arith.arithmetic = true;
    const std::vector<uint8_t> arithBaseline = crafted::jpeg(pic, arith);
    arith.progressive = true;
    const std::vector<uint8_t> arithProgressive = crafted::jpeg(pic, arith);
    const std::vector<size_t> progScans = scanEnds(prog);
    ASSERT_EQ(progScans.size(), 10u);  // libjpeg's own script
    ASSERT_EQ(scanEnds(flatProgressive(kScanLimit + 1)).size(), size_t(kScanLimit + 1));

    // Restart markers after every MCU row: RST0, RST1, RST2 between four rows.
    crafted::JpegSettings restarts;
    restarts.restartRows = 1;
    const std::vector<uint8_t> withRestarts = crafted::jpeg(pic, restarts);
    const uint8_t restart0[] = {0xFF, 0xD0};
    const auto rst0 = std::search(withRestarts.begin(), withRestarts.end(), std::begin(restart0),
                                  std::end(restart0));
    ASSERT_NE(rst0, withRestarts.end());
    std::vector<uint8_t> strayBeforeRestart = withRestarts;
    strayBeforeRestart.insert(strayBeforeRestart.begin() + (rst0 - withRestarts.begin()), 16, 0x12);
    std::vector<uint8_t> strayBeforeEnd = withRestarts;
    strayBeforeEnd.insert(strayBeforeEnd.end() - 2, 16, 0x12);

    // PNGs with ordinary metadata keep their picture; so does one whose
    // EXIF orientation turns it, which the decoder applies.
    std::vector<uint8_t> png, turnedPng;
    ASSERT_TRUE(cv::imencode(".png", pic, png));
    cv::Mat turned;
    cv::rotate(pic, turned, cv::ROTATE_180);
    ASSERT_TRUE(cv::imencode(".png", turned, turnedPng));
    std::vector<uint8_t> profile(136, 0);  // a header and no tags
    profile[3] = 136;
    std::memcpy(&profile[12], "mntrRGB XYZ ", 12);
    std::memcpy(&profile[36], "acsp", 4);
    const std::string software = "sivento";
    std::vector<uint8_t> iccp = {'s', 'R', 'G', 'B', 0, 0};
    const auto deflatedProfile = crafted::zlibDeflated(profile);
    iccp.insert(iccp.end(), deflatedProfile.begin(), deflatedProfile.end());
    const std::string comment("Comment\0a picture for the tests", 31);
    const std::vector<uint8_t> metadataPng = crafted::withChunks(
        png, {crafted::pngChunk("tEXt", {comment.begin(), comment.end()}),
              crafted::pngChunk("iCCP", iccp),
              crafted::pngChunk(
                  "zTXt", crafted::compressedText(
                              "Software", crafted::zlibDeflated({software.begin(), software.end()}),
                              false)),
              crafted::pngChunk("ruSt", {1, 2, 3, 4})});
    // EXIF, little-endian: one entry, orientation (0x0112) 3, turned by 180 degrees.
    const std::vector<uint8_t> exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3,
                                       0,   1,   0,  0, 0, 3, 0, 0, 0, 0, 0,    0,    0};
    const std::vector<uint8_t> exifPng =
        crafted::withChunks(png, {crafted::pngChunk("eXIf", exif)});

    const std::string stray = "Corrupt JPEG data: [0-9]+ extraneous bytes before marker ";
    const DecodeCase cases[] = {
        {"progressive, one scan past the limit",
         flatProgressive(kScanLimit + 1),
         false,
         "JPEG has too many scans: refused at scan " + std::to_string(kScanLimit + 1) +
             ", the limit is " + std::to_string(kScanLimit),
         {},
         {}},
        {"progressive, as many scans as the limit",
         flatProgressive(kScanLimit),
         true,
         "",
         grey,
         {}},
        {"progressive, libjpeg's script", prog, true, "", pic, {}},
        {"arithmetic-coded", arithBaseline, true, "", pic, {}},
        {"arithmetic-coded progressive", arithProgressive, true, "", pic, {}},
        {"baseline without its end marker",
         {baseline.begin(), baseline.end() - 2},
         true,
         "JPEG decoded with a warning: Premature end of JPEG file",
         {},
         decoded(baseline, 64, 64)},
        {"progressive, cut between two scans",
         {prog.begin(), prog.begin() + progScans[4]},
         false,
         "JPEG does not decode: Premature end of JPEG file",
         {},
         {}},
        // The arithmetic decoder makes up the rest of data that ends early
        // without a word, so only the end marker tells it was whole.
        {"arithmetic-coded, without its end marker",
         {arithBaseline.begin(), arithBaseline.end() - 2},
         false,
         "JPEG does not decode: Premature end of JPEG file",
         {},
         {}},
        {"stray bytes before a restart marker",
         strayBeforeRestart,
         false,
         "JPEG does not decode: " + stray + "0xd0",
         {},
         {}},
        {"stray bytes before the end marker, with restart markers",
         strayBeforeEnd,
         true,
         "JPEG decoded with a warning: " + stray + "0xd9",
         pic,
         {}},
        {"PNG with a comment, a profile, a software tag and an unknown chunk",
         metadataPng,
         true,
         "",
         {},
         decoded(png, 64, 64)},
        {"PNG turned by its EXIF orientation", exifPng, true, "", {}, decoded(turnedPng, 64, 64)},
    };
    const std::string path = testing::TempDir() + "/decode_limits_" + std::to_string(getpid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()),
                   static_cast<std::streamsize>(c.bytes.size()));
        const std::string size = " \\(" + std::to_string(c.bytes.size()) + " bytes\\)";
        const struct {
            std::string prefix, suffix;
            std::function<bool(ImageYuv420sp&)> run;
        } entries[] = {
            {"decodeFrom: ", size, [&](ImageYuv420sp& img) { return img.decodeFrom(c.bytes, 0); }},
            {"loadFile: " + path + ": ", "",
             [&](ImageYuv420sp& img) { return img.loadFile(path, 0); }},
        };
        for (const auto& entry : entries) {
            SCOPED_TRACE(entry.prefix);
            auto img = produce_mmz_ImageYuv420sp(64, 64, MmzBlob());
            img->fillValue(10, 20, 30);
            const std::vector<uint8_t> before = nv12Of(*img);
            LogCapture log;
            ASSERT_EQ(entry.run(*img), c.decodes);
            const auto line = testing::MatchesRegex(entry.prefix + c.line + entry.suffix);
            if (!c.decodes) {
                EXPECT_THAT(log.lines(google::GLOG_ERROR), testing::ElementsAre(line));
                EXPECT_EQ(nv12Of(*img), before);
                continue;
            }
            EXPECT_THAT(log.lines(google::GLOG_ERROR), testing::IsEmpty());
            if (c.line.empty())
                EXPECT_THAT(log.lines(google::GLOG_WARNING), testing::IsEmpty());
            else
                EXPECT_THAT(log.lines(google::GLOG_WARNING), testing::ElementsAre(line));
            if (c.exact.empty())
                EXPECT_LT(lumaError(*img, c.like), 4.0);
            else
                EXPECT_EQ(nv12Of(*img), c.exact);
        }
    }
    std::remove(path.c_str());
}

// Compressed text chunks cost nothing: 64 of them, each of almost 8 MB of
// text (just under libpng's limit for one chunk), decode to the picture with
// the memory a plain 64 x 64 PNG takes. Inflated and kept, as libpng does,
// they would take 512 MB, twice what the child may hold.
TEST(DecodeLimits, PngTextChunksAreNeverInflated) {
    const cv::Mat pic = testPicture(64, 64);
    std::vector<uint8_t> png;
    ASSERT_TRUE(cv::imencode(".png", pic, png));
    const std::vector<uint8_t> deflated =
        crafted::zlibDeflated(std::vector<uint8_t>(7'999'000, 'a'));
    std::vector<std::vector<uint8_t>> chunks;
    for (int i = 0; i < 64; ++i) {
        const bool itxt = i % 2 == 1;
        chunks.push_back(crafted::pngChunk(itxt ? "iTXt" : "zTXt",
                                           crafted::compressedText("Comment", deflated, itxt)));
    }
    const std::vector<uint8_t> texts = crafted::withChunks(png, chunks);
    const std::vector<uint8_t> expected = decoded(png, 64, 64);
    ASSERT_FALSE(expected.empty());

    const std::string failure = inChild(256 * kMiB, [&]() -> std::string {
        auto img = produce_mmz_ImageYuv420sp(64, 64, MmzBlob());
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5" << std::flush;  // the peak starts again from here
        const long before = crafted::statusKb("VmHWM");
        if (!reset || before <= 0) return "cannot start the peak memory figure again";
        if (!img->decodeFrom(texts, 0)) return "refused";
        const long grewKb = crafted::statusKb("VmHWM") - before;
        if (nv12Of(*img) != expected) return "decoded to another picture";
        if (grewKb > 32 * 1024) return "the peak grew by " + std::to_string(grewKb / 1024) + " MB";
        return "";
    });
    EXPECT_EQ(failure, "");
}

// A decode that runs out of memory refuses the picture with an ERROR line,
// leaves the image as it was and gives back every byte it took, whether
// OpenCV fails to allocate the decoded rows or libjpeg fails to allocate its
// coefficients. The picture's header claims 8192 x 8192, 4:4:4 progressive:
// 256 MB of rows, then 384 MB of coefficients, before any data is read.
TEST(DecodeLimits, AFailedAllocationRefusesThePictureAndFreesTheDecoder) {
    crafted::JpegSettings s;
    s.progressive = true;
    s.fullChroma = true;
    std::vector<uint8_t> huge = crafted::jpeg(testPicture(16, 16), s);
    const uint8_t progressiveFrame[] = {0xFF, 0xC2};
    const auto sof = std::search(huge.begin(), huge.end(), std::begin(progressiveFrame),
                                 std::end(progressiveFrame));
    ASSERT_NE(sof, huge.end());
    sof[5] = sof[7] = 0x20;
    sof[6] = sof[8] = 0x00;
    const std::vector<uint8_t> small = crafted::jpeg(testPicture(64, 64), {});
    const std::string size = " \\(" + std::to_string(huge.size()) + " bytes\\)";
    const struct {
        const char* name;
        size_t headroom;
        std::string line;
    } cases[] = {
        {"the rows", 128 * kMiB,
         "decodeFrom: not enough memory for the picture: Failed to allocate [0-9]+ bytes" + size},
        {"the coefficients", 320 * kMiB,
         "decodeFrom: JPEG does not decode: Insufficient memory \\(case [0-9]+\\)" + size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string failure = inChild(c.headroom, [&]() -> std::string {
            auto img = produce_mmz_ImageYuv420sp(64, 64, MmzBlob());
            // What the first decode and the first ERROR line allocate for good.
            if (!img->decodeFrom(small, 0)) return "the small picture does not decode";
            if (img->decodeFrom({1, 2, 3}, 0)) return "three bytes decode";
            const std::vector<uint8_t> before = nv12Of(*img);
            LogCapture log;
            const size_t heldBefore = heapInUse();
            const bool decodes = img->decodeFrom(huge, 0);
            const size_t heldAfter = heapInUse();
            if (decodes) return "decoded";
            const auto errors = log.lines(google::GLOG_ERROR);
            if (errors.size() != 1 || !std::regex_match(errors[0], std::regex(c.line)))
                return "ERROR lines: " + testing::PrintToString(errors);
            if (nv12Of(*img) != before) return "the image changed";
            // The captured line is all that may stay.
            if (heldAfter > heldBefore + 4096)
                return "kept " + std::to_string(heldAfter - heldBefore) + " bytes";
            return "";
        });
        EXPECT_EQ(failure, "");
    }
}

}  // namespace
