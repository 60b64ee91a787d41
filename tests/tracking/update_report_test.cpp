// The tracking update's box filter and the two track reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "DcmAlgo.h"
#include "TargetTraceArgs.h"
#include "TargetTraceManager.h"
#include "sivento.h"

namespace {

using Box = BoundBox<float>;

// Gives the corners of a square from its centre and side; square(0.3, 0.4, 0.2) is (0.2, 0.3, 0.4,
// 0.5).
Box square(float cx, float cy, float side) {
    return Box(cx - side / 2, cy - side / 2, cx + side / 2, cy + side / 2);
}

// Marker byte that untouched() looks for; being non-zero, it also keeps zeroed() from passing on
// bytes that were never written.
constexpr unsigned char kFill = 0xA5;

// A report record filled with a marker byte, to see what a call writes.
SiventoDcmResult markedRecord() {
    SiventoDcmResult r;
    // Fills every byte, padding included, so a later check can tell each byte a report call wrote
    // from each byte it left alone.
    std::memset(&r, kFill, sizeof(r));
    return r;
}

// True only when all n bytes still hold the marker; n of 0 gives true.
bool untouched(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != kFill) return false;
    }
    return true;
}

// Checks a field the report calls are expected to clear to zero.
bool zeroed(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

// Settings and the tracking state are reset both before and after each test, so no test inherits
// tracks, while ids keep rising across resets.
class TrackReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setTraceArgs(kDefaultTargetTraceArg);
        dcm_reset();
    }
    void TearDown() override {
        setTraceArgs(kDefaultTargetTraceArg);
        dcm_reset();
    }

    // Feeds the same boxes `frames` times.
    static void feed(const std::vector<Box>& boxes, int frames) {
        // Each call to update is one frame; the first frame creates a track and each later
        // identical box matches it, so feeding n frames leaves a history of n boxes.
        for (int k = 0; k < frames; ++k) singleton_TargetTraceManager()->update(boxes);
    }
};

// Only label 2 is kept, in input order, and a box is kept when its area is not below the limit;
// area is taken so that an inverted box still counts as positive.
TEST(TrackableFaceBoxes, KeepsLabelTwoBoxesNotBelowTheSmallestArea) {
    DetectionResults results;
    results[2] = {
        {0.9f, Box(0.10f, 0.10f, 0.13f, 0.13f)},    // 0.03 x 0.03: 0.0009, dropped
        {0.8f, Box(0.50f, 0.50f, 0.532f, 0.532f)},  // 0.032 x 0.032: 0.001024, kept
        {0.7f, Box(0.20f, 0.20f, 0.40f, 0.45f)},
        {0.6f, Box(0.40f, 0.40f, 0.30f, 0.30f)},  // inverted: positive area, kept
    };
    // A large box under another label, which the filter must ignore.
    results[1] = {{0.99f, Box(0.0f, 0.0f, 0.5f, 0.5f)}};

    const auto kept = trackable_face_boxes(results, kDefaultTargetTraceArg.minBoxArea);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_FLOAT_EQ(kept[0].x1, 0.50f);
    EXPECT_FLOAT_EQ(kept[1].y2, 0.45f);
    EXPECT_FLOAT_EQ(kept[2].x1, 0.40f);

    // With no limit all four label 2 boxes pass; the largest area is 0.2 x 0.25 = 0.05, so a limit
    // of 0.06 drops them all.
    EXPECT_EQ(trackable_face_boxes(results, 0.0f).size(), 4u);
    EXPECT_EQ(trackable_face_boxes(results, 0.06f).size(), 0u);
    results.erase(2);
    EXPECT_TRUE(trackable_face_boxes(results, 0.0f).empty());
}

