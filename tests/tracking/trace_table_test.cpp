// Tracks and the track table: matching, confirmation, loss, statistics.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "TargetTrace.h"
#include "TargetTraceArgs.h"
#include "TargetTraceManager.h"

namespace {

using Box = BoundBox<float>;

// A square box of side `side` centred at (cx, cy).
Box square(float cx, float cy, float side) {
    return Box(cx - side / 2, cy - side / 2, cx + side / 2, cy + side / 2);
}

// Every test starts from the built-in settings and an empty table. Ids and
// frame numbers go on across tests, so they are compared relatively.
class TrackTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setTraceArgs(kDefaultTargetTraceArg);
        table()->clear();
    }
    void TearDown() override {
        setTraceArgs(kDefaultTargetTraceArg);
        table()->clear();
    }

    static std::shared_ptr<TargetTraceManager> table() { return singleton_TargetTraceManager(); }

    static void setArgs(void (*change)(TargetTraceArg&)) {
        TargetTraceArg a = kDefaultTargetTraceArg;
        change(a);
        setTraceArgs(a);
    }

    // The only track of the table (fails the test if there is not exactly one).
    static std::shared_ptr<TargetTrace> onlyTrack() {
        auto all = table()->getTraces(false);
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? nullptr : all[0];
    }

    static std::shared_ptr<TargetTrace> trackWithId(uint32_t id) {
        for (auto& t : table()->getTraces(false)) {
            if (t->id == id) return t;
        }
        return nullptr;
    }
};

