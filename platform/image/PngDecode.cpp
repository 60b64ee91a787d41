// PNG pictures decoded with libpng's progressive reader, fed one chunk at a
// time: only the chunks the picture is made of reach libpng, and the
// decoder stops inflating once the last row is out.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <opencv2/core.hpp>
#include <string>
#include <utility>

#include "ExifOrientation.h"
#include "decode_detail.h"

namespace talvo_image_detail {

namespace {

constexpr size_t kTextMax = 200;  // of a libpng message kept

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// ---- The first eXIf chunk ----
//
// OpenCV applies the orientation of the first eXIf chunk libpng keeps; it
// is read with the EXIF reader the JPEG decoder shares (ExifOrientation.h).

// Whether the eXIf chunk at `chunk`, of `length` data bytes, is read: libpng
// keeps it when its data starts with the byte order "II" or "MM" and its CRC
// matches, and it is no larger than kMaxExifBytes.
bool exifKept(const uint8_t* chunk, size_t length) {
    const uint8_t* data = chunk + 8;
    if (length < 2 || length > kMaxExifBytes) return false;
    if (data[0] != data[1] || (data[0] != 'I' && data[0] != 'M')) return false;
    const uLong crc = crc32(0, chunk + 4, static_cast<uInt>(4 + length));
    return be32(data + length) == static_cast<uint32_t>(crc);
}

// ---- libpng's progressive reader ----

// One decode's state, handed to libpng's callbacks. A libpng error jumps
// back out of the running step with its text; warnings are counted with the
// first text kept, and go to the log as one line with the decode's result.
struct PngReading {
    cv::Mat* rows = nullptr;  // the picture's BGRA rows, allocated before its first IDAT
    int lastPass = 0;
    bool lastRowOut = false;
    bool ended = false;  // the end chunk (IEND) was read
    int warnings = 0;
    char firstWarning[kTextMax] = {};
    char failure[kTextMax] = {};
};

void keepText(char* to, const char* text) {
    std::strncpy(to, text != nullptr ? text : "", kTextMax - 1);
    to[kTextMax - 1] = '\0';
}

PngReading& readingOf(png_structp png) { return *static_cast<PngReading*>(png_get_error_ptr(png)); }

[[noreturn]] void pngFail(png_structp png, png_const_charp text) {
    keepText(readingOf(png).failure, text);
    png_longjmp(png, 1);
}

void pngWarn(png_structp png, png_const_charp text) {
    PngReading& r = readingOf(png);
    if (r.warnings++ == 0) keepText(r.firstWarning, text);
}

// The picture's header has been read and its first IDAT chunk is next. The
// transformations are those of OpenCV's reader for a colour picture, so
// every PNG decodes to the pixels it did there (16-bit samples cut to 8,
// palettes and grey expanded to BGR, alpha dropped), then a 255 filler
// makes the BGRA rows the library writes from.
void pngHeader(png_structp png, png_infop info) {
    png_uint_32 w = 0, h = 0;
    int depth = 0, colour = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &colour, nullptr, nullptr, nullptr);
    if (depth == 16) png_set_strip_16(png);
    png_set_strip_alpha(png);
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if ((colour & PNG_COLOR_MASK_COLOR) == 0 && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if ((colour & PNG_COLOR_MASK_COLOR) != 0)
        png_set_bgr(png);
    else
        png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    PngReading& r = readingOf(png);
    r.lastPass = png_set_interlace_handling(png) - 1;
    png_read_update_info(png, info);
    const cv::Mat& rows = *r.rows;
    if (rows.rows != int64_t(h) || rows.cols != int64_t(w) ||
        png_get_rowbytes(png, info) != rows.step)
        png_error(png, "the rows do not have the expected size");
}

// A row of a pass; for an interlaced picture, libpng hands each row of the
// picture in each of the seven passes, and combines the pass's pixels into it.
void pngRow(png_structp png, png_bytep row, png_uint_32 y, int pass) {
    PngReading& r = readingOf(png);
    if (y >= png_uint_32(r.rows->rows)) return;
    png_progressive_combine_row(png, r.rows->ptr(int(y)), row);
    if (pass == r.lastPass && y + 1 == png_uint_32(r.rows->rows)) r.lastRowOut = true;
}

void pngEnd(png_structp png, png_infop) { readingOf(png).ended = true; }

// A read struct and its info, destroyed however the decode ends.
struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngReader() = default;
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
    ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// Hands libpng the next bytes of the file; false when it gave up on them (the
// reason is in the reading). A failure jumps out of libpng, which holds
// nothing that needs destroying there.
bool feed(const PngReader& reader, const uint8_t* p, size_t n) {
    if (setjmp(png_jmpbuf(reader.png)) != 0) return false;
    // libpng reads the bytes and never writes them.
    png_process_data(reader.png, reader.info, const_cast<png_bytep>(p), n);
    return true;
}

// Allocates the picture's rows once libpng has read the header (IHDR): the
// transformations make 4 bytes of each pixel. Left to libpng to refuse when
// the header is missing. Outside libpng, so that a failed allocation throws
// to the caller as it does for a JPEG.
void allocateRows(const PngReader& reader, cv::Mat* rows) {
    const png_uint_32 w = png_get_image_width(reader.png, reader.info);
    const png_uint_32 h = png_get_image_height(reader.png, reader.info);
    if (rows->empty() && w > 0 && h > 0) rows->create(int(h), int(w), CV_8UC4);
}

// What a PNG holds besides what libpng is fed: the first eXIf chunk's
// orientation, and whether a tRNS chunk has been fed.
struct PngExtras {
    bool exifSeen = false;
    int orientation = 0;
    bool transparencySeen = false;
};

// A chunk type as the 32-bit number its four letters make.
constexpr uint32_t chunkType(const char (&name)[5]) {
    return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 |
           uint32_t(uint8_t(name[2])) << 8 | uint8_t(name[3]);
}

// Whether libpng gets the chunk at `chunk`, of `type` and `length` data
// bytes. It gets the chunks the picture is made of: the critical chunks
// (IHDR, PLTE, IDAT, IEND, and any other, which libpng refuses) and the
// first tRNS. Every other ancillary chunk is left out: text (libpng would
// inflate each compressed one up to 8 MB and keep them all), profiles and
// chunks of every other kind change nothing decoded, and a second tRNS or
// eXIf only makes libpng print a warning. The first eXIf is read here for
// its orientation.
bool fedToLibpng(const uint8_t* chunk, uint32_t type, size_t length, PngExtras* extras) {
    if ((type & 0x20000000) == 0) return true;  // critical: the first letter is upper case
    if (type == chunkType("tRNS")) return !std::exchange(extras->transparencySeen, true);
    if (type == chunkType("eXIf") && !std::exchange(extras->exifSeen, true) &&
        exifKept(chunk, length))
        extras->orientation = exifOrientation(chunk + 8, length);
    return false;
}

// Feeds libpng the PNG at p chunk by chunk, up to its end chunk; false when
// libpng gave up. Bytes that do not parse as a chunk go to libpng as they
// are, for it to refuse.
bool feedChunks(const PngReader& reader, const uint8_t* p, size_t n, PngReading* reading,
                PngExtras* extras) {
    if (!feed(reader, p, 8)) return false;  // the signature
    size_t at = 8;
    while (at < n && !reading->ended) {
        const uint32_t type = n - at >= 8 ? be32(p + at + 4) : 0;
        if (type == chunkType("IDAT")) allocateRows(reader, reading->rows);
        if (n - at < 12 || be32(p + at) > n - at - 12) return feed(reader, p + at, n - at);
        const size_t length = be32(p + at);
        if (fedToLibpng(p + at, type, length, extras) && !feed(reader, p + at, 12 + length))
            return false;
        at += 12 + length;
    }
    return true;
}

}  // namespace

cv::Mat decodePng(const uint8_t* p, size_t n, std::string* why, std::string* warning) {
    // The header chunk comes first, and gives the picture's size.
    if (!std::equal(p + 12, p + 16, "IHDR")) {
        *why = "PNG does not decode: its first chunk is not the header (IHDR)";
        return cv::Mat();
    }
    if (!sizeAcceptable(be32(p + 16), be32(p + 20), why)) return cv::Mat();
    cv::Mat rows;
    PngReading reading;
    reading.rows = &rows;
    PngReader reader;
    reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reading, pngFail, pngWarn);
    if (reader.png != nullptr) reader.info = png_create_info_struct(reader.png);
    if (reader.info == nullptr) {
        *why = "cannot start the PNG decoder";
        return cv::Mat();
    }
    png_set_progressive_read_fn(reader.png, &reading, pngHeader, pngRow, pngEnd);
    PngExtras extras;
    if (!feedChunks(reader, p, n, &reading, &extras)) {
        *why = std::string("PNG does not decode: ") + reading.failure;
        return cv::Mat();
    }
    if (!reading.lastRowOut) {
        *why = "PNG does not decode: its image data ends before its last row";
        return cv::Mat();
    }
    if (!reading.ended) {
        *why = "PNG does not decode: the data ends before the end chunk (IEND)";
        return cv::Mat();
    }
    if (reading.warnings > 0) {
        *warning = std::string("PNG decoded with a warning: ") + reading.firstWarning;
        if (reading.warnings > 1)
            *warning += " (and " + std::to_string(reading.warnings - 1) + " more warnings)";
    }
    applyOrientation(extras.orientation, &rows);
    return rows;
}

}  // namespace talvo_image_detail
