// The EXIF orientation of a picture, read from the EXIF data a JPEG or PNG
// carries: the reader both decoders share. It needs no other library, so
// that its tests are also built for the camera's 32-bit ARM target.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo_image_detail {

// The most EXIF data read: what a JPEG's EXIF segment (APP1) can hold, 65,535
// bytes less the segment's length and its signature. A camera's EXIF fits; a
// PNG's larger eXIf chunk is left out, so reading EXIF never costs more than
// reading a JPEG's.
constexpr size_t kMaxExifBytes = 65'527;

// The orientation that EXIF data (the TIFF header, byte order "II" or "MM",
// then the directories) gives the picture, as OpenCV's reader takes it: the
// value of the first orientation entry of the first directory, of which 2 to
// 8 turn or mirror the picture; 0 when the data gives none. At most 65,535
// entries of 12 bytes are read, nothing is copied, and nothing outside the
// n bytes at p.
int exifOrientation(const uint8_t* p, size_t n);

}  // namespace talvo_image_detail