bool sameBox(const Box& a, const Box& b) {
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

TEST(BoxMatchCost, IsTheL1DistanceOverCornersAndCentre) {
    const Box h(0.1f, 0.1f, 0.3f, 0.3f);
    struct Case {
        Box d;
        float cost;
    } cases[] = {
        {Box(0.12f, 0.1f, 0.32f, 0.3f), 0.06f},  // 0.02 from x1, x2 and the centre x
        {Box(0.1f, 0.1f, 0.3f, 0.3f), 0.0f},
        {Box(0.1f, 0.15f, 0.3f, 0.35f), 0.15f},  // vertical shift: three times 0.05
        {Box(0.1f, 0.1f, 0.4f, 0.3f), 0.15f},    // wider: 0.1 from x2, 0.05 from the centre
        {Box(0.0f, 0.0f, 0.4f, 0.4f), 0.4f},     // grown about the same centre
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(boxMatchCost(c.d, h), c.cost, 1e-6f) << c.d.x1 << "," << c.d.y1;
        EXPECT_FLOAT_EQ(boxMatchCost(c.d, h), boxMatchCost(h, c.d));
    }
}

TEST_F(TrackTableTest, MericTakesTheSmallestCostOverTheNewestBoxes) {
    TargetTrace t(square(0.1f, 0.5f, 0.2f), 1, 0, 0, 0, 1);
    t.append(square(0.5f, 0.5f, 0.2f), 2);
    t.append(square(0.6f, 0.5f, 0.2f), 3);
    auto distanceTo = [](float cx) {
        return [cx](const Box& b) { return std::fabs(b.cx() - cx); };
    };
    const float largest = std::numeric_limits<float>::max();
    EXPECT_NEAR(t.meric(distanceTo(0.1f), 2), 0.4f, 1e-6f);  // oldest box outside the window
    EXPECT_NEAR(t.meric(distanceTo(0.1f), 3), 0.0f, 1e-6f);
    EXPECT_NEAR(t.meric(distanceTo(0.1f), 50), 0.0f, 1e-6f);  // window beyond the history
    EXPECT_EQ(t.meric(distanceTo(0.1f), 0), largest);
    EXPECT_EQ(t.meric(distanceTo(0.1f), -4), largest);
    EXPECT_EQ(t.meric([](const Box&) { return std::numeric_limits<float>::quiet_NaN(); }, 3),
              largest);
}

TEST_F(TrackTableTest, FirstUpdateCreatesOneUnconfirmedTrackPerBoxInBoxOrder) {
    const uint32_t before = table()->lastId.load();
    const std::vector<Box> boxes = {square(0.2f, 0.2f, 0.1f), square(0.5f, 0.5f, 0.1f),
                                    square(0.8f, 0.8f, 0.1f)};
    table()->update(boxes);

    EXPECT_EQ(table()->getTraces(false).size(), 3u);
    EXPECT_TRUE(table()->getTraces(true).empty());
    for (uint32_t k = 0; k < 3; ++k) {
        auto t = trackWithId(before + 1 + k);
        ASSERT_NE(t, nullptr) << k;
        EXPECT_TRUE(sameBox(t->newestBox(), boxes[k]));
        EXPECT_FALSE(t->confirmed.load());
        EXPECT_EQ(t->lastFrame, table()->frameIndex.load());
        EXPECT_FLOAT_EQ(t->meanScale.load(), 0.1f);
    }
}

// A face matched in every frame: confirmed in the update of frame f+15,
// reported once its history reaches 60 boxes (frame f+59); after its last
// match at frame L it survives to L+29 and is gone at L+30.
TEST_F(TrackTableTest, ConfirmationReportingAndLossFollowTheFrameCounts) {
    const Box face = square(0.4f, 0.4f, 0.2f);
    table()->update({face});
    const uint64_t f = table()->frameIndex.load();
    const auto track = onlyTrack();
    ASSERT_NE(track, nullptr);

    for (uint64_t k = 1; k <= 70; ++k) {
        table()->update({face});
        ASSERT_EQ(table()->frameIndex.load(), f + k);
        EXPECT_EQ(track->confirmed.load(), k >= 15) << "frame f+" << k;
        EXPECT_EQ(table()->getTraces(true).size(), k >= 59 ? 1u : 0u) << "frame f+" << k;
    }
    EXPECT_EQ(onlyTrack(), track);

    const uint64_t last = f + 70;
    for (uint64_t k = 1; k <= 30; ++k) {
        table()->update({});
        EXPECT_EQ(table()->getTraces(false).size(), k < 30 ? 1u : 0u) << "frame L+" << k;
    }
    EXPECT_EQ(table()->frameIndex.load(), last + 30);
}

TEST_F(TrackTableTest, AMissedFrameRestartsTheConsecutiveCount) {
    const Box face = square(0.5f, 0.5f, 0.2f);
    table()->update({face});
    const auto track = onlyTrack();
    for (int k = 0; k < 10; ++k) table()->update({face});
    EXPECT_EQ(track->consecutive, 10);

    table()->update({});
    table()->update({face});
    EXPECT_EQ(track->consecutive, 0);
    // Counting starts anew: fifteen more consecutive matches confirm it.
    for (int k = 1; k <= 15; ++k) {
        table()->update({face});
        EXPECT_EQ(track->confirmed.load(), k == 15) << k;
    }
    // Confirmation is sticky across a later gap.
    table()->update({});
    table()->update({face});
    EXPECT_EQ(track->consecutive, 0);
    EXPECT_TRUE(track->confirmed.load());
}

// A shift s of an unchanged box costs 3s: 0.09 matches under the default
// 0.3, 0.11 starts a new track. A cost equal to maxMatchCost is accepted,
// the next float above it is not.
TEST_F(TrackTableTest, MatchThresholdAcceptsCostsUpToAndIncludingTheMaximum) {
    const Box start = square(0.3f, 0.5f, 0.2f);
    struct Case {
        Box next;
        float maxMatchCost;  // <= 0 keeps the default
        bool matches;
    };
    const Box moved = square(0.37f, 0.5f, 0.2f);
    const float exact = boxMatchCost(moved, start);
    const Case cases[] = {
        {square(0.39f, 0.5f, 0.2f), 0.0f, true},
        {square(0.41f, 0.5f, 0.2f), 0.0f, false},
        {moved, exact, true},
        {moved, std::nextafter(exact, 0.0f), false},
    };
    for (const Case& c : cases) {
        TargetTraceArg a = kDefaultTargetTraceArg;
        if (c.maxMatchCost > 0) a.maxMatchCost = c.maxMatchCost;
        setTraceArgs(a);
        table()->clear();
        table()->update({start});
        const uint32_t id = table()->lastId.load();
        table()->update({c.next});
        const auto all = table()->getTraces(false);
        EXPECT_EQ(all.size(), c.matches ? 1u : 2u) << "x1 " << c.next.x1;
        const auto first = trackWithId(id);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->historyCopy().size(), c.matches ? 2u : 1u);
    }
}

