// Tracking settings: defaults, snapshots and the C setter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "TargetTraceArgs.h"
#include "sivento.h"

namespace {

// Sixteen values in field order, nine integers and then seven floats.
TraceArgsInput expectedDefaults() {
    return TraceArgsInput{30, 60,   60,   30,   60,   200,  3,    15,
                          30, 0.3f, 0.7f, 0.2f, 0.2f, 0.1f, 1.0f, 0.001f};
}

// Compares raw bytes over the size of TraceArgsInput. NaN and -0.0 are therefore compared by their
// bits, which == could not do.
bool sameBytes(const TargetTraceArg& a, const TraceArgsInput& b) {
    return std::memcmp(&a, &b, sizeof(b)) == 0;
}

// Describes the first field where `got` differs from `want`, for the log.
void reportMismatch(const TargetTraceArg& got, const TraceArgsInput& want) {
    // Walks in 4-byte steps and prints the offset of the first step that differs. Offset 36 would
    // be the tenth step.
    const auto* g = reinterpret_cast<const unsigned char*>(&got);
    const auto* w = reinterpret_cast<const unsigned char*>(&want);
    for (size_t off = 0; off < sizeof(want); off += 4) {
        if (std::memcmp(g + off, w + off, 4) != 0) {
            std::fprintf(stderr, "field at offset %zu differs\n", off);
            return;
        }
    }
}

// Every value differs from its default, so a field that was not copied shows up.
TraceArgsInput customRecord() {
    return TraceArgsInput{7, 11,    13,   17,    19,    23,    5,    2,
                          9, 0.25f, 0.5f, 0.15f, 0.35f, 0.05f, 2.5f, 0.002f};
}

// Copies the bytes of the C record straight into the C++ settings type.
TargetTraceArg asArg(const TraceArgsInput& in) {
    TargetTraceArg a;
    std::memcpy(&a, &in, sizeof(a));
    return a;
}

class TraceArgsTest : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    // The settings are process-wide, so defaults are restored to keep later tests in this process
    // unaffected.
    void TearDown() override { setTraceArgs(kDefaultTargetTraceArg); }
};

// These run in a fresh child process, where nothing has touched the settings.
TEST_F(TraceArgsTest, FirstGetReturnsDefaultsInFieldOrder) {
    // The child reports through its exit code. The check covers the returned snapshot, the default
    // constant and the singleton all at once.
    EXPECT_EXIT(
        {
            const auto args = getTraceArgs();
            const bool ok = args && sameBytes(*args, expectedDefaults()) &&
                            sameBytes(kDefaultTargetTraceArg, expectedDefaults()) &&
                            singleton_TargetTraceArgs() == args;
            if (!ok && args) reportMismatch(*args, expectedDefaults());
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TraceArgsTest, SetBeforeAnyGetIsWhatTheFirstGetReturns) {
    // A set made before any get must not be replaced by defaults when the first get happens.
    EXPECT_EXIT(
        {
            set_target_trace_args(asArg(customRecord()));
            const auto first = getTraceArgs();
            const bool ok = sameBytes(*first, customRecord()) && getTraceArgs() == first;
            if (!ok) reportMismatch(*first, customRecord());
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TraceArgsTest, SnapshotKeepsItsValuesAcrossLaterSets) {
    setTraceArgs(kDefaultTargetTraceArg);
    const auto before = singleton_TargetTraceArgs();
    // Setting builds a new snapshot instead of writing into the old one, so `before` still holds
    // the defaults.
    setTraceArgs(asArg(customRecord()));
    const auto after = singleton_TargetTraceArgs();

    EXPECT_TRUE(sameBytes(*before, expectedDefaults()));
    EXPECT_TRUE(sameBytes(*after, customRecord()));
    EXPECT_NE(before.get(), after.get());
    // Consecutive gets without a set share one snapshot.
    EXPECT_EQ(after.get(), getTraceArgs().get());
}

TEST_F(TraceArgsTest, CSetterStoresEverySixteenValuesVerbatim) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Zero, negatives, INT_MIN (written as -2147483647 - 1 so the literal does not overflow),
    // infinities, NaN, -0.0 and the smallest denormal must all be stored unchanged, with no
    // clamping. The last record restores the defaults.
    const TraceArgsInput records[] = {
        customRecord(),
        TraceArgsInput{0, 0, 0, 0, 0, 0, 0, 0, 0, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
        TraceArgsInput{-1, -60, -2147483647 - 1, -30, -1, -200, -3, -15, -30, -0.3f, -0.7f, -0.0f,
                       -0.2f, -0.1f, -1.0f, -0.001f},
        TraceArgsInput{2147483647, 1, 1, 1, 1, 1, 1, 1, 1, inf, -inf, nan, nan, inf, nan,
                       std::numeric_limits<float>::denorm_min()},
        expectedDefaults(),
    };
    for (const TraceArgsInput& r : records) {
        // Each call replaces the snapshot, which is read back through the singleton.
        talvo_sivento_dcm_set_trace_args(&r);
        const auto got = singleton_TargetTraceArgs();
        EXPECT_TRUE(sameBytes(*got, r)) << "record with reservedInt0 " << r.reservedInt0;
    }
}

TEST_F(TraceArgsTest, CSetterRejectsANullRecord) {
    // A null record fails a CHECK, which ends the process with this message.
    EXPECT_DEATH(talvo_sivento_dcm_set_trace_args(nullptr),
                 "Check failed: args != nullptr talvo_sivento_dcm_set_trace_args: TraceArgsInput "
                 "pointer is null");
}

}  // namespace
