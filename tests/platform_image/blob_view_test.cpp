// Plane views: layout checks, text form and the unmapping of owning views.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "BlobBase.h"
#include "mi_sys.h"

namespace {

// One row of the print table: the view to build (a BlobLine when planes is 0, else a BlobPlane),
// its layout, the detail level passed to print, and the exact text expected back.
struct PrintCase {
    const char* name;
    int planes;  // 0: a BlobLine of `rows` rows; else a BlobPlane of `planes` x `rows`
    int rows;
    int stride;
    int width;
    int detail;
    std::string expected;
};

// The bytes count up from 0, but bytes 2 and 3 become 10 and 255 so that hex output shows upper
// case and two digits. In "line example" (2 rows, stride 4, width 3), row 0 prints bytes 0, 1 and
// 2 before the bar and byte 3 after it; row 1 prints bytes 4 to 6, then 7.
TEST(BlobViewTest, PrintGivesHeaderRowsBarsAndPlaneSeparators) {
    std::vector<unsigned char> bytes(64);
    std::iota(bytes.begin(), bytes.end(), 0);
    bytes[2] = 10;
    bytes[3] = 255;
    const PrintCase cases[] = {
        {"line example", 0, 2, 4, 3, 1,
         "highDimS = 2, stride = 4, width = 3\n0x00 0x01 0x0A | 0xFF \n0x04 0x05 0x06 | 0x07 \n"},
        {"width equals stride", 0, 1, 2, 2, 1,
         "highDimS = 1, stride = 2, width = 2\n0x00 0x01 | \n"},
        {"width zero", 0, 1, 2, 0, 1, "highDimS = 1, stride = 2, width = 0\n| 0x00 0x01 \n"},
        {"detail zero", 0, 4, 8, 8, 0, "highDimS = 4, stride = 8, width = 8\n"},
        {"no rows", 0, 0, 8, 8, 1, "highDimS = 0, stride = 8, width = 8\n"},
        {"negative rows", 0, -1, 8, 8, 1, "highDimS = -1, stride = 8, width = 8\n"},
        {"planes", 2, 1, 3, 2, 7,
         "highDimHS = 2, height = 1, stride = 3, width = 2\n0x00 0x01 | 0x0A \n------ ------\n"
         "0xFF 0x04 | 0x05 \n------ ------\n"},
        {"planes of no rows", 2, 0, 3, 2, 1,
         "highDimHS = 2, height = 0, stride = 3, width = 2\n------ ------\n------ ------\n"},
        {"no planes", -1, 2, 3, 2, 1, "highDimHS = -1, height = 2, stride = 3, width = 2\n"},
        {"plane detail zero", 1, 2, 3, 2, 0, "highDimHS = 1, height = 2, stride = 3, width = 2\n"},
    };
    for (const PrintCase& c : cases) {
        // Negative row counts span "more" than any block unless the block
        // size is negative too (both compare as unsigned values).
        const int32_t phyCapacity = (c.rows < 0 || c.planes < 0) ? -1 : 64;
        // A BlobPlane is held through a BlobLine pointer. The plane cases still expect the plane
        // header, so print must act on the view's own type.
        std::unique_ptr<BlobLine<unsigned char>> view;
        if (c.planes == 0) {
            // The arguments are data, physical address, owned, physical capacity in bytes, rows,
            // stride and width. Owned stays false because the vector's memory was never mapped.
            view = std::make_unique<BlobLine<unsigned char>>(
                bytes.data(), 0x1000, false, phyCapacity, c.rows, c.stride, c.width);
        } else {
            view = std::make_unique<BlobPlane<unsigned char>>(
                bytes.data(), 0x1000, false, phyCapacity, c.planes, c.rows, c.stride, c.width);
        }
        // The case name goes into the failure message, so a failing row can be identified.
        EXPECT_EQ(view->print(c.detail), c.expected) << c.name;
    }
}

// With 2 planes of 3 rows, highDimS is 6. The capacity in elements is 6 × stride 4 = 24, which
// equals the 24 bytes given.
TEST(BlobViewTest, ConstructorKeepsFieldsAndSpannedCapacity) {
    std::vector<unsigned char> bytes(24);
    BlobPlane<unsigned char> plane(bytes.data(), 0x2000, false, 24, 2, 3, 4, 3);
    EXPECT_EQ(plane.data, bytes.data());
    EXPECT_EQ(plane.phy_address, 0x2000u);
    EXPECT_FALSE(plane.owned);
    EXPECT_EQ(plane.phy_capacity, 24);
    EXPECT_EQ(plane.capacity, 24u);
    EXPECT_EQ(plane.highDimS, 6);
    EXPECT_EQ(plane.highDimHS, 2);
    EXPECT_EQ(plane.height, 3);
    EXPECT_EQ(plane.stride, 4);
    EXPECT_EQ(plane.width, 3);
}

// The required sizes are worked out in elements. 3 rows × stride 4 needs 12 elements: 12 bytes for
// bytes, or 48 bytes for uint32_t, where 47 / 4 = 11 falls short. A plane of 2 × 3 × 4 needs 24,
// so 23 fails.
TEST(BlobViewDeathTest, LayoutChecksInOrder) {
    unsigned char b[64];
    uint32_t w[16];
    // Exactly enough memory passes; one byte less does not.
    EXPECT_NO_FATAL_FAILURE(BlobLine<unsigned char>(b, 0, false, 12, 3, 4, 4));
    EXPECT_NO_FATAL_FAILURE(BlobLine<uint32_t>(w, 0, false, 48, 3, 4, 4));
    EXPECT_DEATH(BlobLine<unsigned char>(b, 0, false, 12, 3, 4, 5),
                 "Check failed: width <= stride \n");
    EXPECT_DEATH(BlobLine<unsigned char>(b, 0, false, 11, 3, 4, 4),
                 "Check failed: phy_capacity / sizeof\\(Dtype\\) >= capacity \n");
    EXPECT_DEATH(BlobLine<uint32_t>(w, 0, false, 47, 3, 4, 4),
                 "Check failed: phy_capacity / sizeof\\(Dtype\\) >= capacity \n");
    EXPECT_DEATH(BlobPlane<unsigned char>(b, 0, false, 23, 2, 3, 4, 4),
                 "Check failed: phy_capacity / sizeof\\(Dtype\\) >= capacity \n");
    // Both broken: the width check is reported.
    EXPECT_DEATH(BlobPlane<unsigned char>(b, 0, false, 0, 2, 3, 4, 5),
                 "Check failed: width <= stride \n");
}

// One page of physical memory is allocated and mapped here, and it backs both an owning and a
// borrowing view in turn.
TEST(BlobViewTest, OwningViewUnmapsExactlyItsMappingBorrowingViewNever) {
    MI_PHY phy = 0;
    ASSERT_EQ(MI_SYS_MMA_Alloc(nullptr, 4096, &phy), MI_SUCCESS);
    void* vir = nullptr;
    ASSERT_EQ(MI_SYS_Mmap(phy, 4096, &vir, 1), MI_SUCCESS);
    // A borrowing view over the live mapping leaves it mapped.
    std::make_shared<BlobPlane<unsigned char>>(static_cast<unsigned char*>(vir), phy, false, 4096,
                                               1, 64, 64, 64)
        .reset();
    {
        // This view owns the mapping, so leaving the block destroys it and unmaps the memory.
        auto owner = std::make_shared<BlobPlane<unsigned char>>(static_cast<unsigned char*>(vir),
                                                                phy, true, 4096, 1, 64, 64, 64);
    }
    // The owning view ended the mapping: it is gone now.
    EXPECT_EQ(MI_SYS_Munmap(vir, 4096), MI_ERR_SYS_NOT_MAPPED);
    // Freeing still succeeds after the owning view's unmap, so the view releases the mapping but
    // not the physical allocation.
    EXPECT_EQ(MI_SYS_MMA_Free(phy), MI_SUCCESS);

    // Whatever its addresses, a borrowing view calls nothing on destruction.
    std::make_shared<BlobLine<unsigned char>>(reinterpret_cast<unsigned char*>(0x10), 0x10, false,
                                              16, 1, 16, 16)
        .reset();
}

// An owning view over an address that was never mapped dies in its destructor. The message carries
// the data pointer in hex, the kit's return code and the capacity.
TEST(BlobViewDeathTest, FailedUnmapEndsTheProcessWithTheKitsAnswer) {
    EXPECT_DEATH(
        {
            BlobLine<unsigned char> v(reinterpret_cast<unsigned char*>(0xabc0), 0x1000, true, 16, 1,
                                      16, 16);
        },
        "Check failed: success == 0 MI_SYS_Munmap failed\\. data=0xabc0, ret=a0022010, "
        "capacity=16\n");
    // A mapping of another size is no match either.
    MI_PHY phy = 0;
    // This mapping is 256 bytes, but the view below claims only 128, so its unmap is refused.
    ASSERT_EQ(MI_SYS_MMA_Alloc(nullptr, 256, &phy), MI_SUCCESS);
    void* vir = nullptr;
    ASSERT_EQ(MI_SYS_Mmap(phy, 256, &vir, 1), MI_SUCCESS);
    EXPECT_DEATH(
        {
            BlobLine<unsigned char> v(static_cast<unsigned char*>(vir), phy, true, 128, 1, 128,
                                      128);
        },
        "MI_SYS_Munmap failed\\. data=0x[0-9a-f]+, ret=a0022010, capacity=128\n");
    // Death tests run their statement in a child process, so the parent's mapping is still there
    // and unmaps cleanly.
    EXPECT_EQ(MI_SYS_Munmap(vir, 256), MI_SUCCESS);
    EXPECT_EQ(MI_SYS_MMA_Free(phy), MI_SUCCESS);
}

}  // namespace
