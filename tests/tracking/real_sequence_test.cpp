// Tracking of the sample photo's face through the update entry points, on
// the shipped configuration and face detector.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "DcmAlgo.h"
#include "TargetTraceArgs.h"
#include "TargetTraceManager.h"
#include "sequence_frames.h"
#include "sivento.h"

using namespace tracking_test;

namespace {

// Where the face detector puts the photo's face, in photo pixels: measured
// by running it on eight different crops of the photo (the boxes agreed to
// within 4 px); from the hairline to the chin, cheek to cheek.
const BoundBox<float> kPhotoFace(175.f, 76.f, 277.f, 177.f);

// A window of the photo without a face (the helmet and the suit).
const Window kNoFace{300.f, 300.f, 200.f};

using UpdateEntry = std::function<void(ImageInput, SiventoDcmResult*)>;

class RealSequence : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        talvo_sivento_lib_init(SIVENTO_SOURCE_DIR "/config");
        setTraceArgs(kDefaultTargetTraceArg);
        dcm_reset();
        photo_ = cv::imread(photoPath(), cv::IMREAD_COLOR);
        ASSERT_FALSE(photo_.empty()) << photoPath();
        int h = 0, w = 0;
        talvo_sivento_dcm_input_image_dim_required(&h, &w);
        ASSERT_EQ(h, w);
        size_ = h;
    }
    void TearDown() override { dcm_reset(); }

    // One call of the entry point under test on `window`.
    SiventoDcmResult update(Nv12Frame& frame, const Window& window) {
        frame.show(photo_, window);
        SiventoDcmResult r;
        std::memset(&r, 0x5A, sizeof(r));
        if (GetParam()) {
            talvo_sivento_dcm_s_update(frame.record(), &r);
        } else {
            talvo_sivento_dcm_update(frame.record(), &r);
        }
        for (unsigned char b : r.reserved) EXPECT_EQ(b, 0);
        return r;
    }

    cv::Mat photo_;
    int size_ = 0;
};

// The crop window slides right and down and zooms in over 100 calls, then
// shows no face. The face is reported from call 60 with one id and a box on
// the face, keeps its last box for 29 calls after it left, and is gone at
// the 30th.
TEST_P(RealSequence, FaceIsReportedFromCall60AndDroppedThirtyCallsAfterItLeft) {
    Nv12Frame frame(size_);
    const int faceCalls = 100;
    uint32_t id = 0;
    BoundBox<float> lastBox;
    for (int call = 1; call <= faceCalls; ++call) {
        const float t = static_cast<float>(call - 1) / (faceCalls - 1);
        const Window w{60.f + 70.f * t, 40.f * t, 300.f - 80.f * t};
        const SiventoDcmResult r = update(frame, w);
        if (call < 60) {
            EXPECT_EQ(r.count, 0) << "call " << call;
            continue;
        }
        ASSERT_EQ(r.count, 1) << "call " << call;
        const DcmTarget& target = r.targets[0];
        if (call == 60) id = target.id;
        EXPECT_EQ(target.id, id) << "call " << call;
        lastBox = BoundBox<float>(target.box[0], target.box[1], target.box[2], target.box[3]);
        EXPECT_GE(iou(lastBox, inWindow(kPhotoFace, w)), 0.5f) << "call " << call;
        EXPECT_GT(target.scale, 0.2f);
        EXPECT_GE(target.areaVariation, 0.f);
    }
    for (int after = 1; after <= 32; ++after) {
        const SiventoDcmResult r = update(frame, kNoFace);
        if (after < 30) {
            ASSERT_EQ(r.count, 1) << "call " << after << " after the face left";
            EXPECT_EQ(r.targets[0].id, id);
            EXPECT_EQ(std::memcmp(r.targets[0].box, &lastBox, sizeof(lastBox)), 0);
        } else {
            EXPECT_EQ(r.count, 0) << "call " << after << " after the face left";
        }
    }
}

// Short windows so that a track is reported after 10 calls: the face is
// still for 10 calls and reported not moving, then the crop window pans 10
// photo pixels per call (0.033 of the frame) and the face is reported moving
// once its newest 10 centres lie further apart than 0.7 of its scale.
TEST_P(RealSequence, FaceThatPansFastIsReportedMoving) {
    TargetTraceArg a = kDefaultTargetTraceArg;
    a.minHistoryFrames = 10;
    a.scaleWindow = 10;
    a.motionWindow = 10;
    a.centerWindow = 10;
    a.confirmFrames = 5;
    setTraceArgs(a);
    Nv12Frame frame(size_);
    SiventoDcmResult r{};
    for (int call = 1; call <= 10; ++call) r = update(frame, {110.f, 0.f, 300.f});
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.targets[0].moving, 0);
    for (int call = 1; call <= 9; ++call) {
        r = update(frame, {110.f - 10.f * static_cast<float>(call), 0.f, 300.f});
        ASSERT_EQ(r.count, 1) << "pan call " << call;
    }
    // Centres about 0.3 apart at a scale of about 0.34: a motion ratio near 0.9.
    EXPECT_EQ(r.targets[0].moving, 1);
}

// The detector's boxes go through the settings' smallest area: the photo's
// face (about 0.34 x 0.34 of the frame, area 0.12) is dropped under a
// smallest area of 0.2 and tracked under 0.05.
TEST_P(RealSequence, BoxesBelowTheSmallestAreaAreNotTracked) {
    Nv12Frame frame(size_);
    TargetTraceArg a = kDefaultTargetTraceArg;
    for (const auto& [minBoxArea, tracks] : {std::pair<float, size_t>{0.2f, 0}, {0.05f, 1}}) {
        a.minBoxArea = minBoxArea;
        setTraceArgs(a);
        dcm_reset();
        update(frame, {110.f, 0.f, 300.f});
        EXPECT_EQ(singleton_TargetTraceManager()->getTraces(false).size(), tracks)
            << "smallest area " << minBoxArea;
    }
}

INSTANTIATE_TEST_SUITE_P(UpdateEntryPoints, RealSequence, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "SingleTrack" : "AllTracks");
                         });

}  // namespace