TEST_F(TrackReportTest, ReportHoldsConfirmedTracksWithEnoughFramesOnly) {
    const Box still = square(0.3f, 0.4f, 0.2f);
    // 59 boxes: confirmed but not yet reportable, so the call writes only the count and the
    // reserved bytes.
    feed({still}, 59);
    SiventoDcmResult r = markedRecord();
    dcm_report_traces(r);
    EXPECT_EQ(r.count, 0);
    EXPECT_TRUE(zeroed(r.reserved, sizeof(r.reserved)));
    EXPECT_TRUE(untouched(r.targets, sizeof(r.targets)));

    // The 60th box makes the track reportable.
    feed({still}, 1);
    r = markedRecord();
    dcm_report_traces(r);
    ASSERT_EQ(r.count, 1);
    const auto trace = singleton_TargetTraceManager()->getTraces(true).at(0);
    const DcmTarget& t = r.targets[0];
    EXPECT_EQ(t.id, trace->id);
    EXPECT_EQ(std::vector<float>(t.box, t.box + 4),
              (std::vector<float>{still.x1, still.y1, still.x2, still.y2}));
    EXPECT_EQ(t.scale, trace->meanScale.load());
    EXPECT_NEAR(t.scale, 0.2f, 1e-6f);
    EXPECT_EQ(std::vector<float>(t.centerArea, t.centerArea + 4), trace->center_area());
    EXPECT_EQ(t.motionRatio, 0.0f);
    EXPECT_EQ(t.areaVariation, trace->areaVariation.load());
    EXPECT_EQ(t.moving, 0);
    EXPECT_TRUE(zeroed(r.reserved, sizeof(r.reserved)));
    // Entries after `count` and the entry's padding are not written.
    EXPECT_TRUE(untouched(&r.targets[1], sizeof(DcmTarget) * 19));
    EXPECT_TRUE(untouched(reinterpret_cast<const unsigned char*>(&t) + 49, 3));
}

TEST_F(TrackReportTest, ReportStopsAtTwentyTracks) {
    std::vector<Box> faces;
    // A 5 x 5 grid with centres 0.2 apart and sides of 0.05, so each face keeps a track of its
    // own.
    for (int i = 0; i < 25; ++i)
        faces.push_back(square(0.1f + 0.2f * (i % 5), 0.1f + 0.2f * (i / 5), 0.05f));
    feed(faces, 60);
    ASSERT_EQ(singleton_TargetTraceManager()->getTraces(true).size(), 25u);
    SiventoDcmResult r = markedRecord();
    dcm_report_traces(r);
    // The report is cut at 20 entries and follows the order of getTraces(true).
    EXPECT_EQ(r.count, 20);
    EXPECT_TRUE(zeroed(r.reserved, sizeof(r.reserved)));
    const auto traces = singleton_TargetTraceManager()->getTraces(true);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(r.targets[i].id, traces[i]->id) << i;
}

// Two reportable tracks with box areas 0.04 and 0.09: only the second is
// reported, with the scale computed now, 0.3.
TEST_F(TrackReportTest, LargestTrackReportPicksTheLargerScale) {
    // Both orders are fed, so the choice cannot rest on which box comes first.
    for (bool largeFirst : {false, true}) {
        dcm_reset();
        const Box small = square(0.25f, 0.5f, 0.2f);
        const Box large = square(0.7f, 0.5f, 0.3f);
        feed(largeFirst ? std::vector<Box>{large, small} : std::vector<Box>{small, large}, 60);
        ASSERT_EQ(singleton_TargetTraceManager()->getTraces(true).size(), 2u);

        SiventoDcmResult r = markedRecord();
        dcm_report_largest_trace(r);
        ASSERT_EQ(r.count, 1);
        EXPECT_NEAR(r.targets[0].scale, 0.3f, 1e-6f);
        EXPECT_FLOAT_EQ(r.targets[0].box[0], large.x1);
        EXPECT_TRUE(zeroed(r.reserved, sizeof(r.reserved)));
        EXPECT_TRUE(untouched(&r.targets[1], sizeof(DcmTarget) * 19));
    }
}

