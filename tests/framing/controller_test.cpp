// View-window controller: filters, gain adapters, start and stop decision,
// both stepping styles and the delayed start, on a manual time source.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "DcmController.h"
#include "manual_clock.h"

namespace {

using Controller = BasicDcmController<ManualClock>;

struct Box {
    float x1, y1, x2, y2;
};

SiventoDcmResult report(const std::vector<Box>& boxes, bool moving = false) {
    SiventoDcmResult r;
    std::memset(&r, 0, sizeof(r));
    r.count = static_cast<int32_t>(boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        r.targets[i].id = static_cast<uint32_t>(i + 1);
        r.targets[i].box[0] = boxes[i].x1;
        r.targets[i].box[1] = boxes[i].y1;
        r.targets[i].box[2] = boxes[i].x2;
        r.targets[i].box[3] = boxes[i].y2;
        r.targets[i].moving = moving ? 1 : 0;
    }
    return r;
}

DcmControlResult step(Controller& c, const SiventoDcmResult& r, bool delayed, Box current) {
    DcmControlResult out;
    std::memset(&out, 0, sizeof(out));
    out.currentRoi[0] = current.x1;
    out.currentRoi[1] = current.y1;
    out.currentRoi[2] = current.x2;
    out.currentRoi[3] = current.y2;
    c.run_once(&r, delayed, &out);
    return out;
}

// Settings under which the target is the unsmoothed, unshrunk reference of
// the boxes, centred on them: a box of height h gives a window of side 2*h
// with marginWide 1. The x and y gains differ, so that every step shows which
// gain each axis took.
DcmControlArgs plainArgs() {
    DcmControlArgs a = kDefaultDcmControlArgs;
    a.yGain = 0.05f;
    a.noSmoothing = 1;
    a.noAlphaShrink = 1;
    a.useVertical = 0;
    a.verticalPos = 0.5f;
    a.marginWide = 1.0f;
    a.maxZoom = 10.0f;
    return a;
}

class ControllerTest : public ::testing::Test {
  protected:
    void SetUp() override { ManualClock::set(0.0); }
    std::unique_ptr<Controller> make(const DcmControlArgs& a) {
        auto c = std::make_unique<Controller>();
        c->set_args(&a);
        return c;
    }
};

TEST(KLFScalar, GainRisesFromFirstUpdateTowardSteadyState) {
    KLFScalar f(0.0f);
    EXPECT_FLOAT_EQ(f.variance, 0.01f);
    EXPECT_FLOAT_EQ(f.processNoise, 10.0f);
    // Measuring 1 from an estimate of 0 moves the estimate by the gain.
    f.update(1.0f, 5.0f);
    EXPECT_NEAR(f.estimate, 0.1668f, 1e-4f);
    float last = 0.1668f;
    for (int i = 0; i < 40; ++i) {
        const float before = f.estimate;
        f.update(before + 1.0f, 5.0f);
        const float k = f.estimate - before;
        EXPECT_GE(k, last - 1e-6f) << "update " << i;
        last = k;
    }
    EXPECT_NEAR(last, 0.358f, 1e-3f);
}

TEST(SeqGainAdapter, GainOneUntilWindowFullThenFactorTimesLargest) {
    SeqGainAdapter g(15, 3.0f);
    for (int i = 1; i <= 14; ++i) {
        g.update(0.02f * static_cast<float>(i));
        EXPECT_FLOAT_EQ(g.gain, 1.0f) << "update " << i;
    }
    g.update(0.30f);  // 15th: 3 * 0.30
    EXPECT_NEAR(g.gain, 0.9f, 1e-6f);
    EXPECT_EQ(g.samples.size(), 15u);
    for (int i = 0; i < 15; ++i) g.update(0.1f);  // the large errors leave the window
    EXPECT_NEAR(g.gain, 0.3f, 1e-6f);
    g.update(0.5f);  // product above 1 is capped
    EXPECT_FLOAT_EQ(g.gain, 1.0f);
    g.windowSize = 3;  // a smaller window drops the excess at the next update
    g.update(0.01f);
    EXPECT_EQ(g.samples.size(), 3u);
    EXPECT_FLOAT_EQ(g.gain, 1.0f);  // 0.5 is still among the last three
}

TEST_F(ControllerTest, DefaultsApplyBeforeAnySet) {
    Controller c;
    const DcmControlArgs a = c.settings();
    EXPECT_EQ(std::memcmp(&a, &kDefaultDcmControlArgs, sizeof(a)), 0);
    EXPECT_FLOAT_EQ(a.maxZoom, 4.0f);
    EXPECT_EQ(a.cornerMode, 1);
    EXPECT_EQ(a.gainWindow, 15);
    EXPECT_EQ(c.gainAdapterX().windowSize, 15);
    EXPECT_FLOAT_EQ(c.gainAdapterY().factor, 3.0f);
    const Box w = {c.window().x1, c.window().y1, c.window().x2, c.window().y2};
    EXPECT_FLOAT_EQ(w.x1, 0.0f);
    EXPECT_FLOAT_EQ(w.y2, 1.0f);
}

TEST_F(ControllerTest, NoTargetAgainstFullFrameIsSettled) {
    Controller c;
    const DcmControlResult out = step(c, report({}), false, {0, 0, 1, 1});
    EXPECT_EQ(out.moving, 0);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(out.errors[i], 0.0f);
    const float full[4] = {0, 0, 1, 1};
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(out.roi[i], full[i]);
        EXPECT_FLOAT_EQ(out.target[i], full[i]);
    }
}

