// The view-window control entry points of the C interface, on the library's
// process-wide controller.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "DcmController.h"
#include "TargetTraceArgs.h"
#include "sivento.h"

namespace {

SiventoDcmResult oneFace(float x1, float y1, float x2, float y2, bool moving = false) {
    SiventoDcmResult r;
    std::memset(&r, 0, sizeof(r));
    r.count = 1;
    r.targets[0].id = 7;
    r.targets[0].box[0] = x1;
    r.targets[0].box[1] = y1;
    r.targets[0].box[2] = x2;
    r.targets[0].box[3] = y2;
    r.targets[0].moving = moving ? 1 : 0;
    return r;
}

DcmControlResult withWindow(float x1, float y1, float x2, float y2) {
    DcmControlResult out;
    std::memset(&out, 0, sizeof(out));
    out.currentRoi[0] = x1;
    out.currentRoi[1] = y1;
    out.currentRoi[2] = x2;
    out.currentRoi[3] = y2;
    return out;
}

void setStartDelay(float seconds) {
    TraceArgsInput t;
    std::memcpy(&t, &kDefaultTargetTraceArg, sizeof(t));
    t.startDelaySec = seconds;
    talvo_sivento_dcm_set_trace_args(&t);
}

class ControlEntryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        talvo_sivento_dcm_set_control_args(&kDefaultDcmControlArgs);
        talvo_sivento_dcm_reset();
    }
    void TearDown() override {
        setStartDelay(kDefaultTargetTraceArg.startDelaySec);
        talvo_sivento_dcm_set_control_args(&kDefaultDcmControlArgs);
        talvo_sivento_dcm_reset();
    }
};

TEST_F(ControlEntryTest, ImmediateStepStartsOnSingleBox) {
    DcmControlArgs a = kDefaultDcmControlArgs;
    a.noSmoothing = 1;
    a.noAlphaShrink = 1;
    a.useVertical = 0;
    talvo_sivento_dcm_set_control_args(&a);
    const SiventoDcmResult r = oneFace(0.4f, 0.256f, 0.6f, 0.456f);
    DcmControlResult out = withWindow(0, 0, 1, 1);
    std::memset(reinterpret_cast<uint8_t*>(&out) + 61, 0xAB, 3);
    talvo_sivento_dcm_s_control(&r, &out);
    EXPECT_EQ(out.moving, 1);
    EXPECT_NEAR(out.errors[0], 0.2f, 1e-5f);
    EXPECT_NEAR(out.target[0], 0.1f, 1e-5f);
    EXPECT_NEAR(out.target[3], 0.9f, 1e-5f);
    // The window barely moves in the step that starts the movement.
    EXPECT_NEAR(out.roi[0], 0.0f, 1e-2f);
    EXPECT_NEAR(out.roi[2], 1.0f, 1e-2f);
    // The padding after `moving` is not written.
    const uint8_t* pad = reinterpret_cast<const uint8_t*>(&out) + 61;
    EXPECT_EQ(pad[0], 0xAB);
    EXPECT_EQ(pad[2], 0xAB);
}

TEST_F(ControlEntryTest, DelayedStepTakesStartDelayFromTrackingSettings) {
    const SiventoDcmResult still = oneFace(0.45f, 0.45f, 0.55f, 0.55f);
    const SiventoDcmResult walking = oneFace(0.45f, 0.45f, 0.55f, 0.55f, true);

    // A delay far beyond this test: nothing starts.
    setStartDelay(1000.0f);
    for (int i = 0; i < 5; ++i) {
        DcmControlResult out = withWindow(0, 0, 1, 1);
        talvo_sivento_dcm_control(&still, &out);
        EXPECT_EQ(out.moving, 0);
    }
    // A negative delay has always passed: the first start step moves, unless
    // a target is moving.
    setStartDelay(-1.0f);
    DcmControlResult out = withWindow(0, 0, 1, 1);
    talvo_sivento_dcm_control(&walking, &out);
    EXPECT_EQ(out.moving, 0);
    out = withWindow(0, 0, 1, 1);
    talvo_sivento_dcm_control(&still, &out);
    EXPECT_EQ(out.moving, 1);
}

