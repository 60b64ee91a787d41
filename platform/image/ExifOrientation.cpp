// The orientation of EXIF data, read as OpenCV's EXIF reader reads it, but
// bounded: OpenCV's reader walks every entry of the first directory and
// copies the text of each text entry (description, make, model, software,
// date, copyright), so that data of many entries that all point at one long
// text costs a copy of that text per entry. The entries are walked here as
// that reader walks them, with the same bounds checks, but nothing is
// copied, and the walk ends at the first orientation entry, the one that
// reader keeps. An entry that reader cannot read ends its walk and leaves
// the entries before it; so it does here.
#include "ExifOrientation.h"

namespace talvo_image_detail {

namespace {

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
// gives 0: every read after it is ignored by the caller. A place read is a
// 32-bit offset plus at most 8 bytes, held in 64 bits, and a read is checked
// against what is left of the data after that place: no sum wraps where
// size_t has 32 bits (as on the camera), and every build reads what a 64-bit
// build reads.
struct ExifData {
    const uint8_t* p;
    size_t n;
    bool littleEndian;
    bool failed = false;

    // Whether the `size` bytes at `at` lie in the data; sets `failed` when
    // they do not.
    bool has(uint64_t at, uint64_t size) {
        if (at <= n && size <= n - at) return true;
        failed = true;
        return false;
    }
    uint32_t u16(uint64_t at) {
        if (!has(at, 2)) return 0;
        const uint8_t* b = p + size_t(at);
        return littleEndian ? b[0] | b[1] << 8 : b[0] << 8 | b[1];
    }
    uint32_t u32(uint64_t at) {
        if (!has(at, 4)) return 0;
        const uint8_t* b = p + size_t(at);
        const uint32_t b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3];
        return littleEndian ? b0 | b1 << 8 | b2 << 16 | b3 << 24
                            : b0 << 24 | b1 << 16 | b2 << 8 | b3;
    }
    // A text entry at `entry`: its count, and its bytes in the entry or at
    // the offset it gives.
    void text(uint64_t entry) {
        const uint32_t size = u32(entry + 4);
        const uint32_t at = size > 4 ? u32(entry + 8) : 8;
        has(at, size);
    }
    // `count` rational numbers at the offset the entry at `entry` gives,
    // 8 bytes apart (the offset is a 32-bit number, and wraps as one).
    void rationals(uint64_t entry, int count) {
        uint32_t at = u32(entry + 8);
        for (int i = 0; i < count && !failed; ++i, at += 8) {
            u32(at);
            u32(uint64_t(at) + 4);
        }
    }
};

// Reads the entry at `entry`; its value when it is the orientation entry,
// else -1.
int exifEntry(ExifData& d, uint64_t entry) {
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

}  // namespace

// Data of another byte order gives no orientation: libpng drops such an
// eXIf chunk, and browsers read no orientation from such a JPEG segment
// (OpenCV's JPEG reader reads it as big-endian).
int exifOrientation(const uint8_t* p, size_t n) {
    if (n < 2 || p[0] != p[1] || (p[0] != 'I' && p[0] != 'M')) return 0;
    ExifData d{p, n, p[0] == 'I'};  // "II" little-endian, "MM" big-endian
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

}  // namespace talvo_image_detail