TEST_F(ControllerTest, ImmediateStartOnSingleBox) {
    DcmControlArgs a = kDefaultDcmControlArgs;
    a.noSmoothing = 1;
    a.noAlphaShrink = 1;
    a.useVertical = 0;
    auto c = make(a);
    const DcmControlResult out =
        step(*c, report({{0.4f, 0.256f, 0.6f, 0.456f}}), false, {0, 0, 1, 1});
    // Reference {0.8, 0.5, 0.5}: the target square (0.1, 0.1, 0.9, 0.9).
    const float target[4] = {0.1f, 0.1f, 0.9f, 0.9f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(out.target[i], target[i], 1e-6f);
    EXPECT_NEAR(out.errors[0], 0.2f, 1e-6f);
    EXPECT_NEAR(out.errors[1], 0.0f, 1e-6f);
    EXPECT_NEAR(out.errors[2], 0.0f, 1e-6f);
    EXPECT_EQ(out.moving, 1);
    // The ease-in gain is 0 at the start of a movement: the window stays.
    const float full[4] = {0, 0, 1, 1};
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out.roi[i], full[i]);
}

TEST_F(ControllerTest, SmoothingStartsFromFirstReferenceAndThenLags) {
    auto c = make(kDefaultDcmControlArgs);
    const DcmControlResult first = step(*c, report({}), false, {0, 0, 1, 1});
    EXPECT_FLOAT_EQ(first.target[0], 0.0f);
    // The reference jumps to a small face; the filters move 0.1668 of the way.
    const Box face = {0.45f, 0.45f, 0.55f, 0.55f};
    const std::vector<float> ref =
        computeContextRoiRef({BoundBox<float>(face.x1, face.y1, face.x2, face.y2)},
                             {2.0f, 1.2f, 0.25f, true, 0.32f}, false);
    const float refX1 = ref[1] - ref[0] / 2;
    const DcmControlResult second = step(*c, report({face}), false, {0, 0, 1, 1});
    EXPECT_NEAR(second.target[0], 0.1668f * refX1, 1e-4f);
    // After a reset the filters start again from the step's own reference.
    c->reset();
    const DcmControlResult third = step(*c, report({face}), false, {0, 0, 1, 1});
    EXPECT_NEAR(third.target[0], refX1, 1e-6f);
    EXPECT_NEAR(third.target[2] - third.target[0], ref[0], 1e-6f);
}