// Two boxes whose cheapest track is the same one: the cheaper pair wins; the
// other box takes its next track within the threshold or starts a new one.
TEST_F(TrackTableTest, GreedyAssignmentGivesEachTrackTheCheapestBox) {
    struct Case {
        float secondTrackX;
        bool secondBoxJoinsSecondTrack;
    } cases[] = {{0.30f, false}, {0.25f, true}};
    for (const Case& c : cases) {
        table()->clear();
        table()->update({square(0.1f, 0.5f, 0.2f), square(c.secondTrackX, 0.5f, 0.2f)});
        const uint32_t a = table()->lastId.load() - 1;
        const uint32_t b = a + 1;
        // Both boxes are cheapest against track a (costs 0.06 and 0.21); the
        // box at 0.17 costs 0.39 against a track at 0.30 and 0.24 at 0.25.
        const Box near = square(0.12f, 0.5f, 0.2f);
        const Box far = square(0.17f, 0.5f, 0.2f);
        table()->update({far, near});

        EXPECT_TRUE(sameBox(trackWithId(a)->newestBox(), near));
        EXPECT_EQ(sameBox(trackWithId(b)->newestBox(), far), c.secondBoxJoinsSecondTrack);
        EXPECT_EQ(table()->getTraces(false).size(), c.secondBoxJoinsSecondTrack ? 2u : 3u);
        if (!c.secondBoxJoinsSecondTrack) {
            ASSERT_NE(trackWithId(b + 1), nullptr);
            EXPECT_TRUE(sameBox(trackWithId(b + 1)->newestBox(), far));
        }
    }
}

TEST_F(TrackTableTest, MatchWindowBelowOneNeverMatches) {
    setArgs([](TargetTraceArg& a) { a.matchWindow = 0; });
    const Box face = square(0.5f, 0.5f, 0.2f);
    const uint32_t before = table()->lastId.load();
    for (int k = 0; k < 3; ++k) table()->update({face, square(0.2f, 0.2f, 0.1f)});
    EXPECT_EQ(table()->lastId.load(), before + 6);
    EXPECT_EQ(table()->getTraces(false).size(), 6u);
    for (const auto& t : table()->getTraces(false)) EXPECT_EQ(t->historyCopy().size(), 1u);
}

TEST_F(TrackTableTest, LostFramesZeroDropsNewTracksInTheUpdateThatMadeThem) {
    setArgs([](TargetTraceArg& a) { a.lostFrames = 0; });
    const uint32_t before = table()->lastId.load();
    table()->update({square(0.5f, 0.5f, 0.2f), square(0.2f, 0.2f, 0.1f)});
    EXPECT_TRUE(table()->getTraces(false).empty());
    EXPECT_EQ(table()->lastId.load(), before + 2);
    // A track made under the setting keeps its own loss count of 0.
    TargetTrace t(square(0.5f, 0.5f, 0.2f), 40, 0, 0, 0, 1);
    EXPECT_EQ(t.lostFrames, 0);
    EXPECT_TRUE(t.lost(40));
    EXPECT_TRUE(t.lost(39));
}

TEST_F(TrackTableTest, LostCountsFromTheNewestBox) {
    // Explicit counts win over the settings; 0 takes the settings.
    TargetTrace t(square(0.5f, 0.5f, 0.2f), 100, 4, 5, 6, 9);
    EXPECT_EQ(t.confirmFrames, 4);
    EXPECT_EQ(t.lostFrames, 5);
    EXPECT_EQ(t.maxHistory, 6);
    const struct {
        uint64_t now;
        bool lost;
    } cases[] = {{99, true}, {100, false}, {104, false}, {105, true}, {1000, true}};
    for (const auto& c : cases) EXPECT_EQ(t.lost(c.now), c.lost) << c.now;
    // A negative loss count behaves as 0.
    TargetTrace negative(square(0.5f, 0.5f, 0.2f), 3, 0, -7, 0, 10);
    EXPECT_TRUE(negative.lost(3));
    EXPECT_TRUE(negative.lost(4));
}

