// The PNG decoder gives the pixels OpenCV's decoder gave for every kind of
// PNG, and applies the EXIF orientation as OpenCV does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "crafted_pictures.h"
#include "decode_detail.h"
#include "opencv_decodes.h"

namespace {

// A sample of (x, y, channel) that takes every value of `depth` bits across
// a small picture.
int sampleAt(int x, int y, int channel, int depth) {
    return (x * 37 + y * 11 + channel * 101 + x * y) % (1 << depth);
}

crafted::PngSettings kind(int colourType, int depth, int w, int h, bool interlaced) {
    crafted::PngSettings s;
    s.width = w;
    s.height = h;
    s.colourType = colourType;
    s.depth = depth;
    s.interlaced = interlaced;
    s.sample = [depth](int x, int y, int c) { return sampleAt(x, y, c, depth); };
    if (colourType == 3)
        for (int i = 0; i < (1 << depth); ++i)
            s.palette.insert(s.palette.end(), {uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 3)});
    return s;
}

// Every colour type and bit depth, plain and interlaced, with and without a
// transparent colour (tRNS), at sizes whose rows end inside a byte and whose
// interlace passes are partly empty.
TEST(PngDecoding, EveryKindDecodesToThePixelsOpenCvDecodes) {
    const struct {
        int colourType;
        std::vector<int> depths;
    } kinds[] = {
        {0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
    for (const auto& k : kinds)
        for (const int depth : k.depths)
            for (const bool interlaced : {false, true})
                for (const bool transparent : {false, true})
                    for (const auto& [w, h] : {std::pair{13, 9}, {1, 1}, {64, 3}, {3, 64}}) {
                        crafted::PngSettings s = kind(k.colourType, depth, w, h, interlaced);
                        if (transparent && k.colourType == 0) s.transparency = {0, 1};
                        if (transparent && k.colourType == 2) s.transparency = {0, 1, 0, 2, 0, 3};
                        if (transparent && k.colourType == 3) s.transparency = {0, 128, 255};
                        if (transparent && s.transparency.empty()) continue;
                        SCOPED_TRACE("colour type " + std::to_string(k.colourType) + ", " +
                                     std::to_string(depth) + " bits, " + std::to_string(w) + "x" +
                                     std::to_string(h) + (interlaced ? ", interlaced" : "") +
                                     (transparent ? ", tRNS" : ""));
                        expectSamePixels(decodeBoth(crafted::png(s)));
                    }
}

// An interlaced picture is whole once the last row of its last pass is out,
// whichever of its passes are empty: every size up to 17 x 17.
TEST(PngDecoding, InterlacedPicturesOfEverySmallSizeDecodeWhole) {
    for (int w = 1; w <= 17; ++w)
        for (int h = 1; h <= 17; ++h) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            expectSamePixels(decodeBoth(crafted::png(kind(2, 8, w, h, true))));
        }
}

// A PNG that is not whole is refused, as OpenCV refused it, with the reason.
TEST(PngDecoding, BrokenPngsAreRefusedWithTheirReason) {
    const crafted::PngSettings settings = kind(2, 8, 16, 16, false);
    const std::vector<uint8_t> png = crafted::png(settings);
    const size_t idat = 8 + 25;  // the IDAT chunk follows the header
    const size_t idatLength = crafted::be32(&png[idat]);
    std::vector<uint8_t> crcError = png;
    crcError[idat + 8 + idatLength / 2] ^= 0x40;
    // A zlib stream that ends after half of the rows.
    std::vector<uint8_t> rows = crafted::pngRows(settings);
    rows.resize(rows.size() / 2);
    std::vector<uint8_t> shortStream(png.begin(), png.begin() + long(idat));
    const std::vector<uint8_t> halfChunk = crafted::pngChunk("IDAT", crafted::zlibDeflated(rows));
    shortStream.insert(shortStream.end(), halfChunk.begin(), halfChunk.end());
    shortStream.insert(shortStream.end(), png.end() - 12, png.end());
    std::vector<uint8_t> textFirst(png.begin(), png.begin() + 8);
    const auto text = crafted::pngChunk("tEXt", {'a', 0, 'b'});
    textFirst.insert(textFirst.end(), text.begin(), text.end());
    textFirst.insert(textFirst.end(), png.begin() + 8, png.end());
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string why;
    } cases[] = {
        {"cut inside its image data",
         {png.begin(), png.begin() + long(idat + 8 + idatLength / 2)},
         "PNG does not decode: its image data ends before its last row"},
        {"without its end chunk",
         {png.begin(), png.end() - 12},
         "PNG does not decode: the data ends before the end chunk (IEND)"},
        {"a damaged byte in its image data", crcError, "PNG does not decode: IDAT: CRC error"},
        {"its compressed data ending after half of the rows", shortStream,
         "PNG does not decode: its image data ends before its last row"},
        {"a text chunk before its header", textFirst,
         "PNG does not decode: its first chunk is not the header (IHDR)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(cv::imdecode(c.bytes, cv::IMREAD_COLOR).empty());
        std::string why, warning;
        EXPECT_TRUE(
            talvo_image_detail::decodePng(c.bytes.data(), c.bytes.size(), &why, &warning).empty());
        EXPECT_EQ(why, c.why);
    }
}

// A photo as a program writes it decodes as it did.
TEST(PngDecoding, ThePhotoOfTheTestsDecodesAsItDid) {
    const std::string photo = SIVENTO_SOURCE_DIR "/.cache/photos/astronaut.png";
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(cv::imencode(".png", cv::imread(photo, cv::IMREAD_UNCHANGED), bytes))
        << photo << " (scripts/bootstrap.sh fetches it)";
    expectSamePixels(decodeBoth(bytes));
}

// A 6 x 4 picture of distinct pixels with an eXIf chunk of `data` after its
// header, or after its image data.
std::vector<uint8_t> withExif(const std::vector<uint8_t>& data, bool afterImageData = false) {
    const std::vector<uint8_t> png = crafted::png(kind(2, 8, 6, 4, false));
    const std::vector<uint8_t> chunk = crafted::pngChunk("eXIf", data);
    if (!afterImageData) return crafted::withChunks(png, {chunk});
    std::vector<uint8_t> out(png.begin(), png.end() - 12);  // before IEND
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.end() - 12, png.end());
    return out;
}