TEST_F(ControllerTest, EaseInGain) {
    // With xGain 1 a corner that is not clamped moves by g times its way.
    struct Case {
        float easeRate;
        double elapsed;
        float g;
    };
    const Case cases[] = {
        {3.0f, 0.0, 0.0f},    {3.0f, 1.0, 0.9051f}, {3.0f, 2.0, 0.99505f},
        {1.0f, 1.0, 0.4621f}, {0.0f, 0.0, 1.0f},    {-1.0f, 0.0, 1.0f},
    };
    for (const auto& k : cases) {
        ManualClock::set(0.0);
        DcmControlArgs a = plainArgs();
        a.xGain = 1.0f;
        a.yGain = 1.0f;
        a.easeRate = k.easeRate;
        auto c = make(a);
        // Target square (0.7, 0.4, 0.9, 0.6); the window is 0.1 to its left.
        const SiventoDcmResult r = report({{0.75f, 0.45f, 0.85f, 0.55f}});
        const Box w = {0.6f, 0.4f, 0.8f, 0.6f};
        step(*c, r, false, w);  // starts the movement at t = 0
        ManualClock::set(k.elapsed);
        const DcmControlResult out = step(*c, r, false, w);
        EXPECT_NEAR((out.roi[0] - w.x1) / 0.1f, k.g, 1e-3f) << "rate " << k.easeRate;
        EXPECT_NEAR((out.roi[2] - w.x2) / 0.1f, k.g, 1e-3f) << "rate " << k.easeRate;
        EXPECT_FLOAT_EQ(out.roi[1], w.y1);
    }
}

TEST_F(ControllerTest, CornerStepsClampedToMaxCornerStep) {
    struct Case {
        const char* what;
        Box window;
        Box expected;
    };
    // Target square (0.7, 0.4, 0.9, 0.6); xGain 0.09, yGain 0.05; g = 1.
    const Case cases[] = {
        {"0.6 to the left counts as 0.25",
         {0.1f, 0.4f, 0.3f, 0.6f},
         {0.1f + 0.0225f, 0.4f, 0.3f + 0.0225f, 0.6f}},
        {"diagonal (0.6, 0.8) scaled to (0.15, 0.2)",
         {0.1f, -0.4f, 0.3f, -0.2f},
         {0.1f + 0.0135f, -0.4f + 0.01f, 0.3f + 0.0135f, -0.2f + 0.01f}},
        {"short way unclamped",
         {0.6f, 0.4f, 0.8f, 0.6f},
         {0.6f + 0.009f, 0.4f, 0.8f + 0.009f, 0.6f}},
    };
    for (const auto& k : cases) {
        DcmControlArgs a = plainArgs();
        a.easeRate = 0.0f;
        auto c = make(a);
        const DcmControlResult out =
            step(*c, report({{0.75f, 0.45f, 0.85f, 0.55f}}), false, k.window);
        ASSERT_EQ(out.moving, 1) << k.what;
        EXPECT_NEAR(out.roi[0], k.expected.x1, 1e-6f) << k.what;
        EXPECT_NEAR(out.roi[1], k.expected.y1, 1e-6f) << k.what;
        EXPECT_NEAR(out.roi[2], k.expected.x2, 1e-6f) << k.what;
        EXPECT_NEAR(out.roi[3], k.expected.y2, 1e-6f) << k.what;
    }
}

TEST_F(ControllerTest, GainAdaptersScaleProportionalCornerSteps) {
    struct Case {
        const char* what;
        Box target;  // a face box: the target is the square of side 2 * its height
        Box window;
        float gainX, gainY;
        Box expected;
    };
    // Each adapter keeps one error (gainFactor 1): its gain is the centre
    // error over G = sqrt(S * s), S the window's side and s the target's.
    const float g = std::sqrt(0.3f * 0.2f);
    const Case cases[] = {
        // x error 0.1 / 0.2: gain 0.5; y error 0: gain 0.
        {"equal sides, x only",
         {0.75f, 0.45f, 0.85f, 0.55f},
         {0.6f, 0.4f, 0.8f, 0.6f},
         0.5f,
         0.0f,
         {0.6f + 0.09f * 0.1f * 0.5f, 0.4f, 0.8f + 0.09f * 0.1f * 0.5f, 0.6f}},
        // Target square (0.7, 0.45, 0.9, 0.65) against a window of side 0.3:
        // errors 0.1 / G and 0.05 / G; corner ways (0.15, 0.1) and (0.05, 0).
        {"unequal sides, diagonal",
         {0.75f, 0.5f, 0.85f, 0.6f},
         {0.55f, 0.35f, 0.85f, 0.65f},
         0.1f / g,
         0.05f / g,
         {0.55f + 0.09f * 0.15f * (0.1f / g), 0.35f + 0.05f * 0.1f * (0.05f / g),
          0.85f + 0.09f * 0.05f * (0.1f / g), 0.65f}},
    };
    for (const auto& k : cases) {
        DcmControlArgs a = plainArgs();
        a.easeRate = 0.0f;
        a.useGainAdapters = 1;
        a.gainWindow = 1;
        a.gainFactor = 1.0f;
        auto c = make(a);
        const DcmControlResult out = step(*c, report({k.target}), false, k.window);
        ASSERT_EQ(out.moving, 1) << k.what;
        EXPECT_NEAR(c->gainAdapterX().gain, k.gainX, 1e-5f) << k.what;
        EXPECT_NEAR(c->gainAdapterY().gain, k.gainY, 1e-5f) << k.what;
        EXPECT_NEAR(out.roi[0], k.expected.x1, 1e-6f) << k.what;
        EXPECT_NEAR(out.roi[1], k.expected.y1, 1e-6f) << k.what;
        EXPECT_NEAR(out.roi[2], k.expected.x2, 1e-6f) << k.what;
        EXPECT_NEAR(out.roi[3], k.expected.y2, 1e-6f) << k.what;
    }
}