TEST_F(TrackTableTest, HistoryIsCappedAtMaxHistoryDroppingTheOldest) {
    TargetTrace t(square(0.5f, 0.5f, 0.2f), 1, 0, 0, 0, 1);
    std::vector<Box> appended;
    for (int k = 0; k < 249; ++k) {
        // Small steps keep each box distinct.
        appended.push_back(square(0.3f + 0.001f * k, 0.5f, 0.2f));
        t.append(appended.back(), 2 + k);
        EXPECT_EQ(t.historyCopy().size(), std::min<size_t>(k + 2, 200));
    }
    const auto history = t.historyCopy();
    EXPECT_TRUE(sameBox(history.front(), appended[49]));
    EXPECT_TRUE(sameBox(history.back(), appended.back()));
}

TEST_F(TrackTableTest, ScaleIsRootMeanAreaAndVariationIsDeviationOverMean) {
    TargetTrace t(square(0.5f, 0.5f, 0.2f), 1, 0, 0, 0, 1);
    for (int k = 1; k < 100; ++k) t.append(square(0.5f, 0.5f, k % 2 ? 0.4f : 0.2f), 1 + k);
    // The newest 60 areas alternate 0.04 and 0.16: mean 0.1, deviation 0.06.
    const auto sv = t.scale();
    EXPECT_NEAR(sv.first, std::sqrt(0.1f), 1e-5f);
    EXPECT_NEAR(sv.second, 0.6f, 1e-4f);
    EXPECT_FLOAT_EQ(t.meanScale.load(), sv.first);
    EXPECT_FLOAT_EQ(t.areaVariation.load(), sv.second);
    EXPECT_TRUE(t.moving.load());  // variation above 0.2

    setArgs([](TargetTraceArg& a) { a.scaleWindow = 0; });
    EXPECT_EQ(t.scale(), std::make_pair(0.0f, 0.0f));
    setArgs([](TargetTraceArg& a) { a.scaleWindow = 1; });
    EXPECT_NEAR(t.scale().first, 0.4f, 1e-6f);  // newest box only: 0.4 x 0.4
}

// 60 boxes of 0.3 x 0.3 leave a variance slightly below zero in single
// precision; it counts as 0, so the variation is 0 and the flag can clear.
TEST_F(TrackTableTest, EqualAreasGiveZeroVariationNotNaN) {
    const Box box(0.0f, 0.0f, 0.3f, 0.3f);
    TargetTrace t(box, 1, 0, 0, 0, 1);
    for (int k = 2; k <= 60; ++k) t.append(box, k);
    const auto sv = t.scale();
    EXPECT_FLOAT_EQ(sv.first, 0.3f);
    EXPECT_EQ(sv.second, 0.0f);
    EXPECT_EQ(t.areaVariation.load(), 0.0f);
    for (float side : {0.1f, 0.15f, 0.2f, 0.25f, 0.31f}) {
        TargetTrace u(Box(0.1f, 0.1f, 0.1f + side, 0.1f + side), 1, 0, 0, 0, 2);
        for (int k = 2; k <= 60; ++k) u.append(Box(0.1f, 0.1f, 0.1f + side, 0.1f + side), k);
        EXPECT_FALSE(std::isnan(u.areaVariation.load())) << side;
        EXPECT_LT(u.areaVariation.load(), 1e-3f) << side;
    }
}

TEST_F(TrackTableTest, CenterAreaAndMotionOffsetOverTheirWindows) {
    TargetTrace one(square(0.3f, 0.6f, 0.1f), 1, 0, 0, 0, 1);
    EXPECT_EQ(one.motion_offset(), 0.0f);
    EXPECT_EQ(one.center_area(), (std::vector<float>{0.3f, 0.3f, 0.6f, 0.6f}));
    for (int k = 2; k <= 5; ++k) one.append(square(0.3f, 0.6f, 0.05f * k), k);
    EXPECT_EQ(one.center_area(), (std::vector<float>{0.3f, 0.3f, 0.6f, 0.6f}));
    EXPECT_EQ(one.motion_offset(), 0.0f);

    TargetTrace t(square(0.1f, 0.1f, 0.1f), 1, 0, 0, 0, 2);
    t.append(square(0.4f, 0.5f, 0.1f), 2);  // 0.5 from the first centre
    t.append(square(0.2f, 0.3f, 0.1f), 3);
    EXPECT_NEAR(t.motion_offset(), 0.5f, 1e-6f);
    const auto area = t.center_area();
    EXPECT_NEAR(area[0], 0.1f, 1e-6f);
    EXPECT_NEAR(area[1], 0.4f, 1e-6f);
    EXPECT_NEAR(area[2], 0.1f, 1e-6f);
    EXPECT_NEAR(area[3], 0.5f, 1e-6f);

    setArgs([](TargetTraceArg& a) {
        a.motionWindow = 2;
        a.centerWindow = 1;
    });
    EXPECT_NEAR(t.motion_offset(), std::sqrt(0.08f), 1e-6f);
    EXPECT_EQ(t.center_area().size(), 4u);
    EXPECT_NEAR(t.center_area()[0], 0.2f, 1e-6f);
    EXPECT_NEAR(t.center_area()[1], 0.2f, 1e-6f);
    setArgs([](TargetTraceArg& a) { a.centerWindow = 0; });
    EXPECT_EQ(t.center_area(), (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f}));
}