TEST_F(ControlEntryTest, ResetRestartsFiltersAndKeepsSettings) {
    DcmControlArgs a = kDefaultDcmControlArgs;
    a.marginWide = 1.5f;
    talvo_sivento_dcm_set_control_args(&a);
    SiventoDcmResult empty;
    std::memset(&empty, 0, sizeof(empty));
    DcmControlResult out = withWindow(0, 0, 1, 1);
    talvo_sivento_dcm_s_control(&empty, &out);  // the filters start at the whole frame
    const SiventoDcmResult face = oneFace(0.45f, 0.4f, 0.55f, 0.55f);
    out = withWindow(0, 0, 1, 1);
    talvo_sivento_dcm_s_control(&face, &out);
    const float lagged = out.target[0];
    talvo_sivento_dcm_reset();
    out = withWindow(0, 0, 1, 1);
    talvo_sivento_dcm_s_control(&face, &out);
    // The first step after the reset is unsmoothed: its own reference, made
    // with the settings set before the reset.
    const std::vector<float> ref = computeContextRoiRef(
        {BoundBox<float>(0.45f, 0.4f, 0.55f, 0.55f)}, {1.5f, 1.2f, 0.25f, true, 0.32f}, false);
    EXPECT_NEAR(out.target[0], ref[1] - ref[0] / 2, 1e-6f);
    EXPECT_NEAR(out.target[2] - out.target[0], ref[0], 1e-6f);
    EXPECT_GT(out.target[0], lagged + 0.1f);
}

using ControlEntryDeathTest = ControlEntryTest;

TEST_F(ControlEntryDeathTest, NullPointersEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SiventoDcmResult r;
    std::memset(&r, 0, sizeof(r));
    DcmControlResult out = withWindow(0, 0, 1, 1);
    EXPECT_DEATH(talvo_sivento_dcm_control(nullptr, &out),
                 "Check failed: result != nullptr view-window control needs a track report");
    EXPECT_DEATH(talvo_sivento_dcm_s_control(nullptr, &out),
                 "Check failed: result != nullptr view-window control needs a track report");
    EXPECT_DEATH(talvo_sivento_dcm_s_control(&r, nullptr),
                 "Check failed: out != nullptr view-window control needs a control record");
    EXPECT_DEATH(talvo_sivento_dcm_set_control_args(nullptr),
                 "Check failed: p != nullptr controller settings must be given");
}

// A target box with a NaN y reaches the reference framing's spread check:
// the step ends the process instead of leaving NaN in the filters.
TEST_F(ControlEntryDeathTest, NonFiniteTargetBoxEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SiventoDcmResult r =
        oneFace(0.45f, std::numeric_limits<float>::quiet_NaN(), 0.55f, 0.55f);
    DcmControlResult out = withWindow(0, 0, 1, 1);
    EXPECT_DEATH(talvo_sivento_dcm_s_control(&r, &out), "Check failed: standard >= 0 ");
    EXPECT_DEATH(talvo_sivento_dcm_control(&r, &out), "Check failed: standard >= 0 ");
}

// Two finite boxes whose centres overflow a float: the spread is +inf and
// passes as a number, but the reference centre comes out NaN. The step ends
// the process with the same check, instead of leaving the window frozen at the
// whole frame for every later step.
TEST_F(ControlEntryDeathTest, FiniteBoxesWhoseSumsOverflowEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SiventoDcmResult r = oneFace(2e38f, 0.4f, 2e38f, 0.5f);
    r.count = 2;
    r.targets[1] = r.targets[0];
    r.targets[1].box[0] = r.targets[1].box[2] = -2e38f;
    DcmControlResult out = withWindow(0, 0, 1, 1);
    EXPECT_DEATH(talvo_sivento_dcm_s_control(&r, &out), "Check failed: standard >= 0 ");
    EXPECT_DEATH(talvo_sivento_dcm_control(&r, &out), "Check failed: standard >= 0 ");
}

}  // namespace