TEST_F(ControllerTest, ConstantSpeedCornerSteps) {
    struct Case {
        const char* what;
        Box window;
        float step1x, step2x;
    };
    // Target square (0.7, 0.4, 0.9, 0.6); cornerSpeed 0.02; g = 1.
    const Case cases[] = {
        {"ways 0.1 and 0.05: weights 0.894 and 0.447",
         {0.6f, 0.4f, 0.85f, 0.6f},
         0.02f * 0.894427f,
         0.02f * 0.447214f},
        {"ways 0.05 and 0.1: weights swap",
         {0.65f, 0.4f, 0.8f, 0.6f},
         0.02f * 0.447214f,
         0.02f * 0.894427f},
        {"equal ways: both 0.707", {0.5f, 0.4f, 0.7f, 0.6f}, 0.02f * 0.707107f, 0.02f * 0.707107f},
        {"ways shorter than their steps stay put", {0.69f, 0.4f, 0.895f, 0.6f}, 0.0f, 0.0f},
    };
    for (const auto& k : cases) {
        DcmControlArgs a = plainArgs();
        a.easeRate = 0.0f;
        a.uniformCornerSpeed = 1;
        auto c = make(a);
        const SiventoDcmResult r = report({{0.75f, 0.45f, 0.85f, 0.55f}});
        step(*c, r, false, {0.0f, 0.0f, 0.3f, 0.3f});  // far away: starts the movement
        const DcmControlResult out = step(*c, r, false, k.window);
        ASSERT_EQ(out.moving, 1) << k.what;
        EXPECT_NEAR(out.roi[0] - k.window.x1, k.step1x, 1e-6f) << k.what;
        EXPECT_NEAR(out.roi[2] - k.window.x2, k.step2x, 1e-6f) << k.what;
        EXPECT_NEAR(out.roi[1], k.window.y1, 1e-6f) << k.what;
        EXPECT_NEAR(out.roi[3], k.window.y2, 1e-6f) << k.what;
    }
}

