// A JPEG's EXIF orientation is applied as a PNG's is, as OpenCV applies it:
// every orientation in both byte orders, compared pixel for pixel with
// cv::imdecode; which of a JPEG's segments it is read from; and EXIF segments
// damaged byte by byte, or cut, read within their bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "crafted_pictures.h"
#include "decode_detail.h"
#include "opencv_decodes.h"
#include "picture_checks.h"

namespace {

// EXIF data (TIFF header and first directory) of one orientation entry.
std::vector<uint8_t> orientationExif(const char* order, uint32_t orientation) {
    return crafted::exif(order, {{0x0112, 3, 1, orientation}});
}

// A picture of 24 x 16 whose every turn and mirror differs (blue grows to
// the right, green downwards), as a JPEG libjpeg-turbo writes at quality 100
// without chroma subsampling, and as a PNG.
struct Pictures {
    cv::Mat picture = testPicture(24, 16);
    std::vector<uint8_t> jpeg, progressiveJpeg, png;
    Pictures() {
        crafted::JpegSettings s;
        s.quality = 100;
        s.fullChroma = true;
        jpeg = crafted::jpeg(picture, s);
        s.progressive = true;
        progressiveJpeg = crafted::jpeg(picture, s);
        cv::imencode(".png", picture, png);
    }
};

// The JPEG at `jpeg` as OpenCV decodes it when it carries `orientation` in an
// EXIF segment right after its start marker: the pixels every row of the
// JPEG tables below must decode to.
cv::Mat turnedByOpenCv(const std::vector<uint8_t>& jpeg, uint32_t orientation) {
    return cv::imdecode(
        crafted::withSegments(jpeg, {crafted::exifSegment(orientationExif("II", orientation))}),
        cv::IMREAD_COLOR);
}

bool samePixels(const cv::Mat& a, const cv::Mat& b) {
    return !a.empty() && a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Orientations 2 to 8 turn or mirror a JPEG as they turn or mirror a PNG,
// and 1, 0 and values out of range leave it: in both byte orders, a JPEG with
// its EXIF in an APP1 segment right after its start marker, as cameras and
// phones write it, and a PNG with an eXIf chunk after its header.
TEST(ExifOrientation, JpegsAndPngsAreTurnedAsOpenCvTurnsThem) {
    const Pictures pictures;
    std::vector<cv::Mat> turns;
    for (const bool jpeg : {true, false})
        for (const char* order : {"II", "MM"})
            for (const uint32_t o : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 255u, 0xFFFFu}) {
                SCOPED_TRACE(std::string(jpeg ? "JPEG" : "PNG") + ", " + order + ", orientation " +
                             std::to_string(o));
                const std::vector<uint8_t> exif = orientationExif(order, o);
                const Decodes d = decodeBoth(
                    jpeg ? crafted::withSegments(pictures.jpeg, {crafted::exifSegment(exif)})
                         : crafted::withChunks(pictures.png, {crafted::pngChunk("eXIf", exif)}));
                expectSamePixels(d);
                if (jpeg && order[0] == 'I' && o >= 1 && o <= 8) turns.push_back(d.opencv);
            }
    // The picture tells every orientation from every other.
    ASSERT_EQ(turns.size(), 8u);
    for (size_t i = 0; i < turns.size(); ++i)
        for (size_t j = i + 1; j < turns.size(); ++j)
            EXPECT_FALSE(samePixels(turns[i], turns[j]))
                << "orientations " << i + 1 << ", " << j + 1;
}

// The orientation comes from the first APP1 segment that holds EXIF (the
// signature "Exif", a zero byte and a fill byte) before the first scan, read
// within that segment. OpenCV takes the first APP1 segment whatever it
// holds, and reads its data from offset 6 whatever the signature and the
// byte order are; browsers and viewers look for the EXIF signature. Where
// the two readings differ (the `opencvAgrees` rows), the decoder follows
// the browsers.
TEST(ExifOrientation, AJpegsOrientationIsReadFromItsFirstExifSegment) {
    const Pictures pictures;
    const std::vector<uint8_t>& jpeg = pictures.jpeg;
    using crafted::exifSegment;
    using crafted::jpegSegment;
    using crafted::withSegments;
    // An APP1 segment of `exif` behind another signature.
    const auto segmentOf = [](const std::vector<uint8_t>& signature,
                              const std::vector<uint8_t>& exif) {
        return jpegSegment(0xE1, crafted::withInserted(exif, {signature}, 0));
    };
    const std::string xmpText =
        std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    const std::vector<uint8_t> xmp = jpegSegment(0xE1, {xmpText.begin(), xmpText.end()});
    const size_t afterJfif = 2 + 18, firstScan = crafted::scanSpans(jpeg).at(0).first;
    ASSERT_EQ(jpeg[3], 0xE0);  // libjpeg's JFIF segment, 18 bytes
    ASSERT_EQ(jpeg[afterJfif], 0xFF);
    // The first directory lies past the end of the segment, where the next
    // segment's data holds a directory of one orientation entry (at offset 8
    // of its data, 20 from the first segment's EXIF data).
    const std::vector<uint8_t> directoryOutside = {'I', 'I', 42, 0, 20, 0, 0, 0};
    const std::vector<uint8_t> nextSegment = orientationExif("II", 6);
    std::vector<uint8_t> byteOrderMI = orientationExif("MM", 6);
    byteOrderMI[1] = 'I';
    const std::vector<uint8_t> cutInItsDirectory = [] {
        std::vector<uint8_t> exif = orientationExif("II", 6);
        exif.resize(16);
        return exif;
    }();
    const std::vector<uint8_t> noOrientation = crafted::exif("MM", {{0x0131, 2, 4, 0x61626300}});
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        cv::Mat decodesTo;
        bool opencvAgrees;
    } cases[] = {
        {"in the first APP1 segment, right after the start marker",
         withSegments(jpeg, {exifSegment(orientationExif("II", 6))}), turnedByOpenCv(jpeg, 6),
         true},
        {"after the JFIF segment",
         withSegments(jpeg, {exifSegment(orientationExif("MM", 5))}, afterJfif),
         turnedByOpenCv(jpeg, 5), true},
        {"after the tables and the frame header",
         withSegments(jpeg, {exifSegment(orientationExif("II", 7))}, firstScan),
         turnedByOpenCv(jpeg, 7), true},
        {"before an XMP segment", withSegments(jpeg, {exifSegment(orientationExif("II", 8)), xmp}),
         turnedByOpenCv(jpeg, 8), true},
        {"after an XMP segment", withSegments(jpeg, {xmp, exifSegment(orientationExif("MM", 8))}),
         turnedByOpenCv(jpeg, 8), false},
        {"the first of two EXIF segments",
         withSegments(
             jpeg, {exifSegment(orientationExif("II", 3)), exifSegment(orientationExif("II", 6))}),
         turnedByOpenCv(jpeg, 3), true},
        {"a first EXIF segment without one, before one with it",
         withSegments(jpeg, {exifSegment(noOrientation), exifSegment(orientationExif("II", 6))}),
         turnedByOpenCv(jpeg, 1), true},
        {"a fill byte other than zero after the signature",
         withSegments(jpeg, {segmentOf({'E', 'x', 'i', 'f', 0, 0xFF}, orientationExif("II", 6))}),
         turnedByOpenCv(jpeg, 6), true},
        {"an APP1 segment of another signature, EXIF data at offset 6",
         withSegments(jpeg, {segmentOf({'E', 'x', 'i', 'v', 0, 0}, orientationExif("II", 6))}),
         turnedByOpenCv(jpeg, 1), false},
        {"the signature and no data",
         withSegments(jpeg, {segmentOf({'E', 'x', 'i', 'f', 0, 0}, {})}), turnedByOpenCv(jpeg, 1),
         true},
        {"EXIF data cut inside its directory", withSegments(jpeg, {exifSegment(cutInItsDirectory)}),
         turnedByOpenCv(jpeg, 1), true},
        {"a directory past the segment's end",
         withSegments(jpeg, {exifSegment(directoryOutside), jpegSegment(0xE2, nextSegment)}),
         turnedByOpenCv(jpeg, 1), true},
        {"byte order MI", withSegments(jpeg, {exifSegment(byteOrderMI)}), turnedByOpenCv(jpeg, 1),
         false},
        {"as large as a segment may be (65,533 bytes), the orientation first",
         withSegments(jpeg, {exifSegment(crafted::exif("MM", {{0x0112, 3, 1, 6}},
                                                       std::vector<uint8_t>(65'527 - 26, 0)))}),
         turnedByOpenCv(jpeg, 6), true},
        {"after the first scan of a progressive JPEG",
         withSegments(pictures.progressiveJpeg, {exifSegment(orientationExif("II", 6))},
                      crafted::scanSpans(pictures.progressiveJpeg).at(1).first),
         turnedByOpenCv(pictures.progressiveJpeg, 1), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Decodes d = decodeBoth(c.bytes);
        ASSERT_FALSE(d.ours.empty());
        EXPECT_TRUE(samePixels(d.ours, c.decodesTo));
        EXPECT_EQ(samePixels(d.opencv, d.ours), c.opencvAgrees);
    }
}

// A camera's EXIF segment (a make, a resolution and the date before the
// orientation, their values after the directory), each of its bytes from the
// segment's marker to its end set to other values, and the JPEG cut at every
// length up to its scan. A changed JPEG that decodes, and whose first APP1
// segment still has the EXIF signature and a byte order of "II" or "MM", is
// turned as OpenCV turns it; one that decodes without them is not turned at
// all; a cut one is refused. (The sanitizers check that nothing is read
// outside the bytes.)
TEST(ExifOrientation, DamagedExifSegmentsAreReadWithinTheirBounds) {
    const Pictures pictures;
    const uint32_t values = crafted::exifTailAt(4);
    std::vector<uint8_t> tail(12 + 8 + 20, 0);
    std::copy_n("Camera make", 12, tail.begin());
    tail[12 + 3] = 72;  // 72 / 1
    tail[12 + 7] = 1;
    std::copy_n("2024:05:06 07:08:09", 20, tail.begin() + 20);
    const std::vector<uint8_t> camera = crafted::withSegments(
        pictures.jpeg, {crafted::exifSegment(crafted::exif("MM",
                                                           {{0x010F, 2, 12, values},
                                                            {0x011A, 5, 1, values + 12},
                                                            {0x0132, 2, 20, values + 20},
                                                            {0x0112, 3, 1, 6}},
                                                           tail))});
    const size_t segmentEnd = 2 + 4 + 6 + values + tail.size();
    const cv::Mat upright = cv::imdecode(pictures.jpeg, cv::IMREAD_COLOR);
    ASSERT_TRUE(
        samePixels(cv::imdecode(camera, cv::IMREAD_COLOR), turnedByOpenCv(pictures.jpeg, 6)));
    int decoded = 0, turned = 0;
    for (size_t at = 2; at < segmentEnd; ++at)
        for (const int change : {0x00, 0xFF, camera[at] ^ 0x01, camera[at] ^ 0x80}) {
            if (change == camera[at]) continue;
            std::vector<uint8_t> bytes = camera;
            bytes[at] = static_cast<uint8_t>(change);
            SCOPED_TRACE("byte " + std::to_string(at) + " set to " + std::to_string(change));
            const Decodes d = decodeBoth(bytes);
            if (d.ours.empty()) continue;
            ++decoded;
            const bool exifKept = bytes[2] == 0xFF && bytes[3] == 0xE1 &&
                                  std::equal(bytes.begin() + 6, bytes.begin() + 11, "Exif") &&
                                  bytes[12] == bytes[13] && (bytes[12] == 'I' || bytes[12] == 'M');
            if (exifKept) {
                EXPECT_TRUE(samePixels(d.ours, d.opencv));
            } else {
                EXPECT_TRUE(samePixels(d.ours, upright));
            }
            turned += !samePixels(d.ours, upright);
        }
    // Of about 440 changes, most leave a picture that decodes, and most of
    // those leave it turned.
    EXPECT_GT(decoded, 300);
    EXPECT_GT(turned, 150);
    for (size_t n = 0; n < crafted::scanSpans(camera).at(0).first + 8; ++n) {
        SCOPED_TRACE("cut to " + std::to_string(n) + " bytes");
        const std::vector<uint8_t> cut(camera.begin(), camera.begin() + long(n));
        std::string why, warning;
        EXPECT_TRUE(talvo_image_detail::decodeBgra(cut.data(), n, &why, &warning).empty());
    }
}

}  // namespace