// The orientation is read from the first eXIf chunk as OpenCV reads it:
// both byte orders, the first orientation entry, the entries before it read
// (one that cannot be read ends the reading, and there is no orientation),
// and libpng's checks of the chunk.
TEST(PngDecoding, ExifOrientationIsAppliedAsOpenCvAppliesIt) {
    using crafted::ExifEntry;
    const ExifEntry make{0x010F, 2, 12, crafted::exifTailAt(2)};  // text at the tail
    const std::vector<uint8_t> text(12, 'x');
    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
    for (const char* order : {"II", "MM"})
        for (uint32_t o = 0; o <= 9; ++o)
            cases.push_back({std::string(order) + " orientation " + std::to_string(o),
                             withExif(crafted::exif(order, {{0x0112, 3, 1, o}}))});
    cases.push_back(
        {"after text it reads", withExif(crafted::exif("II", {make, {0x0112, 3, 1, 6}}, text))});
    cases.push_back({"after text past the end",
                     withExif(crafted::exif("II", {{0x010F, 2, 12, 4000}, {0x0112, 3, 1, 6}}))});
    cases.push_back({"after a resolution past the end",
                     withExif(crafted::exif("MM", {{0x011A, 5, 1, 4000}, {0x0112, 3, 1, 6}}))});
    cases.push_back(
        {"after a white point that wraps",
         withExif(crafted::exif("II", {{0x013E, 5, 2, 0xFFFFFFFC}, {0x0112, 3, 1, 7}}))});
    cases.push_back({"two orientations",
                     withExif(crafted::exif("II", {{0x0112, 3, 1, 3}, {0x0112, 3, 1, 6}}))});
    cases.push_back({"two orientations, the first 0",
                     withExif(crafted::exif("MM", {{0x0112, 3, 1, 0}, {0x0112, 3, 1, 6}}))});
    cases.push_back({"entries past the end after it", [] {
                         auto data = crafted::exif("II", {{0x0112, 3, 1, 8}});
                         data[8] = 40;  // 40 entries, 39 of them missing
                         return withExif(data);
                     }()});
    cases.push_back({"directory past the end", [] {
                         auto data = crafted::exif("II", {{0x0112, 3, 1, 5}});
                         data[4] = 200;
                         return withExif(data);
                     }()});
    cases.push_back({"not a TIFF header", [] {
                         auto data = crafted::exif("II", {{0x0112, 3, 1, 5}});
                         data[2] = 43;
                         return withExif(data);
                     }()});
    cases.push_back({"byte order MI, which libpng drops", [] {
                         auto data = crafted::exif("MM", {{0x0112, 3, 1, 5}});
                         data[1] = 'I';
                         return withExif(data);
                     }()});
    cases.push_back({"byte order AA, which libpng drops", [] {
                         auto data = crafted::exif("MM", {{0x0112, 3, 1, 5}});
                         data[0] = data[1] = 'A';
                         return withExif(data);
                     }()});
    cases.push_back(
        {"after the image data", withExif(crafted::exif("II", {{0x0112, 3, 1, 6}}), true)});
    cases.push_back(
        {"a second eXIf chunk", [] {
             const std::vector<uint8_t> png = withExif(crafted::exif("II", {{0x0112, 3, 1, 1}}));
             return crafted::withChunks(
                 png, {crafted::pngChunk("eXIf", crafted::exif("II", {{0x0112, 3, 1, 6}}))});
         }()});
    cases.push_back({"a CRC that does not match", [] {
                         const auto data = crafted::exif("II", {{0x0112, 3, 1, 6}});
                         std::vector<uint8_t> png = withExif(data);
                         png[8 + 25 + 12 + data.size() - 1] ^= 1;  // the chunk's last CRC byte
                         return png;
                     }()});
    // The most EXIF data a JPEG's segment holds (65,527 bytes).
    cases.push_back(
        {"as large as a JPEG's EXIF may be",
         withExif(crafted::exif("MM", {{0x0112, 3, 1, 6}}, std::vector<uint8_t>(65'527 - 26, 0)))});
    for (const auto& [name, png] : cases) {
        SCOPED_TRACE(name);
        expectSamePixels(decodeBoth(png));
    }
}

// An eXIf chunk larger than a JPEG's EXIF segment can be is left out, and the
// picture is not turned; OpenCV turned it.
TEST(PngDecoding, ExifLargerThanAJpegsIsLeftOut) {
    const Decodes plain = decodeBoth(crafted::png(kind(2, 8, 6, 4, false)));
    const Decodes large = decodeBoth(
        withExif(crafted::exif("MM", {{0x0112, 3, 1, 6}}, std::vector<uint8_t>(65'528 - 26, 0))));
    ASSERT_FALSE(large.ours.empty());
    EXPECT_EQ(cv::norm(large.ours, plain.ours, cv::NORM_INF), 0);
    EXPECT_EQ(large.opencv.size(), cv::Size(4, 6));
}

}  // namespace