TEST_F(ControllerTest, CentreModeStepsCentreAndSide) {
    struct Case {
        const char* what;
        Box target;  // a face box; marginWide 1 gives a square of side 2 * its height
        float zoomOutStop;
        Box window;
        Box expected;
    };
    const float cx = 0.5f + 0.09f * 0.3f;
    const Case cases[] = {
        // Centre 0.5 + 0.09 * 0.3 toward 0.8; side 0.6 - 0.01 toward 0.2.
        {"smaller target: shrink and move",
         {0.75f, 0.45f, 0.85f, 0.55f},
         0.02f,
         {0.2f, 0.2f, 0.8f, 0.8f},
         {cx - 0.295f, 0.5f - 0.295f, cx + 0.295f, 0.5f + 0.295f}},
        // Toward (0.8, 0.3): x moves 0.09 * 0.3 and y 0.05 * -0.2.
        {"diagonal: each axis with its own gain",
         {0.75f, 0.25f, 0.85f, 0.35f},
         0.02f,
         {0.2f, 0.2f, 0.8f, 0.8f},
         {cx - 0.295f, 0.49f - 0.295f, cx + 0.295f, 0.49f + 0.295f}},
        // Sides equal (0.5): the window still shrinks by one step; the centre
        // moves 0.09 * 0.375 toward 0.625.
        {"equal side shrinks",
         {0.5f, 0.375f, 0.75f, 0.625f},  // square (0.375, 0.25, 0.875, 0.75), exact in float
         0.02f,
         {0.0f, 0.25f, 0.5f, 0.75f},
         {0.28375f - 0.245f, 0.255f, 0.28375f + 0.245f, 0.745f}},
        // Whole-frame target, window 0.995 held moving: the side steps to
        // 1.005 and the window sits at the top-left, past the frame by less
        // than one step.
        {"near full size grows past the frame",
         {0.25f, 0.25f, 0.75f, 0.75f},
         0.001f,
         {0.0f, 0.0f, 0.995f, 0.995f},
         {0.0f, 0.0f, 1.005f, 1.005f}},
    };
    for (const auto& k : cases) {
        DcmControlArgs a = plainArgs();
        a.cornerMode = 0;
        a.easeRate = 0.0f;
        a.zoomOutStop = k.zoomOutStop;
        auto c = make(a);
        const SiventoDcmResult r = report({k.target});
        step(*c, r, false, {0.0f, 0.0f, 0.2f, 0.2f});  // far away: starts the movement
        const DcmControlResult out = step(*c, r, false, k.window);
        ASSERT_EQ(out.moving, 1) << k.what;
        EXPECT_NEAR(out.roi[0], k.expected.x1, 1e-6f) << k.what;
        EXPECT_NEAR(out.roi[1], k.expected.y1, 1e-6f) << k.what;
        EXPECT_NEAR(out.roi[2], k.expected.x2, 1e-6f) << k.what;
        EXPECT_NEAR(out.roi[3], k.expected.y2, 1e-6f) << k.what;
    }
}

TEST_F(ControllerTest, StartAndStopHysteresis) {
    DcmControlArgs a = plainArgs();
    a.easeRate = 3.0f;  // g stays 0 at t = 0: the window never moves here
    auto c = make(a);
    const SiventoDcmResult r = report({{0.45f, 0.45f, 0.55f, 0.55f}});  // square (0.4..0.6)
    struct Case {
        const char* what;
        Box window;
        uint8_t moving;
    };
    // dx = 0.08 / 0.2 = 0.4 starts; 0.01 / 0.2 = 0.05 holds; 0.002 / 0.2 settles.
    const Case seq[] = {
        {"between thresholds from idle: nothing starts", {0.41f, 0.4f, 0.61f, 0.6f}, 0},
        {"x error above start", {0.48f, 0.4f, 0.68f, 0.6f}, 1},
        {"between thresholds while moving: keeps moving", {0.41f, 0.4f, 0.61f, 0.6f}, 1},
        {"scale error between thresholds keeps moving", {0.395f, 0.395f, 0.605f, 0.605f}, 1},
        {"all below stop: settles", {0.402f, 0.4f, 0.602f, 0.6f}, 0},
        // ds = dx = dy = 0.12: every axis between its thresholds, total 0.208.
        {"total above start though no axis starts", {0.41365f, 0.41365f, 0.64095f, 0.64095f}, 1},
    };
    for (const auto& k : seq) {
        const DcmControlResult out = step(*c, r, false, k.window);
        EXPECT_EQ(out.moving, k.moving) << k.what;
    }
}

TEST_F(ControllerTest, ErrorsBeforeStepAndRoiAfterStep) {
    DcmControlArgs a = plainArgs();
    a.easeRate = 0.0f;
    auto c = make(a);
    const Box w = {0.6f, 0.4f, 0.8f, 0.6f};
    const DcmControlResult out = step(*c, report({{0.75f, 0.45f, 0.85f, 0.55f}}), false, w);
    EXPECT_NEAR(out.errors[1], 0.5f, 1e-5f);  // 0.1 / 0.2 against currentRoi
    EXPECT_GT(out.roi[0], w.x1);
}