// A 0.2 x 0.2 track whose centre moved steadily by 0.145 over its newest 30
// boxes has a motion ratio of 0.725 and turns moving on.
TEST_F(TrackTableTest, MotionRatioOf0725TurnsMovingOn) {
    TargetTrace t(square(0.3f, 0.5f, 0.2f), 1, 0, 0, 0, 1);
    uint64_t frame = 1;
    for (int k = 0; k < 59; ++k) t.append(square(0.3f, 0.5f, 0.2f), ++frame);
    EXPECT_FALSE(t.moving.load());
    EXPECT_EQ(t.motionRatio.load(), 0.0f);
    for (int k = 1; k <= 29; ++k) t.append(square(0.3f + 0.145f * k / 29, 0.5f, 0.2f), ++frame);
    EXPECT_NEAR(t.motionRatio.load(), 0.725f, 1e-4f);
    EXPECT_TRUE(t.moving.load());
}

TEST_F(TrackTableTest, StatisticsWaitForEnoughFrames) {
    setArgs([](TargetTraceArg& a) {
        a.minHistoryFrames = 201;  // above maxHistory: never enough
    });
    table()->update({square(0.2f, 0.5f, 0.2f)});
    const auto track = onlyTrack();
    // A triangle wave of 0.16 in x and growing boxes: the statistics would move.
    for (int k = 1; k < 260; ++k) {
        const int phase = k % 80 < 40 ? k % 80 : 80 - k % 80;
        table()->update({square(0.2f + 0.004f * phase, 0.5f, 0.2f + 0.002f * phase)});
    }
    EXPECT_EQ(track->historyCopy().size(), 200u);
    EXPECT_TRUE(track->confirmed.load());
    EXPECT_FALSE(track->hasEnoughFrames());
    EXPECT_FALSE(track->moving.load());
    EXPECT_EQ(track->motionRatio.load(), 0.0f);
    EXPECT_EQ(track->areaVariation.load(), 0.0f);
    EXPECT_FLOAT_EQ(track->meanScale.load(), 0.2f);
    EXPECT_TRUE(table()->getTraces(true).empty());
}

// One face scripted through the table: still for 60 frames, then moving
// right by 0.0058 per frame for 40 frames, still again, then gone.
TEST_F(TrackTableTest, ScriptedFaceIsConfirmedMovesStopsAndIsLost) {
    const float step = 0.0058f;
    auto centreAt = [&](int k) {  // k frames after creation
        if (k < 60) return 0.3f;
        if (k < 100) return 0.3f + step * (k - 59);
        return 0.3f + step * 40;
    };
    table()->update({square(centreAt(0), 0.5f, 0.2f)});
    const auto track = onlyTrack();
    ASSERT_NE(track, nullptr);
    const uint32_t id = track->id;

    struct Expect {
        int from, to;  // frames after creation, inclusive
        bool confirmed, reported, moving;
    };
    // The newest 30 centres span 0.0058 * n after n moving steps: above 0.14
    // (ratio 0.7) from the 25th step (frame 84); after the stop they span
    // 0.0058 * (128 - k), below 0.04 (ratio 0.2) from frame 122.
    const Expect script[] = {
        {1, 14, false, false, false}, {15, 58, true, false, false},  {59, 83, true, true, false},
        {84, 121, true, true, true},  {122, 140, true, true, false},
    };
    for (const Expect& e : script) {
        for (int k = e.from; k <= e.to; ++k) {
            table()->update({square(centreAt(k), 0.5f, 0.2f)});
            EXPECT_EQ(track->confirmed.load(), e.confirmed) << "frame " << k;
            const auto reported = table()->getTraces(true);
            EXPECT_EQ(reported.size(), e.reported ? 1u : 0u) << "frame " << k;
            EXPECT_EQ(track->moving.load(), e.moving)
                << "frame " << k << " ratio " << track->motionRatio.load();
        }
    }
    EXPECT_NEAR(track->areaVariation.load(), 0.0f, 1e-3f);
    ASSERT_EQ(onlyTrack(), track);
    EXPECT_EQ(track->id, id);

    for (int k = 1; k <= 30; ++k) {
        table()->update({});
        EXPECT_EQ(table()->getTraces(false).size(), k < 30 ? 1u : 0u) << "frame L+" << k;
        if (k < 30) {
            EXPECT_EQ(table()->getTraces(true).size(), 1u) << "frame L+" << k;
        }
    }
}

