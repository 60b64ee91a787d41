// What decodeFrom and loadFile make of pictures that are valid by format but
// built to cost far more than their pixels, of JPEGs that are whole without
// their end marker or broken inside a restart interval, and of a decode that
// runs out of memory; and that ordinary pictures of every kind still decode
// at the largest size.
#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include "crafted_pictures.h"
#include "image_detail.h"
#include "picture_checks.h"
#include "work_counters.h"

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
// The work a JPEG may ask for, in percent of libjpeg's own progressive
// script for its components and sampling (kWorkBudgetPercent in
// ImageCodec.cpp).
constexpr uint64_t kBudgetPercent = 165;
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

// A file of the tests' fixtures folder.
std::vector<uint8_t> fixture(const std::string& name) {
    std::ifstream in(SIVENTO_SOURCE_DIR "/tests/platform_image/fixtures/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The image decodeFrom makes of the picture libjpeg-turbo decodes from a
// JPEG (through OpenCV), given to it losslessly as a PNG.
std::vector<uint8_t> decodedByLibjpeg(const std::vector<uint8_t>& jpeg, int w, int h) {
    const cv::Mat pic = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    std::vector<uint8_t> png;
    if (pic.empty() || !cv::imencode(".png", pic, png)) return {};
    return decoded(png, w, h);
}

// Offsets of the ends of a JPEG's scans: where the marker after each scan's
// entropy-coded data starts.
std::vector<size_t> scanEnds(const std::vector<uint8_t>& jpeg) {
    std::vector<size_t> ends;
    for (const auto& span : crafted::scanSpans(jpeg)) ends.push_back(span.second);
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
    // The same EXIF in a JPEG's APP1 segment, where a camera writes it.
    const std::vector<uint8_t> exifJpeg =
        crafted::withSegments(baseline, {crafted::exifSegment(exif)});

    const std::string stray = "Corrupt JPEG data: [0-9]+ extraneous bytes before marker ";
    std::vector<DecodeCase> cases = {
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
        {"JPEG turned by its EXIF orientation", exifJpeg, true, "", turned, {}},
    };
    // Pictures mozjpeg wrote with its own scan search, whose scripts ask for
    // more work than libjpeg's (1.15 to 1.33 times): each decodes to the
    // picture libjpeg-turbo decodes from it. fixtures/make_mozjpeg_fixtures.sh
    // says how each was made.
    const char* const mozjpegPictures[] = {
        "mozjpeg_420.jpg",       "mozjpeg_422.jpg",        "mozjpeg_444.jpg",
        "mozjpeg_grey.jpg",      "mozjpeg_420_arith.jpg",  "mozjpeg_422_arith.jpg",
        "mozjpeg_444_arith.jpg", "mozjpeg_grey_arith.jpg",
    };
    for (const char* name : mozjpegPictures) {
        const std::vector<uint8_t> bytes = fixture(name);
        ASSERT_FALSE(bytes.empty()) << name;
        std::vector<uint8_t> byLibjpeg = decodedByLibjpeg(bytes, 64, 64);
        ASSERT_FALSE(byLibjpeg.empty()) << name;
        cases.push_back({name, bytes, true, "", {}, std::move(byLibjpeg)});
    }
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

// ---- Pictures whose cost is not their size ----

// A block of a flat picture: its DC only.
void flatBlock(int, int, int, JCOEF* block) { block[0] = 64; }

// A block whose AC coefficients are all as large as an 8-bit picture's may
// be (1023, alternately signed): every bit of every one of them is set.
void fullBlock(int, int bx, int by, JCOEF* block) {
    block[0] = 64;
    for (int k = 1; k < 64; ++k) block[crafted::kZigzag[k]] = (bx + by + k) % 2 ? 1023 : -1023;
}

// libjpeg's progressive script with the luma band sent from bit 3 instead of
// bit 2, in one pass more: 1.13 times the work of libjpeg's own.
std::vector<jpeg_scan_info> oneLumaPassMoreScript() {
    using crafted::scan;
    return {scan({0, 1, 2}, 0, 0, 0, 1), scan({0}, 1, 5, 0, 3),       scan({2}, 1, 63, 0, 1),
            scan({1}, 1, 63, 0, 1),      scan({0}, 6, 63, 0, 3),      scan({0}, 1, 63, 3, 2),
            scan({0}, 1, 63, 2, 1),      scan({0, 1, 2}, 0, 0, 1, 0), scan({2}, 1, 63, 1, 0),
            scan({1}, 1, 63, 1, 0),      scan({0}, 1, 63, 1, 0)};
}

// libjpeg's script for colour spaces other than YCbCr (every component's band
// in 4 passes), written for a YCbCr picture, as by an encoder that takes the
// picture for another colour space.
std::vector<jpeg_scan_info> allPurposeScript() {
    using crafted::scan;
    std::vector<jpeg_scan_info> script = {scan({0, 1, 2}, 0, 0, 0, 1)};
    for (const auto& band : {std::array<int, 4>{1, 5, 0, 2}, {6, 63, 0, 2}, {1, 63, 2, 1}})
        for (int c = 0; c < 3; ++c) script.push_back(scan({c}, band[0], band[1], band[2], band[3]));
    script.push_back(scan({0, 1, 2}, 0, 0, 1, 0));
    for (int c = 0; c < 3; ++c) script.push_back(scan({c}, 1, 63, 1, 0));
    return script;
}

crafted::CoefficientJpeg coefficients(void (*fill)(int, int, int, JCOEF*)) {
    crafted::CoefficientJpeg s;
    s.fill = fill;
    return s;
}

// A PNG whose eXIf chunk lists `entries` description entries, all pointing
// at one text of `textSize` bytes, then the orientation 3 (turned by 180
// degrees). OpenCV's EXIF reader copied the text once per entry.
std::vector<uint8_t> manyExifEntriesPng(const std::vector<uint8_t>& png, uint32_t entries,
                                        uint32_t textSize) {
    const uint32_t textAt = crafted::exifTailAt(entries + 1);
    std::vector<crafted::ExifEntry> list(entries, {0x010E, 2, textSize, textAt});
    list.push_back({0x0112, 3, 1, 3});
    const auto data = crafted::exif("II", list, std::vector<uint8_t>(textSize, 'a'));
    return crafted::withChunks(png, {crafted::pngChunk("eXIf", data)});
}

// A JPEG with an EXIF segment right after its start marker whose
// orientation is 3 (turned by 180 degrees), then `more` EXIF segments as
// large as a segment may be (65,535 bytes), each listing 5,000 description
// entries that point at one text, then the orientation 6. The first EXIF
// segment is the one read.
std::vector<uint8_t> behindExifSegments(const std::vector<uint8_t>& jpeg, size_t more) {
    const uint32_t entries = 5'000;
    const uint32_t textAt = crafted::exifTailAt(entries + 1);
    const uint32_t textSize = 65'527 - textAt;
    std::vector<crafted::ExifEntry> list(entries, {0x010E, 2, textSize, textAt});
    list.push_back({0x0112, 3, 1, 6});
    std::vector<std::vector<uint8_t>> segments(
        more + 1,
        crafted::exifSegment(crafted::exif("II", list, std::vector<uint8_t>(textSize, 'a'))));
    segments[0] = crafted::exifSegment(crafted::exif("II", {{0x0112, 3, 1, 3}}));
    return crafted::withSegments(jpeg, segments);
}

// What a decode cost, counted.
struct DecodeCost {
    uint64_t inflated = 0;   // bytes zlib inflated
    uint64_t newed = 0;      // bytes allocated with operator new
    size_t stderrLines = 0;  // lines written to stderr, outside the log
    talvo_image_detail::JpegWork jpeg;
};

struct CraftedCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool decodes;
    std::string line;            // ERROR line when refused, WARNING line or "" when it decodes
    std::vector<uint8_t> exact;  // when it decodes: the image it decodes to
    uint64_t maxInflated;        // the most bytes it may inflate
};

// The numbers of a refusal for too much work: the scan refused, the work it
// would have brought, and the budget.
const std::string kTooMuchWork =
    "JPEG asks for too much decoding work: refused at scan ([0-9]+), which brings the work to "
    "([0-9]+) units, the budget for this picture is ([0-9]+)";

// Each picture is valid as libjpeg and libpng read it, and its decode once
// cost many times what an ordinary picture of its size does. Each is
// refused, or decodes with its cost bounded by its size: every row is
// decoded into a 64 x 64 image and its work counted (the JPEG decoder's
// scans and work units, the bytes zlib inflates, the bytes allocated with
// operator new, the lines written outside the log).
TEST(DecodeLimits, CraftedPicturesAreRefusedOrCostWhatTheirSizeDoes) {
    const cv::Mat pic = testPicture(64, 64);
    std::vector<uint8_t> png, turnedPng;
    ASSERT_TRUE(cv::imencode(".png", pic, png));
    cv::Mat turned;
    cv::rotate(pic, turned, cv::ROTATE_180);
    ASSERT_TRUE(cv::imencode(".png", turned, turnedPng));
    const std::vector<uint8_t> plain = decoded(png, 64, 64);
    ASSERT_FALSE(plain.empty());

    // Sequential JPEGs of one scan per component, which libjpeg's encoder
    // writes; the crafted ones code a component again.
    crafted::CoefficientJpeg perComponent = coefficients(fullBlock);
    perComponent.arithmetic = true;
    perComponent.script = {crafted::scan({0}, 0, 63, 0, 0), crafted::scan({1}, 0, 63, 0, 0),
                           crafted::scan({2}, 0, 63, 0, 0)};
    const std::vector<uint8_t> arithmeticScans = crafted::jpeg(perComponent);
    perComponent.arithmetic = false;
    perComponent.optimize = true;
    perComponent.script = {crafted::scan({0}, 0, 63, 0, 0), crafted::scan({1, 2}, 0, 63, 0, 0)};
    const std::vector<uint8_t> huffmanScans = crafted::jpeg(perComponent);

    crafted::CoefficientJpeg wholeBand = coefficients(flatBlock);
    wholeBand.arithmetic = true;
    wholeBand.script = crafted::wholeBandScript(0, 10);
    const std::vector<uint8_t> refiningFlat = crafted::jpeg(wholeBand);
    wholeBand.fill = fullBlock;
    wholeBand.script = crafted::wholeBandScript(1, 9);
    const std::vector<uint8_t> refiningFull = crafted::jpeg(wholeBand);
    wholeBand.script = oneLumaPassMoreScript();
    const std::vector<uint8_t> longerScript = crafted::jpeg(wholeBand);

    crafted::PngSettings trailing;
    trailing.width = trailing.height = 64;
    trailing.sample = [](int x, int y, int c) { return (x * 4 + y * (c + 1)) % 256; };
    const std::vector<uint8_t> trailingPlain = crafted::png(trailing);
    trailing.trailingZeros = 16 << 20;
    const std::vector<uint8_t> trailingZeros = crafted::png(trailing);
    trailing.interlaced = true;
    const std::vector<uint8_t> trailingZerosInterlaced = crafted::png(trailing);
    // The rows (behind their filter bytes) and one more row's worth, which
    // libpng inflates to see that the data goes on.
    trailing.trailingZeros = 0;
    const uint64_t rowBytes = crafted::pngRows(trailing).size() + 64 * 3 + 1;
    trailing.interlaced = false;
    const uint64_t plainRowBytes = crafted::pngRows(trailing).size() + 64 * 3 + 1;

    const std::vector<uint8_t> exif = crafted::exif("II", {{0x0112, 3, 1, 1}});
    const std::vector<std::vector<uint8_t>> exifChunks(100'000, crafted::pngChunk("eXIf", exif));
    const std::vector<std::vector<uint8_t>> trnsChunks(
        100'000, crafted::pngChunk("tRNS", {0, 1, 0, 2, 0, 3}));
    const std::vector<uint8_t> jpeg = crafted::jpeg(pic, {});

    const auto again = [](int scan, int component) {
        return "JPEG does not decode: scan " + std::to_string(scan) + " codes component " +
               std::to_string(component) +
               " of 3 again, and a sequential JPEG codes each component in one scan";
    };
    const uint64_t none = 0, any = UINT64_MAX;
    const CraftedCase cases[] = {
        {"sequential, arithmetic-coded, the first component coded 8 more times",
         crafted::withScanRepeated(arithmeticScans, 0, 8),
         false,
         again(2, 1),
         {},
         none},
        {"sequential, Huffman-coded, the chroma scan coded again",
         crafted::withScanRepeated(huffmanScans, 1, 1),
         false,
         again(3, 2),
         {},
         none},
        {"progressive, 32 scans each refining the whole band of a flat picture",
         refiningFlat,
         false,
         kTooMuchWork,
         {},
         none},
        {"progressive, 32 scans each refining the whole band of coefficients with every bit set",
         refiningFull,
         false,
         kTooMuchWork,
         {},
         none},
        {"progressive, libjpeg's script with one luma pass more", longerScript, true, "", {}, none},
        {"sequential, one scan per component, as libjpeg writes",
         arithmeticScans,
         true,
         "",
         {},
         none},
        {"PNG whose eXIf lists 4,000 entries pointing at one 16 KB text",
         manyExifEntriesPng(png, 4'000, 16'000), true, "", decoded(turnedPng, 64, 64), any},
        // Larger than a JPEG's EXIF segment can be: left out, and the
        // picture not turned.
        {"PNG whose eXIf lists 20,000 entries pointing at one 50 KB text",
         manyExifEntriesPng(png, 20'000, 50'000), true, "", plain, any},
        {"PNG whose compressed data goes on for 16 MB of zeros past its last row", trailingZeros,
         true, "PNG decoded with a warning: .*Extra compressed data.*",
         decoded(trailingPlain, 64, 64), plainRowBytes},
        {"the same, interlaced", trailingZerosInterlaced, true,
         "PNG decoded with a warning: .*Extra compressed data.*", decoded(trailingPlain, 64, 64),
         rowBytes},
        {"PNG behind 100,000 eXIf chunks", crafted::withChunks(png, exifChunks), true, "", plain,
         any},
        {"PNG behind 100,000 tRNS chunks", crafted::withChunks(png, trnsChunks), true, "", plain,
         any},
        {"JPEG whose EXIF segment is followed by 100 more of 64 KB, 5,000 entries each",
         behindExifSegments(jpeg, 100), true, "", decoded(behindExifSegments(jpeg, 0), 64, 64),
         none},
    };
    // The work of libjpeg's own progressive script for a 64 x 64 colour
    // picture at 4:4:4, of which the budget is kBudgetPercent percent.
    crafted::CoefficientJpeg ordinary = coefficients(fullBlock);
    ordinary.progressive = true;
    ASSERT_FALSE(decoded(crafted::jpeg(ordinary), 64, 64).empty());
    const uint64_t ordinaryWork = talvo_image_detail::lastJpegWork().work;
    ASSERT_GT(ordinaryWork, 0u);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto img = produce_mmz_ImageYuv420sp(64, 64, MmzBlob());
        img->fillValue(10, 20, 30);
        const std::vector<uint8_t> before = nv12Of(*img);
        LogCapture log;
        DecodeCost cost;
        bool decodes = false;
        const uint64_t inflated = workcount::bytesInflated(), newed = workcount::bytesNewed();
        cost.stderrLines = workcount::stderrLines([&] { decodes = img->decodeFrom(c.bytes, 0); });
        cost.inflated = workcount::bytesInflated() - inflated;
        cost.newed = workcount::bytesNewed() - newed;
        cost.jpeg = talvo_image_detail::lastJpegWork();
        EXPECT_LE(cost.inflated, c.maxInflated);
        EXPECT_LE(cost.newed, 1u << 20);
        EXPECT_LE(cost.stderrLines, 2u);  // glog's own line, before its setup, at most
        EXPECT_EQ(decodes, c.decodes);
        if (decodes != c.decodes) continue;

        const auto line = testing::MatchesRegex("decodeFrom: " + c.line + " \\(" +
                                                std::to_string(c.bytes.size()) + " bytes\\)");
        const auto errors = log.lines(google::GLOG_ERROR);
        const auto warnings = log.lines(google::GLOG_WARNING);
        if (!c.decodes) {
            EXPECT_THAT(errors, testing::ElementsAre(line));
            EXPECT_EQ(nv12Of(*img), before);
        } else {
            EXPECT_THAT(errors, testing::IsEmpty());
            if (c.line.empty())
                EXPECT_THAT(warnings, testing::IsEmpty());
            else
                EXPECT_THAT(warnings, testing::ElementsAre(line));
            if (!c.exact.empty()) {
                EXPECT_EQ(nv12Of(*img), c.exact);
            }
        }
        if (c.line == kTooMuchWork && !errors.empty()) {
            // Refused before the scan that passes the budget, kBudgetPercent
            // percent of an ordinary picture's work.
            std::smatch m;
            ASSERT_TRUE(std::regex_search(errors[0], m, std::regex(kTooMuchWork)));
            EXPECT_EQ(cost.jpeg.scans, std::stoi(m[1]));
            EXPECT_EQ(cost.jpeg.budget, std::stoull(m[3]));
            EXPECT_EQ(cost.jpeg.budget, ordinaryWork * kBudgetPercent / 100);
            EXPECT_LE(cost.jpeg.work, cost.jpeg.budget);
            EXPECT_GT(std::stoull(m[2]), cost.jpeg.budget);
        }
        if (c.decodes && c.bytes[0] == 0xFF) {
            EXPECT_LE(cost.jpeg.work, cost.jpeg.budget);
        }
    }
}

// Every scan script that a common encoder writes, or that is of the shape of
// one, decodes within the budget, at every sampling, Huffman- and
// arithmetic-coded, at every size where it asks for the most work against
// libjpeg's own script (the sizes of one or two MCUs, where the padding
// blocks of interleaved scans weigh most; the rest tend to the ratio of the
// large sizes). The scripts: mozjpeg's costliest, each way it groups the DC
// scans; libjpeg's own (every libjpeg-based encoder, jpegtran
// -progressive); libjpeg's script for other colour spaces over a YCbCr
// picture. The greatest ratio at each sampling, by the decoder's own count,
// is the one that the jpeg_script_work tool finds over every size up to
// 8192 x 8192 (the table of docs/images.md, from which the budget's
// multiple was chosen).
TEST(DecodeLimits, EveryCommonEncodersScriptDecodesAtEverySampling) {
    using Sampling = std::vector<std::pair<int, int>>;
    const struct {
        const char* name;
        Sampling sampling;  // empty: grey
        double costliest;   // the greatest ratio of a script to libjpeg's
    } samplings[] = {
        {"grey", {}, 1.2971},
        {"4:4:4", {{1, 1}, {1, 1}, {1, 1}}, 1.4097},
        {"4:2:2", {{2, 1}, {1, 1}, {1, 1}}, 1.3969},
        {"4:4:0", {{1, 2}, {1, 1}, {1, 1}}, 1.3969},
        {"4:2:0", {{2, 2}, {1, 1}, {1, 1}}, 1.3736},
        {"4:1:1", {{4, 1}, {1, 1}, {1, 1}}, 1.3736},
        {"4:1:0", {{4, 2}, {1, 1}, {1, 1}}, 1.3343},
        {"luma 3 x 1", {{3, 1}, {1, 1}, {1, 1}}, 1.3849},
        {"chroma 2 x 1 over luma 1 x 1", {{1, 1}, {2, 1}, {2, 1}}, 1.4403},
        {"chroma 2 x 2 over luma 1 x 1", {{1, 1}, {2, 2}, {2, 2}}, 1.4628},
    };
    const std::pair<int, int> sizes[] = {{1, 1}, {9, 1}, {9, 9}, {17, 1}, {25, 9}, {127, 65}};
    for (const auto& s : samplings) {
        SCOPED_TRACE(s.name);
        const bool grey = s.sampling.empty();
        std::vector<std::pair<std::string, std::vector<jpeg_scan_info>>> scripts;
        if (grey) {
            scripts.emplace_back("mozjpeg's costliest",
                                 crafted::costliestMozjpegScript(1, crafted::DcScans::interleaved));
        } else {
            scripts.emplace_back("mozjpeg's costliest, DC interleaved",
                                 crafted::costliestMozjpegScript(3, crafted::DcScans::interleaved));
            scripts.emplace_back(
                "mozjpeg's costliest, luma DC, then chroma DC",
                crafted::costliestMozjpegScript(3, crafted::DcScans::lumaThenChroma));
            scripts.emplace_back(
                "mozjpeg's costliest, DC per component",
                crafted::costliestMozjpegScript(3, crafted::DcScans::perComponent));
            scripts.emplace_back("libjpeg's script for other colour spaces", allPurposeScript());
        }
        double costliest = 0;
        for (const bool arithmetic : {false, true})
            for (const auto& [w, h] : sizes) {
                SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) +
                             (arithmetic ? ", arithmetic-coded" : ", Huffman-coded"));
                crafted::CoefficientJpeg picture = coefficients(fullBlock);
                picture.width = w;
                picture.height = h;
                picture.space = grey ? JCS_GRAYSCALE : JCS_YCbCr;
                picture.sampling = s.sampling;
                picture.arithmetic = arithmetic;
                // libjpeg's own script: the work the budget is made from.
                picture.progressive = true;
                ASSERT_FALSE(decoded(crafted::jpeg(picture), 64, 64).empty());
                const talvo_image_detail::JpegWork standard = talvo_image_detail::lastJpegWork();
                ASSERT_EQ(standard.budget, standard.work * kBudgetPercent / 100);
                for (const auto& [name, script] : scripts) {
                    SCOPED_TRACE(name);
                    picture.script = script;
                    const std::vector<uint8_t> bytes = crafted::jpeg(picture);
                    picture.script.clear();
                    LogCapture log;
                    EXPECT_FALSE(decoded(bytes, 64, 64).empty());
                    EXPECT_THAT(log.lines(google::GLOG_ERROR), testing::IsEmpty());
                    const talvo_image_detail::JpegWork work = talvo_image_detail::lastJpegWork();
                    EXPECT_EQ(work.budget, standard.budget);
                    EXPECT_LE(work.work, work.budget);
                    costliest = std::max(costliest, double(work.work) / double(standard.work));
                }
            }
        EXPECT_NEAR(costliest, s.costliest, 0.00005);
    }
}

// A block of an ordinary picture's coefficients: shades that change from
// block to block and a little detail. (The budget does not depend on what
// the blocks hold; light content keeps these large pictures quick to make.)
void ordinaryBlock(int c, int bx, int by, JCOEF* block) {
    block[0] = static_cast<JCOEF>(((bx * 7 + by * 3 + c * 20) % 128 - 64) * 8);
    block[crafted::kZigzag[1]] = static_cast<JCOEF>(bx % 7 - 3);
}

// Every kind of ordinary JPEG decodes at the largest size a picture may have,
// within its budget: baseline (with libjpeg's tables and with tables made
// for the picture, as cjpeg -optimize writes), progressive (libjpeg's script
// as an encoder writes it, and as jpegtran -progressive writes it; mozjpeg's
// costliest script),
// arithmetic-coded baseline and progressive, restart markers, one scan per
// component, grey, and sampling of every kind libjpeg decodes.
TEST(DecodeLimits, OrdinaryPicturesOfEveryKindDecodeAtTheLargestSize) {
    using Sampling = std::vector<std::pair<int, int>>;
    const Sampling s420 = {{2, 2}, {1, 1}, {1, 1}};
    const struct Kind {
        const char* name;
        Sampling sampling;
        bool progressive, arithmetic, optimize;
        int restartRows;
        bool transcoded;  // made progressive afterwards, as jpegtran -progressive does
    } kinds[] = {
        {"baseline, 4:2:0", s420, false, false, false, 0, false},
        {"baseline, 4:2:0, tables made for the picture", s420, false, false, true, 0, false},
        {"baseline, 4:2:0, a restart marker every row", s420, false, false, false, 1, false},
        {"progressive, 4:2:0", s420, true, false, false, 0, false},
        {"progressive, 4:2:0, transcoded", s420, false, false, false, 0, true},
        {"arithmetic-coded, 4:4:4", {}, false, true, false, 0, false},
        {"arithmetic-coded progressive, 4:4:4", {}, true, true, false, 0, false},
        {"progressive, 4:2:2", {{2, 1}, {1, 1}, {1, 1}}, true, false, false, 0, false},
        {"progressive, luma 3 x 1", {{3, 1}, {1, 1}, {1, 1}}, true, false, false, 0, false},
        {"progressive, chroma 2 x 2 over luma 1 x 1",
         {{1, 1}, {2, 2}, {2, 2}},
         true,
         false,
         false,
         0,
         false},
    };
    constexpr int kSide = 8192;
    auto make = [&](const Kind& k) {
        crafted::CoefficientJpeg s = coefficients(ordinaryBlock);
        s.width = s.height = kSide;
        s.sampling = k.sampling;
        s.progressive = k.progressive;
        s.arithmetic = k.arithmetic;
        s.optimize = k.optimize;
        s.restartRows = k.restartRows;
        const std::vector<uint8_t> bytes = crafted::jpeg(s);
        return k.transcoded ? crafted::progressiveTranscode(bytes) : bytes;
    };
    std::vector<std::pair<std::string, std::vector<uint8_t>>> pictures;
    for (const Kind& k : kinds) pictures.emplace_back(k.name, make(k));
    // Grey, progressive; and one scan per component, each side one short of
    // a whole MCU.
    crafted::CoefficientJpeg grey = coefficients(ordinaryBlock);
    grey.width = grey.height = kSide;
    grey.space = JCS_GRAYSCALE;
    grey.progressive = true;
    pictures.emplace_back("grey, progressive", crafted::jpeg(grey));
    crafted::CoefficientJpeg perComponent = coefficients(ordinaryBlock);
    perComponent.width = kSide - 1;
    perComponent.height = kSide + 1;
    perComponent.sampling = s420;
    perComponent.script = {crafted::scan({0}, 0, 63, 0, 0), crafted::scan({1}, 0, 63, 0, 0),
                           crafted::scan({2}, 0, 63, 0, 0)};
    pictures.emplace_back("one scan per component, 8191 x 8193", crafted::jpeg(perComponent));
    // mozjpeg's costliest scripts (EveryCommonEncodersScriptDecodesAtEverySampling).
    const struct {
        const char* name;
        Sampling sampling;
        crafted::DcScans dc;
        bool arithmetic;
    } costliest[] = {
        {"mozjpeg's costliest script, 4:2:0", s420, crafted::DcScans::perComponent, false},
        {"mozjpeg's costliest script, 4:4:4, arithmetic-coded",
         {},
         crafted::DcScans::interleaved,
         true},
        {"mozjpeg's costliest script, chroma 2 x 2 over luma 1 x 1",
         {{1, 1}, {2, 2}, {2, 2}},
         crafted::DcScans::interleaved,
         false},
    };
    for (const auto& c : costliest) {
        crafted::CoefficientJpeg s = coefficients(ordinaryBlock);
        s.width = s.height = kSide;
        s.sampling = c.sampling;
        s.arithmetic = c.arithmetic;
        s.script = crafted::costliestMozjpegScript(3, c.dc);
        pictures.emplace_back(c.name, crafted::jpeg(s));
    }
    grey.script = crafted::costliestMozjpegScript(1, crafted::DcScans::interleaved);
    pictures.emplace_back("mozjpeg's costliest script, grey", crafted::jpeg(grey));

    for (const auto& [name, bytes] : pictures) {
        SCOPED_TRACE(name);
        auto img = produce_mmz_ImageYuv420sp(64, 64, MmzBlob());
        LogCapture log;
        EXPECT_TRUE(img->decodeFrom(bytes, 0));
        EXPECT_THAT(log.lines(google::GLOG_ERROR), testing::IsEmpty());
        EXPECT_THAT(log.lines(google::GLOG_WARNING), testing::IsEmpty());
        const talvo_image_detail::JpegWork work = talvo_image_detail::lastJpegWork();
        EXPECT_GT(work.work, 0u);
        EXPECT_LE(work.work, work.budget);
    }
}

// Decodes `bytes` into a 64 x 64 image in a child process (inChild, 256 MB
// of headroom): empty when it decodes to the image `expected` with the
// process's peak memory grown by at most `most` bytes, else what went wrong.
std::string decodedWithinPeak(const std::vector<uint8_t>& bytes,
                              const std::vector<uint8_t>& expected, size_t most) {
    return inChild(256 * kMiB, [&]() -> std::string {
        auto img = produce_mmz_ImageYuv420sp(64, 64, MmzBlob());
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5" << std::flush;  // the peak starts again from here
        const long before = crafted::statusKb("VmHWM");
        if (!reset || before <= 0) return "cannot start the peak memory figure again";
        if (!img->decodeFrom(bytes, 0)) return "refused";
        const size_t grew = size_t(std::max(0L, crafted::statusKb("VmHWM") - before)) * 1024;
        if (nv12Of(*img) != expected) return "decoded to another picture";
        if (grew > most) return "the peak grew by " + std::to_string(grew / kMiB) + " MB";
        return "";
    });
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

    EXPECT_EQ(decodedWithinPeak(texts, expected, 32 * kMiB), "");
}

// A JPEG's APP1 segments cost nothing: 1,000 EXIF segments of 64 KB after
// the first decode to the picture turned by the first, with the memory a
// plain 64 x 64 JPEG takes. Kept by libjpeg, as OpenCV has it keep them,
// they would take 64 MB.
TEST(DecodeLimits, JpegApp1SegmentsAreNeverKept) {
    const std::vector<uint8_t> jpeg = crafted::jpeg(testPicture(64, 64), {});
    const std::vector<uint8_t> segments = behindExifSegments(jpeg, 1'000);
    const std::vector<uint8_t> expected = decoded(behindExifSegments(jpeg, 0), 64, 64);
    ASSERT_FALSE(expected.empty());
    ASSERT_NE(expected, decoded(jpeg, 64, 64));

    EXPECT_EQ(decodedWithinPeak(segments, expected, 16 * kMiB), "");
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