TEST_F(ControllerTest, UnusableCurrentWindowCountsAsFullFrame) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Box windows[] = {
        {0.3f, 0.3f, 0.3f, 0.6f},  // zero width
        {0.3f, 0.3f, 0.6f, 0.3f},  // zero height
        {0.6f, 0.3f, 0.3f, 0.6f},  // negative area
        {nan, 0.0f, 1.0f, 1.0f},  {0.0f, 0.0f, inf, 1.0f}, {0.0f, -inf, 1.0f, 1.0f},
    };
    for (const Box& w : windows) {
        for (bool delayed : {false, true}) {
            Controller c;
            const DcmControlResult out = step(c, report({}), delayed, w);
            EXPECT_EQ(out.moving, 0);
            for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(out.errors[i], 0.0f);
            const float full[4] = {0, 0, 1, 1};
            for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out.roi[i], full[i]);
        }
    }
    // Against a real target the step is measured from the full frame too.
    DcmControlArgs a = plainArgs();
    a.easeRate = 0.0f;
    auto c = make(a);
    const DcmControlResult out =
        step(*c, report({{0.75f, 0.45f, 0.85f, 0.55f}}), false, {0.5f, 0.5f, 0.5f, 0.5f});
    EXPECT_NEAR(out.errors[0], 0.8f, 1e-6f);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isfinite(out.roi[i]));
}

TEST_F(ControllerTest, CountReadAsAtMostTwenty) {
    std::vector<Box> many;
    for (int i = 0; i < 20; ++i) {
        const float x = 0.2f + 0.02f * static_cast<float>(i);
        many.push_back({x, 0.4f, x + 0.05f, 0.45f});
    }
    SiventoDcmResult r = report(many);
    Controller ref;
    const DcmControlResult expected = step(ref, r, false, {0, 0, 1, 1});
    r.count = 1000;  // beyond the record: only its 20 entries are read
    Controller c;
    const DcmControlResult got = step(c, r, false, {0, 0, 1, 1});
    EXPECT_EQ(std::memcmp(got.target, expected.target, sizeof(got.target)), 0);
    EXPECT_EQ(std::memcmp(got.errors, expected.errors, sizeof(got.errors)), 0);
    // A negative count gives no targets.
    r.count = -3;
    Controller n;
    const DcmControlResult none = step(n, r, false, {0, 0, 1, 1});
    EXPECT_FLOAT_EQ(none.target[0], 0.0f);
    EXPECT_FLOAT_EQ(none.target[2], 1.0f);
}

TEST_F(ControllerTest, SetArgsKeepsSamplesAndClampsWindow) {
    Controller c;
    for (int i = 0; i < 14; ++i) {
        step(c, report({}), false, {0, 0, 1, 1});
        EXPECT_FLOAT_EQ(c.gainAdapterX().gain, 1.0f);
    }
    EXPECT_EQ(c.gainAdapterX().samples.size(), 14u);
    DcmControlArgs a = kDefaultDcmControlArgs;
    a.gainWindow = 0;  // below the adapters' design: taken as 1
    a.gainFactor = 2.0f;
    c.set_args(&a);
    EXPECT_EQ(c.gainAdapterX().windowSize, 1);
    EXPECT_EQ(c.gainAdapterY().windowSize, 1);
    EXPECT_FLOAT_EQ(c.gainAdapterY().factor, 2.0f);
    EXPECT_EQ(c.gainAdapterX().samples.size(), 14u);
    step(c, report({}), false, {0, 0, 1, 1});
    EXPECT_EQ(c.gainAdapterX().samples.size(), 1u);
    EXPECT_FLOAT_EQ(c.gainAdapterX().gain, 0.0f);  // 2 * error 0
    a.gainWindow = -5;
    c.set_args(&a);
    EXPECT_EQ(c.gainAdapterX().windowSize, 1);
    // The adapters' samples go on reset; their window and factor stay.
    c.reset();
    EXPECT_TRUE(c.gainAdapterX().samples.empty());
    EXPECT_EQ(c.gainAdapterX().windowSize, 1);
    const DcmControlArgs kept = c.settings();
    EXPECT_EQ(std::memcmp(&kept, &a, sizeof(a)), 0);
}

TEST_F(ControllerTest, ResetStopsMovementAndStoresFullWindow) {
    DcmControlArgs a = plainArgs();
    auto c = make(a);
    step(*c, report({{0.75f, 0.45f, 0.85f, 0.55f}}), false, {0.1f, 0.1f, 0.3f, 0.3f});
    ASSERT_TRUE(c->isMoving());
    c->reset();
    EXPECT_FALSE(c->isMoving());
    EXPECT_FALSE(c->isPending());
    EXPECT_FLOAT_EQ(c->window().x1, 0.0f);
    EXPECT_FLOAT_EQ(c->window().x2, 1.0f);
    EXPECT_FLOAT_EQ(c->window().y2, 1.0f);
}