TEST_F(TrackTableTest, ClearKeepsIdsAndFrameCountGoing) {
    table()->update({square(0.2f, 0.2f, 0.1f), square(0.6f, 0.6f, 0.1f)});
    const uint32_t highest = table()->lastId.load();
    const uint64_t frame = table()->frameIndex.load();
    table()->clear();
    EXPECT_TRUE(table()->getTraces(false).empty());
    table()->update({square(0.2f, 0.2f, 0.1f)});
    const auto t = onlyTrack();
    EXPECT_GT(t->id, highest);
    EXPECT_EQ(table()->frameIndex.load(), frame + 1);
}

// Updates from several threads run one at a time: the same face fed by all
// of them stays one track matched in every frame.
TEST_F(TrackTableTest, ConcurrentUpdatesAreSerialised) {
    const Box face = square(0.5f, 0.5f, 0.2f);
    table()->update({face});
    const auto track = onlyTrack();
    const int threads = 4;
    const int perThread = 100;
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w) {
        workers.emplace_back([&] {
            for (int k = 0; k < perThread; ++k) {
                table()->update({face});
                // Readers work on the history while updates go on.
                for (const auto& t : table()->getTraces(true)) (void)t->center_area();
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(onlyTrack(), track);
    EXPECT_EQ(track->consecutive, threads * perThread);
    EXPECT_EQ(track->lastFrame, table()->frameIndex.load());
    EXPECT_EQ(track->historyCopy().size(), 200u);
}

// A clear that lands while an update runs is never undone by that update
// storing its older table back: until the next clear, every track is newer
// than the clear.
TEST_F(TrackTableTest, ClearDuringUpdatesNeverBringsOldTracksBack) {
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        std::vector<Box> faces;
        for (int i = 0; i < 10; ++i) faces.push_back(square(0.05f + 0.1f * i, 0.5f, 0.05f));
        // A short pause between updates, as between frames: the lock that
        // serialises updates and clears is not fair, and a feeder that took
        // it back at once could keep the clears waiting for minutes on a
        // busy machine.
        while (!done.load()) {
            table()->update(faces);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    struct StopFeeder {
        std::atomic<bool>& done;
        std::thread& feeder;
        ~StopFeeder() {
            done.store(true);
            feeder.join();
        }
    } stopFeeder{done, feeder};
    for (int k = 0; k < 50; ++k) {
        const uint32_t before = table()->lastId.load();
        const uint64_t frame = table()->frameIndex.load();
        table()->clear();
        // Two more updates started means the one running during the clear
        // has stored its table. The reader looks between short pauses, so
        // that it does not crowd the feeder off the table's lock on a busy
        // machine; a table stored back would stay until the next clear.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool old = false;
        while (!old && table()->frameIndex.load() < frame + 2 &&
               std::chrono::steady_clock::now() < giveUp) {
            for (const auto& t : table()->getTraces(false)) old = old || t->id <= before;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        ASSERT_TRUE(old || table()->frameIndex.load() >= frame + 2)
            << "the feeder stopped, round " << k;
        for (const auto& t : table()->getTraces(false)) old = old || t->id <= before;
        EXPECT_FALSE(old) << "round " << k;
    }
}

}  // namespace
