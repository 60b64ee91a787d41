// The EXIF reader on its own, at the bounds of its reads: offsets and counts
// near 2^32, and data that ends at the last byte read. Every case gives the
// same orientation whatever the size of size_t, and nothing before the data
// is read. The file needs only the reader and GoogleTest: scripts/test.sh
// also builds it for the camera's 32-bit ARM target and runs it under qemu.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ExifOrientation.h"

namespace {

// EXIF data in the byte order given ("II" little-endian, "MM" big-endian):
// the TIFF header with the offset of the first directory, then what is put
// at chosen offsets, in 64 bytes.
struct Exif {
    bool little;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(64, 0);

    Exif(const char* order, uint32_t directory) : little(order[0] == 'I') {
        bytes[0] = bytes[1] = uint8_t(order[0]);
        put(2, 42, 2);
        put(4, directory, 4);
    }
    void put(size_t at, uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes.at(at + i) = uint8_t(value >> (little ? 8 * i : 8 * (size - 1 - i)));
    }
    // An entry: tag, type (2 text, 3 a 16-bit number, 5 rational numbers),
    // count, and its value or the offset of its values.
    void entry(size_t at, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        put(at, tag, 2);
        put(at + 2, type, 2);
        put(at + 4, count, 4);
        put(at + 8, value, type == 3 ? 2 : 4);
    }
    void orientation(size_t at, uint16_t value) { entry(at, 0x0112, 3, 1, value); }
};

// A directory at offset 8 of two entries: the one given, then an orientation
// entry of 6 (at offset 22, its value at 30). Values may follow from offset
// 38.
Exif twoEntries(const char* order, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    Exif exif(order, 8);
    exif.put(8, 2, 2);
    exif.entry(10, tag, type, count, value);
    exif.orientation(22, 6);
    return exif;
}

// The orientation the reader gives for the first n bytes of `exif`, put at
// the start of a page whose preceding page cannot be read: a read of a byte
// before the data faults.
int orientationOf(const Exif& exif, size_t n = 64) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    void* pages =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        ADD_FAILURE() << "mmap: " << std::strerror(errno);
        return -1;
    }
    uint8_t* data = static_cast<uint8_t*>(pages) + page;
    std::memcpy(data, exif.bytes.data(), n);
    EXPECT_EQ(mprotect(pages, page, PROT_NONE), 0);
    const int orientation = talvo_image_detail::exifOrientation(data, n);
    munmap(pages, 2 * page);
    return orientation;
}

// A first directory whose count lies past 2^32 - 2 cannot be read, and gives
// no orientation. Its entries would follow at offsets that wrap past 2^32
// (offsets are 32-bit numbers); an orientation entry lies in the data where
// they would go on. Offsets summed in a 32-bit size_t would read the count
// at 2^32 - 1 from the byte before the data and the first one, then find
// that entry.
TEST(ExifReader, DirectoriesNear4GiBAreNotRead) {
    const struct {
        uint32_t directory;
        size_t orientationAt;
        int orientation;
    } cases[] = {
        {8, 10, 6},  // the layout read where its directory lies in the data
        {0xFFFFFFFF, 13, 0}, {0xFFFFFFFE, 12, 0}, {0xFFFFFFFD, 11, 0}, {0xFFFFFFF4, 14, 0},
    };
    for (const char* order : {"II", "MM"})
        for (const auto& c : cases) {
            Exif exif(order, c.directory);
            exif.put(8, 1, 2);  // a directory of one entry, at offset 8
            exif.orientation(c.orientationAt, 6);
            EXPECT_EQ(orientationOf(exif), c.orientation)
                << order << ", directory at 0x" << std::hex << c.directory;
        }
}

// An entry whose values do not all lie in the data ends the reading, and the
// orientation entry after it is not read. Summed in a 32-bit size_t, a
// text's offset and count near 2^32 wrap into the data, and a rational
// number's offset near 2^32 plus the 3 or 7 bytes after it wraps to the
// bytes before the data.
TEST(ExifReader, ValuesNear4GiBEndTheReading) {
    const struct {
        const char* name;
        uint16_t tag, type;
        uint32_t count, offset;
        int orientation;
    } cases[] = {
        {"a text in the data", 0x010F, 2, 12, 38, 6},
        {"2^32 - 1 bytes of text at 1", 0x010F, 2, 0xFFFFFFFF, 1, 0},
        {"2^32 - 8 bytes of text at 8", 0x0131, 2, 0xFFFFFFF8, 8, 0},
        {"2^32 - 1 bytes of text at 20", 0x8298, 2, 0xFFFFFFFF, 20, 0},
        {"2^32 - 1 bytes of text at 0", 0x010F, 2, 0xFFFFFFFF, 0, 0},
        {"5 bytes of text at 2^32 - 1", 0x0110, 2, 5, 0xFFFFFFFF, 0},
        {"2^31 bytes of text at 2^31", 0x0132, 2, 0x80000000, 0x80000000, 0},
        {"a rational number in the data", 0x011A, 5, 1, 38, 6},
        {"a rational number at 2^32 - 1", 0x011A, 5, 1, 0xFFFFFFFF, 0},
        {"a rational number at 2^32 - 3", 0x011B, 5, 1, 0xFFFFFFFD, 0},
        {"a rational number at 2^32 - 4", 0x011A, 5, 1, 0xFFFFFFFC, 0},
        {"a rational number at 2^32 - 7", 0x011A, 5, 1, 0xFFFFFFF9, 0},
        {"a rational number at 2^32 - 8", 0x011A, 5, 1, 0xFFFFFFF8, 0},
        {"two rational numbers at 2^32 - 3", 0x013E, 5, 2, 0xFFFFFFFD, 0},
    };
    for (const char* order : {"II", "MM"})
        for (const auto& c : cases)
            EXPECT_EQ(orientationOf(twoEntries(order, c.tag, c.type, c.count, c.offset)),
                      c.orientation)
                << order << ", " << c.name;
}

// Data that ends with the last byte the reader reads gives the orientation;
// one byte less gives none. That byte is the orientation's own (after a
// text held in its entry), a text's last, or a rational number's last.
TEST(ExifReader, DataEndingAtTheLastByteReadIsRead) {
    const struct {
        const char* name;
        uint16_t tag, type;
        uint32_t count, offset;
        size_t end;
    } cases[] = {
        {"a text in its entry", 0x010F, 2, 4, 0, 32},
        {"a text of 8 bytes", 0x010F, 2, 8, 38, 46},
        {"a rational number", 0x011A, 5, 1, 38, 46},
        {"two rational numbers", 0x013E, 5, 2, 38, 54},
    };
    for (const char* order : {"II", "MM"})
        for (const auto& c : cases) {
            const Exif exif = twoEntries(order, c.tag, c.type, c.count, c.offset);
            EXPECT_EQ(orientationOf(exif, c.end), 6) << order << ", " << c.name;
            EXPECT_EQ(orientationOf(exif, c.end - 1), 0) << order << ", " << c.name << ", cut";
        }
}

}  // namespace
