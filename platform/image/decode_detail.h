// The picture decoders' parts shared by the image library's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

namespace talvo_image_detail {

// Pictures larger than this are refused before anything is allocated for them.
constexpr int64_t kMaxPixels = int64_t(8192) * 8192;

// Whether a picture of w x h may be decoded; the reason in `why` when not.
bool sizeAcceptable(int64_t w, int64_t h, std::string* why);

// Decodes a JPEG or PNG into a BGRA picture, turned or mirrored as its EXIF
// orientation asks; an empty Mat and a reason when the bytes do not decode
// whole. `warning` gets the text of warnings the decoder gave for a picture
// it still decoded whole. A failed allocation throws (std::bad_alloc, or
// cv::Exception with code cv::Error::StsNoMem). What decodeFrom and loadFile
// scale into their image.
cv::Mat decodeBgra(const uint8_t* p, size_t n, std::string* why, std::string* warning);

// Decodes the PNG at p (n >= 24 bytes, starting with the PNG signature) into
// a BGRA picture; an empty Mat and a reason when it does not decode whole.
// `warning` gets the text of the warnings libpng gave for a picture it still
// decoded whole. A failed allocation throws (std::bad_alloc, or cv::Exception
// with code cv::Error::StsNoMem).
cv::Mat decodePng(const uint8_t* p, size_t n, std::string* why, std::string* warning);

// Turns or mirrors a picture by an EXIF orientation (ExifOrientation.h), as
// OpenCV does with a picture it decodes; 1 and values outside 2 to 8 leave
// it as it is.
void applyOrientation(int orientation, cv::Mat* pic);

}  // namespace talvo_image_detail
