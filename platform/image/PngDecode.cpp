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

#include "decode_detail.h"

namespace talvo_image_detail {

namespace {

constexpr size_t kTextMax = 200;  // of a libpng message kept

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// ---- The orientation of an eXIf chunk ----
//
// OpenCV applies the orientation of the first eXIf chunk libpng keeps. Its
// EXIF reader walks every entry of the first directory and copies the text
// of each text entry (description, make, model, software, date, copyright):
// a chunk of many entries that all point at one long text costs a copy of
// that text per entry. The entries are walked here as that reader walks
// them, with the same bounds checks, but nothing is copied, and the walk
// ends at the first orientation entry, the one that reader keeps. An entry
// that reader cannot read ends its walk and leaves the entries before it;
// so it does here.

// The entries of the first directory whose reading can fail, and how many
// rational numbers (two 32-bit values each) an entry points at.
enum ExifTag : uint16_t {
    kDescription = 0x010E,
    kMake = 0x010F,
    kModel = 0x0110,
    kOrientation = 0x0112,
    kXResolution = 0x011A,
    kYResolution = 0x011B,
    kResolutionUnit = 0x0128,
    kSoftware = 0x0131,
    kDateTime = 0x0132,
    kWhitePoint = 0x013E,
    kPrimaryChromaticities = 0x013F,
    kYCbCrCoefficients = 0x0211,
    kYCbCrPositioning = 0x0213,
    kReferenceBlackWhite = 0x0214,
    kCopyright = 0x8298,
};

// Reads EXIF data in its byte order. A read past the end sets `failed` and
// gives 0: every read after it is ignored by the caller.
struct ExifData {
    const uint8_t* p;
    size_t n;
    bool littleEndian;
    bool failed = false;

    uint32_t u16(size_t at) {
        if (at + 1 >= n) return fail();
        return littleEndian ? p[at] | p[at + 1] << 8 : p[at] << 8 | p[at + 1];
    }
    uint32_t u32(size_t at) {
        if (at + 3 >= n) return fail();
        const uint32_t b0 = p[at], b1 = p[at + 1], b2 = p[at + 2], b3 = p[at + 3];
        return littleEndian ? b0 | b1 << 8 | b2 << 16 | b3 << 24
                            : b0 << 24 | b1 << 16 | b2 << 8 | b3;
    }
    uint32_t fail() {
        failed = true;
        return 0;
    }
    // A text entry at `entry`: its count, and its bytes in the entry or at
    // the offset it gives.
    void text(size_t entry) {
        const size_t size = u32(entry + 4);
        const size_t at = size > 4 ? u32(entry + 8) : 8;
        if (at > n || at + size > n) fail();
    }
    // `count` rational numbers at the offset the entry at `entry` gives,
    // 8 bytes apart (the offset is a 32-bit number, and wraps as one).
    void rationals(size_t entry, int count) {
        uint32_t at = u32(entry + 8);
        for (int i = 0; i < count && !failed; ++i, at += 8) {
            u32(at);
            u32(size_t(at) + 4);
        }
    }
};

// Reads the entry at `entry`; its value when it is the orientation entry,
// else -1.
int exifEntry(ExifData& d, size_t entry) {
    switch (d.u16(entry)) {
        case kDescription:
        case kMake:
        case kModel:
        case kSoftware:
        case kDateTime:
        case kCopyright:
            d.text(entry);
            return -1;
        case kOrientation:
            return int(d.u16(entry + 8));
        case kXResolution:
        case kYResolution:
            d.rationals(entry, 1);
            return -1;
        case kWhitePoint:
            d.rationals(entry, 2);
            return -1;
        case kPrimaryChromaticities:
        case kReferenceBlackWhite:
            d.rationals(entry, 6);
            return -1;
        case kYCbCrCoefficients:
            d.rationals(entry, 3);
            return -1;
        case kResolutionUnit:
        case kYCbCrPositioning:
            d.u16(entry + 8);
            return -1;
        default:
            return -1;
    }
}

// The orientation the data of an eXIf chunk that libpng keeps gives the
// picture, as OpenCV's reader takes it: the value of the first orientation
// entry, of which 2 to 8 turn or mirror the picture; 0 when the data gives
// none. At most 65,535 entries of 12 bytes are read.
int exifOrientation(const uint8_t* p, size_t n) {
    ExifData d{p, n, p[0] == 'I'};  // "II" little-endian, "MM" big-endian (see exifKept)
    if (d.u16(2) != 0x2A || d.failed) return 0;
    uint32_t entry = d.u32(4);  // the first directory; offsets are 32-bit and wrap
    const uint32_t entries = d.u16(entry);
    if (d.failed) return 0;
    entry += 2;
    for (uint32_t i = 0; i < entries; ++i, entry += 12) {
        const int orientation = exifEntry(d, entry);
        if (d.failed) return 0;
        if (orientation >= 0) return orientation;
    }
    return 0;
}

// The most EXIF data read: what a JPEG's EXIF segment (APP1) can hold. A
// camera's EXIF fits; a larger eXIf chunk is left out, so reading it never
// costs more than reading a JPEG's.
constexpr size_t kMaxExifBytes = 65'527;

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

// Turns or mirrors a picture by an EXIF orientation, as OpenCV does with a
// picture it decodes.
void applyOrientation(int orientation, cv::Mat* pic) {
    if (orientation >= 5 && orientation <= 8) cv::transpose(*pic, *pic);
    switch (orientation) {
        case 2:
        case 6:
            cv::flip(*pic, *pic, 1);
            break;
        case 3:
        case 7:
            cv::flip(*pic, *pic, -1);
            break;
        case 4:
        case 8:
            cv::flip(*pic, *pic, 0);
            break;
        default:
            break;
    }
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