// Delayed start: one kind of step per entry, 1/30 s apart.
enum class Kind { Start, Settled, TargetMoving, Hold };

struct Phase {
    Kind kind;
    int steps;
};

struct DelayedCase {
    const char* what;
    std::vector<Phase> phases;
    bool moves;
};

TEST_F(ControllerTest, DelayedStartNeedsUninterruptedCondition) {
    // 27 steps: 0.9 s after the first start step. 31 steps: 1.0 s is passed.
    const DelayedCase cases[] = {
        {"0.9 s then one settled step",
         {{Kind::Start, 28}, {Kind::Settled, 1}, {Kind::Start, 28}},
         false},
        {"0.9 s then one moving target",
         {{Kind::Start, 28}, {Kind::TargetMoving, 1}, {Kind::Start, 28}},
         false},
        {"held over by hold steps", {{Kind::Start, 20}, {Kind::Hold, 12}}, false},
        {"held over by hold steps, then start again",
         {{Kind::Start, 20}, {Kind::Hold, 10}, {Kind::Start, 2}},
         true},
        {"just under one second", {{Kind::Start, 30}}, false},
        {"past one second", {{Kind::Start, 32}}, true},
    };
    // Reference: the whole frame (no target), or a centred target square of
    // side 0.6 for the moving-target step.
    const Box startWindow = {0.25f, 0.25f, 0.75f, 0.75f};             // ds = 1
    const Box holdWindow = {0.02381f, 0.02381f, 0.97619f, 0.97619f};  // ds ~ 0.05
    const Box fullWindow = {0.0f, 0.0f, 1.0f, 1.0f};
    for (const auto& k : cases) {
        ManualClock::set(0.0);
        Controller c;
        bool moved = false;
        double t = 0.0;
        for (const Phase& p : k.phases) {
            for (int i = 0; i < p.steps; ++i) {
                ManualClock::set(t);
                t += 1.0 / 30.0;
                DcmControlResult out;
                switch (p.kind) {
                    case Kind::Start:
                        out = step(c, report({}), true, startWindow);
                        break;
                    case Kind::Settled:
                        out = step(c, report({}), true, fullWindow);
                        break;
                    case Kind::Hold:
                        out = step(c, report({}), true, holdWindow);
                        break;
                    case Kind::TargetMoving:
                        out = step(c, report({{0.4f, 0.4f, 0.6f, 0.6f}}, true), true, startWindow);
                        break;
                }
                if (out.moving) moved = true;
                if (!out.moving && p.kind == Kind::Start) {
                    EXPECT_TRUE(c.isPending()) << k.what;
                }
            }
        }
        EXPECT_EQ(moved, k.moves) << k.what;
    }
}

TEST_F(ControllerTest, DelayedModeWhileMovingClearsPending) {
    Controller c;
    const Box w = {0.25f, 0.25f, 0.75f, 0.75f};
    double t = 0.0;
    int i = 0;
    for (; i < 40 && !c.isMoving(); ++i, t += 1.0 / 30.0) {
        ManualClock::set(t);
        step(c, report({}), true, w);
    }
    ASSERT_TRUE(c.isMoving());
    EXPECT_TRUE(c.isPending());  // still set by the step that started the movement
    ManualClock::set(t);
    step(c, report({}), true, w);
    EXPECT_TRUE(c.isMoving());
    EXPECT_FALSE(c.isPending());
    // The movement ends at the first settled step, also in delayed mode.
    const DcmControlResult out = step(c, report({}), true, {0, 0, 1, 1});
    EXPECT_EQ(out.moving, 0);
    EXPECT_FALSE(c.isPending());
}

TEST_F(ControllerTest, ModeChangeKeepsFlags) {
    Controller c;
    const Box w = {0.25f, 0.25f, 0.75f, 0.75f};
    step(c, report({}), true, w);
    EXPECT_TRUE(c.isPending());
    // Immediate mode neither reads nor clears the pending flag.
    DcmControlResult out = step(c, report({}), false, w);
    EXPECT_EQ(out.moving, 1);
    EXPECT_TRUE(c.isPending());
    out = step(c, report({}), false, {0, 0, 1, 1});
    EXPECT_EQ(out.moving, 0);
    EXPECT_TRUE(c.isPending());
}

}  // namespace
