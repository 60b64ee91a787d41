// The emulated contiguous memory: addresses, translation, mappings, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "mi_sys.h"

namespace {

// Death tests re-run the binary for each case: safe beside other threads.
class ThreadsafeDeathTests : public testing::Environment {
  public:
    // Setting the flag in an environment's SetUp puts it in force before the first test runs, so
    // every death test in the binary uses the threadsafe style.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
// The constant exists only so that registration happens during static initialisation; gtest takes
// ownership of the environment object.
testing::Environment* const kThreadsafeDeathTests =
    testing::AddGlobalTestEnvironment(new ThreadsafeDeathTests);

// Block pairs an allocator address with the mapping made of it and its size, so release can undo
// both.
struct Block {
    MI_PHY phy = 0;
    unsigned char* vir = nullptr;
    MI_U32 size = 0;
};

// Failures are recorded with EXPECT rather than ASSERT, so a failed allocation or map still
// returns a Block (vir may stay null) and the calling test carries on.
Block allocMapped(MI_U32 size) {
    Block b;
    b.size = size;
    EXPECT_EQ(MI_SYS_MMA_Alloc("test", size, &b.phy), MI_SUCCESS);
    void* v = nullptr;
    EXPECT_EQ(MI_SYS_Mmap(b.phy, size, &v, 0), MI_SUCCESS);
    b.vir = static_cast<unsigned char*>(v);
    return b;
}

// Unmapping must come before freeing, because the allocator refuses to free a block that is still
// mapped.
void release(const Block& b) {
    EXPECT_EQ(MI_SYS_Munmap(b.vir, b.size), MI_SUCCESS);
    EXPECT_EQ(MI_SYS_MMA_Free(b.phy), MI_SUCCESS);
}

TEST(MiKitTest, AllocationsArePageAlignedZeroedAndNeverReused) {
    Block a = allocMapped(5000);
    Block b = allocMapped(1);
    // Every allocation lies at or above this base, which the death-test patterns below also rely
    // on by expecting addresses that begin with 0x2.
    EXPECT_GE(a.phy, 0x20000000u);
    EXPECT_EQ(a.phy % 4096, 0u);
    EXPECT_EQ(b.phy % 4096, 0u);
    // No two blocks touch: a range running off the end of one never lands in
    // the next.
    EXPECT_GT(b.phy, a.phy + a.size);
    // a.phy + 5000 still falls on a's last page but past its 5000 bytes, and it is rejected rather
    // than treated as part of a or of b.
    EXPECT_EQ(MI_SYS_EmuRangeValid(a.phy + a.size, nullptr, 1), 0);
    EXPECT_TRUE(std::all_of(a.vir, a.vir + a.size, [](unsigned char c) { return c == 0; }));
    const MI_PHY freed = a.phy;
    release(a);
    Block c = allocMapped(5000);
    // The next allocation lands above b instead of reusing the range a gave back.
    EXPECT_GT(c.phy, b.phy);
    EXPECT_NE(c.phy, freed);
    release(b);
    release(c);
}

TEST(MiKitTest, TranslationIsExactBothWays) {
    Block a = allocMapped(10000);
    Block b = allocMapped(300);
    for (const Block& blk : {a, b}) {
        // Each length runs exactly to the block's end; for the 300-byte block the offsets 0, 1,
        // 150 and 299 check lengths 300, 299, 150 and 1.
        for (MI_U32 off : {0u, 1u, blk.size / 2, blk.size - 1}) {
            EXPECT_EQ(MI_SYS_EmuPhyToVirt(blk.phy + off, blk.size - off), blk.vir + off);
            EXPECT_EQ(MI_SYS_EmuVirtToPhy(blk.vir + off, blk.size - off), blk.phy + off);
            EXPECT_EQ(MI_SYS_EmuRangeValid(blk.phy + off, blk.vir + off, blk.size - off), 1);
        }
    }
    // Each case pairs addresses and a length that fail for one reason, so the check must compare
    // the two addresses, not just test each on its own.
    struct {
        MI_PHY phy;
        const void* vir;
        MI_U32 size;
    } invalid[] = {
        {a.phy, a.vir + 1, 1},           // addresses of different bytes
        {a.phy, b.vir, 1},               // virtual address of another block
        {a.phy + 1, a.vir + 1, a.size},  // one byte past the end
        {a.phy + a.size, a.vir + a.size, 1},
        {0x1000, a.vir, 1},             // below every allocation
        {b.phy + 4096 * 64, b.vir, 1},  // above every allocation
    };
    for (const auto& c : invalid) EXPECT_EQ(MI_SYS_EmuRangeValid(c.phy, c.vir, c.size), 0);
    release(a);
    release(b);
}

TEST(MiKitDeathTest, TranslationOutsideAnAllocationIsFatalAndNamesTheAddress) {
    Block a = allocMapped(8192);
    // (Death tests re-run the program, so the child's addresses are its own.)
    EXPECT_DEATH(MI_SYS_EmuPhyToVirt(a.phy + 1, 8192),
                 "physical range 0x2[0-9a-f]+1 \\+ 8192 bytes overruns the allocation "
                 "0x2[0-9a-f]+000 of 8192 bytes");
    EXPECT_DEATH(MI_SYS_EmuPhyToVirt(0x1234, 4),
                 "physical address 0x1234 \\(4 bytes\\) lies in no "
                 "allocation");
    EXPECT_DEATH(MI_SYS_EmuPhyToVirt(a.phy + 8192, 1), "lies in no allocation");
    // 8000 + 193 = 8193, one byte more than the 8192-byte block.
    EXPECT_DEATH(MI_SYS_EmuVirtToPhy(a.vir + 8000, 193), "overruns the allocation");
    // A static array is ordinary memory that the allocator never handed out.
    static const char kOutside[16] = {};
    EXPECT_DEATH(MI_SYS_EmuVirtToPhy(kOutside, 1),
                 "virtual address 0x[0-9a-f]+ \\(1 bytes\\) lies "
                 "in no allocation");
    const MI_PHY gone = a.phy;
    release(a);
    // Once freed, an address no longer translates, even though the block once held it.
    EXPECT_DEATH(MI_SYS_EmuPhyToVirt(gone, 1), "lies in no allocation");
}

TEST(MiKitTest, MappingsMustMatchExactlyAndUnmapTouchesNothing) {
    MI_PHY phy = 0;
    // A null name is accepted by the allocator.
    ASSERT_EQ(MI_SYS_MMA_Alloc(nullptr, 4096, &phy), MI_SUCCESS);
    void* whole = nullptr;
    void* part = nullptr;
    ASSERT_EQ(MI_SYS_Mmap(phy, 4096, &whole, 1), MI_SUCCESS);
    // A mapping of a sub-range comes back at the same offset inside the whole-block mapping.
    ASSERT_EQ(MI_SYS_Mmap(phy + 100, 50, &part, 1), MI_SUCCESS);
    EXPECT_EQ(part, static_cast<char*>(whole) + 100);
    void* out = nullptr;
    // 100 + 4000 = 4100, which runs past the 4096-byte block.
    EXPECT_EQ(MI_SYS_Mmap(phy + 100, 4000, &out, 1), MI_ERR_SYS_ILLEGAL_PARAM);
    EXPECT_EQ(MI_SYS_Mmap(0x1000, 16, &out, 1), MI_ERR_SYS_ILLEGAL_PARAM);
    EXPECT_EQ(MI_SYS_Mmap(phy, 0, &out, 1), MI_ERR_SYS_ILLEGAL_PARAM);
    // None of the refused calls wrote to out.
    EXPECT_EQ(out, nullptr);

    EXPECT_EQ(MI_SYS_FlushInvCache(whole, 4096), MI_SUCCESS);
    // Cache maintenance is held to the mapping's bounds as well.
    EXPECT_EQ(MI_SYS_FlushInvCache(whole, 4097), MI_ERR_SYS_ILLEGAL_PARAM);

    // Addresses that were never mapped are refused without being touched.
    EXPECT_EQ(MI_SYS_Munmap(reinterpret_cast<void*>(0x10), 16), MI_ERR_SYS_NOT_MAPPED);
    EXPECT_EQ(MI_SYS_Munmap(nullptr, 16), MI_ERR_SYS_NOT_MAPPED);
    // Unmap needs the exact address and length of an existing mapping; a shorter length or a
    // shifted start is refused.
    EXPECT_EQ(MI_SYS_Munmap(whole, 4095), MI_ERR_SYS_NOT_MAPPED);
    EXPECT_EQ(MI_SYS_Munmap(static_cast<char*>(whole) + 1, 4095), MI_ERR_SYS_NOT_MAPPED);
    // A mapped block is not freed under its users.
    EXPECT_EQ(MI_SYS_MMA_Free(phy), MI_ERR_SYS_ILLEGAL_PARAM);
    EXPECT_EQ(MI_SYS_Munmap(part, 50), MI_SUCCESS);
    EXPECT_EQ(MI_SYS_Munmap(part, 50), MI_ERR_SYS_NOT_MAPPED);
    // The part mapping is gone, but the whole-block mapping still pins the block.
    EXPECT_EQ(MI_SYS_MMA_Free(phy), MI_ERR_SYS_ILLEGAL_PARAM);
    EXPECT_EQ(MI_SYS_Munmap(whole, 4096), MI_SUCCESS);
    EXPECT_EQ(MI_SYS_MMA_Free(phy), MI_SUCCESS);
    EXPECT_EQ(MI_SYS_MMA_Free(phy), MI_ERR_SYS_ILLEGAL_PARAM);
    // Free accepts only the start address of a live block.
    EXPECT_EQ(MI_SYS_MMA_Free(phy + 1), MI_ERR_SYS_ILLEGAL_PARAM);

    MI_PHY unused = 0;
    EXPECT_EQ(MI_SYS_MMA_Alloc(nullptr, 0, &unused), MI_ERR_SYS_ILLEGAL_PARAM);
}

TEST(MiKitTest, ConcurrentUseKeepsEveryTranslationExact) {
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &errors] {
            for (int i = 0; i < 200; ++i) {
                // (t * 200 + i) % 50 runs over 0 to 49, so sizes run from 64 to 64 + 97 * 49 =
                // 4817; for t = 1, i = 3 it is 64 + 97 * 3 = 355.
                const MI_U32 size = 64 + 97 * ((t * 200 + i) % 50);
                MI_PHY phy = 0;
                void* vir = nullptr;
                if (MI_SYS_MMA_Alloc(nullptr, size, &phy) != MI_SUCCESS ||
                    MI_SYS_Mmap(phy, size, &vir, 1) != MI_SUCCESS) {
                    ++errors;
                    continue;
                }
                // Filling with the thread's number makes a block shared with another thread show
                // up as a wrong middle byte below.
                std::memset(vir, t, size);
                // Both directions are checked at once: the last byte's physical address and the
                // whole range from the virtual start.
                if (MI_SYS_EmuPhyToVirt(phy + size - 1, 1) != static_cast<char*>(vir) + size - 1 ||
                    MI_SYS_EmuVirtToPhy(vir, size) != phy ||
                    static_cast<unsigned char*>(vir)[size / 2] != t) {
                    ++errors;
                }
                if (MI_SYS_Munmap(vir, size) != MI_SUCCESS || MI_SYS_MMA_Free(phy) != MI_SUCCESS) {
                    ++errors;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // The counter is shared by all threads and read only after every thread has joined.
    EXPECT_EQ(errors.load(), 0);
}

}  // namespace