// The scale is computed at the call: with a narrower scale window the stored
// meanScale (over the old window) and the reported scale differ.
TEST_F(TrackReportTest, LargestTrackReportComputesTheScaleNow) {
    // 30 boxes of side 0.2, then 30 of side 0.3 about the same centre; each corner moves 0.05, a
    // cost of 0.2, so under the default threshold this stays one track.
    feed({square(0.5f, 0.5f, 0.2f)}, 30);
    feed({square(0.5f, 0.5f, 0.3f)}, 30);
    // With a window of 10, only boxes of side 0.3 remain, so the scale computed at the call is
    // 0.3, while the stored meanScale was last set over all 60 boxes.
    TargetTraceArg a = kDefaultTargetTraceArg;
    a.scaleWindow = 10;
    setTraceArgs(a);
    SiventoDcmResult r = markedRecord();
    dcm_report_largest_trace(r);
    ASSERT_EQ(r.count, 1);
    EXPECT_NEAR(r.targets[0].scale, 0.3f, 1e-6f);
    const auto trace = singleton_TargetTraceManager()->getTraces(true).at(0);
    EXPECT_NEAR(trace->meanScale.load(), std::sqrt((0.04f + 0.09f) / 2), 1e-5f);

    // The full report copies the stored meanScale and does not compute it again.
    dcm_report_traces(r);
    EXPECT_EQ(r.targets[0].scale, trace->meanScale.load());
}

TEST_F(TrackReportTest, LargestTrackReportWithoutTracksWritesCountAndReservedOnly) {
    // Ten frames leave a short history, so no track can be reported.
    feed({square(0.5f, 0.5f, 0.2f)}, 10);  // not reportable yet
    SiventoDcmResult r = markedRecord();
    dcm_report_largest_trace(r);
    EXPECT_EQ(r.count, 0);
    EXPECT_TRUE(zeroed(r.reserved, sizeof(r.reserved)));
    EXPECT_TRUE(untouched(r.targets, sizeof(r.targets)));
}

TEST_F(TrackReportTest, ResetEmptiesTheTableAndNewIdsAreHigher) {
    feed({square(0.2f, 0.5f, 0.1f), square(0.7f, 0.5f, 0.1f)}, 60);
    // Highest id in use before the reset, which later ids must exceed.
    uint32_t highest = 0;
    for (const auto& t : singleton_TargetTraceManager()->getTraces(false)) {
        highest = std::max(highest, t->id);
    }
    SiventoDcmResult r = markedRecord();
    dcm_report_traces(r);
    EXPECT_EQ(r.count, 2);

    dcm_reset();
    dcm_report_traces(r);
    EXPECT_EQ(r.count, 0);
    // After the reset the new tracks need 60 boxes again before they are reported.
    feed({square(0.2f, 0.5f, 0.1f), square(0.7f, 0.5f, 0.1f)}, 59);
    dcm_report_traces(r);
    EXPECT_EQ(r.count, 0);  // reportable only from the 60th box again
    feed({square(0.2f, 0.5f, 0.1f), square(0.7f, 0.5f, 0.1f)}, 1);
    dcm_report_traces(r);
    ASSERT_EQ(r.count, 2);
    EXPECT_GT(r.targets[0].id, highest);
    EXPECT_GT(r.targets[1].id, highest);
}

TEST(TrackUpdateEntryPoints, NullReportRecordEndsTheProcess) {
    // The threadsafe style runs each death test in a freshly started copy of the test binary
    // rather than a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ImageInput input{};
    // The expected text is matched as a regular expression against what the dying process writes
    // to stderr.
    EXPECT_DEATH(talvo_sivento_dcm_update(input, nullptr),
                 "Check failed: out != nullptr talvo_sivento_dcm_update: SiventoDcmResult pointer "
                 "is null");
    EXPECT_DEATH(talvo_sivento_dcm_s_update(input, nullptr),
                 "Check failed: out != nullptr talvo_sivento_dcm_s_update: SiventoDcmResult "
                 "pointer is null");
}

}  // namespace
