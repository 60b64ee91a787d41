// The detection road on the shipped configuration and networks: size
// queries, both detector entry points on the sample photo, the frame checks,
// the runners' size checks, the face-list copy, face brightness and two
// face-detector runners working at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Factories.h"
#include "NetworkFFD.h"
#include "NetworkFaceDetector.h"
#include "SiventoInf.h"
#include "frame_util.h"
#include "sivento.h"

using namespace detection_test;

namespace {

class Detection : public ::testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        talvo_sivento_lib_init(config_root().c_str());
    }
};

// A FaceRois whose entries hold a marker, to see which ones were written.
FaceRois marked_rois() {
    FaceRois r;
    r.number_faces = -7;
    for (auto& box : r.rois)
        for (float& v : box) v = -5.f;
    return r;
}

bool untouched_from(const FaceRois& r, int first) {
    for (int i = first; i < 30; ++i)
        for (float v : r.rois[i])
            if (v != -5.f) return false;
    return true;
}

// The photo cropped around the face and scaled to the face detector's
// 128 x 128 input (the face is ~44 px wide there).
Placed dcm_photo_frame() {
    const cv::Mat photo = load_photo();
    const cv::Rect crop(96, 0, 256, 256);
    cv::Rect2f face = photo_face_px();
    face.x -= crop.x;
    face.y -= crop.y;
    return place(photo(crop), face, 128, 128, cv::Rect(0, 0, 128, 128));
}

}  // namespace

// Sets the input blob shape that the network details hold for `network`
// until the guard goes: a network input of another size without another model.
class InputShapeGuard {
  public:
    InputShapeGuard(const std::string& network, std::vector<int32_t> shape)
        : _blob(singleton_NetworkDetail()->blob_get(1, true, network)), _saved(_blob->shape) {
        _blob->shape = std::move(shape);
    }
    ~InputShapeGuard() { _blob->shape = _saved; }
    void set(std::vector<int32_t> shape) { _blob->shape = std::move(shape); }

  private:
    std::shared_ptr<TALVO_MODEL_BLOB_INFO_S> _blob;
    std::vector<int32_t> _saved;
};

// The FFD size query reads the network details afresh on every call: the
// height is (9 x rows) / 16, truncated toward zero, the width the columns.
TEST_F(Detection, SizeQueriesAndVersion) {
    int h = 0, w = 0;
    talvo_sivento_ffd_input_image_dim_required(&h, &w);
    EXPECT_EQ(h, (9 * 256) / 16);
    EXPECT_EQ(w, 256);
    talvo_sivento_dcm_input_image_dim_required(&h, &w);
    EXPECT_EQ(h, 128);
    EXPECT_EQ(w, 128);
    EXPECT_EQ(talvo_sivento_api_version(), 0x01000040);

    struct Case {
        int rows, cols;
        int height, width;
    } cases[] = {{320, 320, 180, 320}, {640, 640, 360, 640}, {100, 100, 56, 100},
                 {64, 64, 36, 64},     {15, 15, 8, 15},      {-16, 256, -9, 256},
                 {-15, 256, -8, 256},  {100, 64, 56, 64}};
    InputShapeGuard shape("NetworkFFD", {1, 256, 256, 3});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.cols) + " columns");
        shape.set({1, c.rows, c.cols, 3});
        talvo_sivento_ffd_input_image_dim_required(&h, &w);
        EXPECT_EQ(h, c.height);
        EXPECT_EQ(w, c.width);
    }
}

// The photo letterboxed into a landscape frame of the queried size, and into
// the portrait frame (its transpose in size).
TEST_F(Detection, FfdFindsThePhotoFaceInBothOrientations) {
    int qh = 0, qw = 0;
    talvo_sivento_ffd_input_image_dim_required(&qh, &qw);
    ASSERT_EQ(qh, 144);
    const cv::Mat photo = load_photo();
    struct Case {
        const char* name;
        int w, h;
        cv::Rect dst;
    } cases[] = {
        {"landscape", qw, qh, cv::Rect((qw - qh) / 2, 0, qh, qh)},
        {"portrait", qh, qw, cv::Rect(0, (qw - qh) / 2, qh, qh)},
        {"landscape again", qw, qh, cv::Rect((qw - qh) / 2, 0, qh, qh)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Placed p = place(photo, photo_face_px(), c.w, c.h, c.dst);
        const Nv12Frame frame = make_frame(p.canvas);
        FaceRois rois = marked_rois();
        talvo_sivento_ffd_invoke(frame.record(), &rois);
        ASSERT_EQ(rois.number_faces, 1);
        EXPECT_GE(iou(roi_box(rois, 0), p.face), 0.5f)
            << roi_box(rois, 0).x1 << "," << roi_box(rois, 0).y1 << "," << roi_box(rois, 0).x2
            << "," << roi_box(rois, 0).y2;
        EXPECT_TRUE(untouched_from(rois, 1));
    }
}

// A frame wider than its content: the runner reads it with its stride.
TEST_F(Detection, FfdReadsAFrameWithRowPadding) {
    const cv::Mat photo = load_photo();
    const Placed p = place(photo, photo_face_px(), 256, 144, cv::Rect(56, 0, 144, 144));
    const Nv12Frame frame = make_frame(p.canvas, 320);
    FaceRois rois = marked_rois();
    talvo_sivento_ffd_invoke(frame.record(), &rois);
    ASSERT_EQ(rois.number_faces, 1);
    EXPECT_GE(iou(roi_box(rois, 0), p.face), 0.5f);
}

// The network input holds the frame in its top-left corner and the fill
// colour everywhere else, also after a change of orientation.
TEST_F(Detection, FfdInputHoldsTheFrameTopLeftAndTheFillElsewhere) {
    auto runner = produce_NetworkSpecific<NetworkFFD>(1, SIVENTO_CALLER_TAG());
    const Nv12Frame landscape = make_uniform_frame(256, 144, 30);
    const Nv12Frame portrait = make_uniform_frame(144, 256, 220);
    // After this frame the orientation is landscape, whatever ran before.
    runner->run_once(wrap_input_image(landscape.record()), true);
    ASSERT_EQ(runner->inners.size(), 1u);
    const ImageBase& input = *runner->inners[0]->pInputImage;
    ASSERT_EQ(input.width(), 256);
    ASSERT_EQ(input.height(), 256);
    ASSERT_EQ(input.stride(), 256);

    struct Step {
        const char* name;
        const Nv12Frame* frame;
        bool horizontal;
    } steps[] = {{"portrait after landscape", &portrait, false},
                 {"landscape after portrait", &landscape, true},
                 {"landscape again", &landscape, true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        runner->run_once(wrap_input_image(step.frame->record()), step.horizontal);
        EXPECT_EQ(runner->inners.size(), 1u);
        const uint8_t* y = input.virtualAddress();
        const uint8_t* uv = y + 256 * 256;
        const int fw = step.frame->width, fh = step.frame->height;
        const uint8_t level = step.frame->luma()[0];
        // The bottom-right corner lies outside both frame regions.
        const uint8_t fillY = y[256 * 256 - 1];
        const uint8_t fillU = uv[256 * 128 - 2], fillV = uv[256 * 128 - 1];
        ASSERT_NE(fillY, level);
        ASSERT_NE(fillU, 128);
        int wrongY = 0, wrongUV = 0;
        for (int r = 0; r < 256; ++r)
            for (int c = 0; c < 256; ++c)
                wrongY += y[r * 256 + c] != ((r < fh && c < fw) ? level : fillY);
        for (int r = 0; r < 128; ++r)
            for (int c = 0; c < 256; c += 2) {
                const bool inFrame = r < fh / 2 && c < fw;
                wrongUV += uv[r * 256 + c] != (inFrame ? 128 : fillU);
                wrongUV += uv[r * 256 + c + 1] != (inFrame ? 128 : fillV);
            }
        EXPECT_EQ(wrongY, 0);
        EXPECT_EQ(wrongUV, 0);
    }
}

TEST_F(Detection, DcmFindsThePhotoFace) {
    const Placed p = dcm_photo_frame();
    const Nv12Frame frame = make_frame(p.canvas);
    FaceRois rois = marked_rois();
    talvo_sivento_dcm_invoke(frame.record(), &rois);
    ASSERT_EQ(rois.number_faces, 1);
    EXPECT_GE(iou(roi_box(rois, 0), p.face), 0.5f)
        << roi_box(rois, 0).x1 << "," << roi_box(rois, 0).y1 << "," << roi_box(rois, 0).x2 << ","
        << roi_box(rois, 0).y2;
    EXPECT_TRUE(untouched_from(rois, 1));
}

TEST_F(Detection, UniformFramesGiveNoFaces) {
    for (int level : {0, 128, 255}) {
        SCOPED_TRACE(level);
        FaceRois rois = marked_rois();
        talvo_sivento_ffd_invoke(make_uniform_frame(256, 144, level).record(), &rois);
        EXPECT_EQ(rois.number_faces, 0);
        EXPECT_TRUE(untouched_from(rois, 0));
        rois = marked_rois();
        talvo_sivento_dcm_invoke(make_uniform_frame(128, 128, level).record(), &rois);
        EXPECT_EQ(rois.number_faces, 0);
        EXPECT_TRUE(untouched_from(rois, 0));
    }
}

// ---- the face-list copy ------------------------------------------------------

TEST(FaceListCopy, CopiesAtMostThirtyLabelTwoBoxesInOrder) {
    auto boxes = [](int n, float base) {
        std::vector<ScoredBBox<float>> v(n);
        for (int i = 0; i < n; ++i) {
            v[i].score = 0.9f;
            v[i].box =
                BoundBox<float>(base + i, base + i + 0.25f, base + i + 0.5f, base + i + 0.75f);
        }
        return v;
    };
    struct Case {
        const char* name;
        int label2;  // boxes under label 2 (-1: no label 2 at all)
        int expected;
    } cases[] = {{"no label 2", -1, 0}, {"empty label 2", 0, 0}, {"three", 3, 3},
                 {"thirty", 30, 30},    {"thirty-one", 31, 30},  {"forty", 40, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DetectionResults results;
        results[1] = boxes(5, 1000.f);  // other labels are never copied
        results[3] = boxes(2, 2000.f);
        if (c.label2 >= 0) results[2] = boxes(c.label2, 0.f);
        FaceRois rois = marked_rois();
        copy_face_rois(results, &rois);
        EXPECT_EQ(rois.number_faces, c.expected);
        for (int i = 0; i < c.expected; ++i) {
            EXPECT_EQ(rois.rois[i][0], float(i));
            EXPECT_EQ(rois.rois[i][1], i + 0.25f);
            EXPECT_EQ(rois.rois[i][2], i + 0.5f);
            EXPECT_EQ(rois.rois[i][3], i + 0.75f);
        }
        EXPECT_TRUE(untouched_from(rois, c.expected));
    }
}

// ---- frame checks ---------------------------------------------------------------

TEST_F(Detection, FrameChecksEndTheProcessWithTheirMessage) {
    // A consistent record over fake addresses: the checks read no pixel.
    ImageInput good;
    std::memset(&good, 0, sizeof(good));
    good.pvirAddr[0] = reinterpret_cast<void*>(uintptr_t{0x10000000});
    good.pvirAddr[1] = reinterpret_cast<void*>(uintptr_t{0x10000000 + 144 * 256});
    good.phyAddr[0] = 0x20000000;
    good.phyAddr[1] = 0x20000000 + 144 * 256;
    good.stride[0] = good.stride[1] = 256;
    good.height = 144;
    good.width = 256;

    struct Case {
        const char* name;
        std::function<void(ImageInput&)> breakIt;
        std::string message;
    } cases[] = {
        {"strides differ, both consecutive for one of them",
         [](ImageInput& in) { in.stride[1] = 320; },
         "Check failed: input.stride[0] == input.stride[1] input stride not match."},
        {"chroma not right after luma in physical memory",
         [](ImageInput& in) { in.phyAddr[1] += 256; },
         "Check failed: input.phyAddr[1] == input.phyAddr[0] + input.height * input.stride[0] "
         "input phyAddr not consecutive"},
        {"chroma not right after luma in virtual memory",
         [](ImageInput& in) { in.pvirAddr[1] = static_cast<char*>(in.pvirAddr[1]) - 1; },
         "Check failed: input.pvirAddr[1] == input.pvirAddr[0] + input.height * input.stride[0] "
         "input virAddr not consecutive"},
        {"width beyond stride", [](ImageInput& in) { in.width = 257; },
         "Check failed: width <= stride "},
        {"negative stride",
         [](ImageInput& in) {
             in.stride[0] = in.stride[1] = -256;
             in.phyAddr[1] = in.phyAddr[0] - 144 * 256;
             in.pvirAddr[1] = static_cast<char*>(in.pvirAddr[0]) - 144 * 256;
         },
         "Check failed: width <= stride "},
        // 3 * height * stride wraps to 2 in 32 bits: the view's block would
        // not hold its rows.
        {"frame size beyond 32 bits",
         [](ImageInput& in) {
             in.height = 2;
             in.width = 16;
             in.stride[0] = in.stride[1] = 715827883;
             in.phyAddr[1] = in.phyAddr[0] + 2ull * 715827883;
             in.pvirAddr[1] = static_cast<char*>(in.pvirAddr[0]) + 2ull * 715827883;
         },
         "Check failed: phy_capacity / sizeof(Dtype) >= capacity "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageInput in = good;
        c.breakIt(in);
        FaceRois rois;
        FaceGrays grays;
        EXPECT_DEATH(talvo_sivento_ffd_invoke(in, &rois), re(c.message));
        EXPECT_DEATH(talvo_sivento_dcm_invoke(in, &rois), re(c.message));
        EXPECT_DEATH(talvo_sivento_face_gray_calc(in, &rois, &grays), re(c.message));
    }
}

// A consistent record whose addresses lie in no contiguous-memory allocation
// ends the process when the frame is wrapped, before any pixel is read (the
// virtual address here is not readable at all).
TEST_F(Detection, FrameOutsideContiguousMemoryIsRefusedBeforeAnyRead) {
    ImageInput in;
    std::memset(&in, 0, sizeof(in));
    in.pvirAddr[0] = reinterpret_cast<void*>(uintptr_t{0x40});
    in.pvirAddr[1] = reinterpret_cast<void*>(uintptr_t{0x40 + 128 * 128});
    in.phyAddr[0] = 0x1000;
    in.phyAddr[1] = 0x1000 + 128 * 128;
    in.stride[0] = in.stride[1] = 128;
    in.height = in.width = 128;
    FaceRois rois;
    FaceGrays grays;
    const char* message = "lies in no contiguous-memory allocation";
    EXPECT_DEATH(talvo_sivento_ffd_invoke(in, &rois), message);
    EXPECT_DEATH(talvo_sivento_dcm_invoke(in, &rois), message);
    EXPECT_DEATH(talvo_sivento_face_gray_calc(in, &rois, &grays), message);
}

TEST_F(Detection, NullOutputRecordsEndTheProcess) {
    const Nv12Frame ffd = make_uniform_frame(256, 144, 100);
    const Nv12Frame dcm = make_uniform_frame(128, 128, 100);
    FaceRois rois;
    rois.number_faces = 1;
    FaceGrays grays;
    EXPECT_DEATH(talvo_sivento_ffd_invoke(ffd.record(), nullptr),
                 "talvo_sivento_ffd_invoke: FaceRois pointer is null");
    EXPECT_DEATH(talvo_sivento_dcm_invoke(dcm.record(), nullptr),
                 "talvo_sivento_dcm_invoke: FaceRois pointer is null");
    EXPECT_DEATH(talvo_sivento_face_gray_calc(dcm.record(), nullptr, &grays),
                 "face_rois pointer is null");
    EXPECT_DEATH(talvo_sivento_face_gray_calc(dcm.record(), &rois, nullptr),
                 "FaceGrays pointer is null");
    int h = 0;
    EXPECT_DEATH(talvo_sivento_ffd_input_image_dim_required(&h, nullptr),
                 "frame size pointers must not be null");
}

// ---- runner checks -------------------------------------------------------------

TEST_F(Detection, FfdRunnerRefusesFramesOfTheWrongSize) {
    struct Case {
        int side;  // of the square network input
        int w, h;
        const char* message;
    } cases[] = {
        {256, 250, 144, "Check failed: outer.pImage->width() == req_width "},
        {256, 256, 146, "Check failed: outer.pImage->height() == req_height "},
        // One row more than a landscape or portrait frame.
        {256, 256, 145, "Check failed: outer.pImage->height() == req_height "},
        {320, 320, 181, "Check failed: outer.pImage->height() == req_height "},
        {256, 144, 257, "Check failed: outer.pImage->height() == req_width "},
        // A square frame counts as landscape.
        {256, 256, 256, "Check failed: outer.pImage->height() == req_height "},
        {256, 146, 256, "Check failed: outer.pImage->width() == req_height "},
        {256, 144, 250, "Check failed: outer.pImage->height() == req_width "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " for a network input of " +
                     std::to_string(c.side));
        const Nv12Frame frame = make_uniform_frame(c.w, c.h, 100);
        FaceRois rois;
        EXPECT_DEATH(
            {
                InputShapeGuard shape("NetworkFFD", {1, c.side, c.side, 3});
                talvo_sivento_ffd_invoke(frame.record(), &rois);
            },
            re(c.message));
    }
}

// The region copy takes 16-bit pitches: a wider stride is refused before
// anything is copied, not cut short.
TEST_F(Detection, FfdRunnerRefusesAStrideBeyondSixteenBits) {
    FaceRois rois;
    talvo_sivento_ffd_invoke(make_uniform_frame(256, 144, 100, 65535).record(), &rois);
    EXPECT_EQ(rois.number_faces, 0);
    for (int stride : {65536, 65792}) {
        const Nv12Frame frame = make_uniform_frame(256, 144, 100, stride);
        EXPECT_DEATH(talvo_sivento_ffd_invoke(frame.record(), &rois),
                     re("Check failed: stride <= std::numeric_limits<uint16_t>::max() frame "
                        "stride " +
                        std::to_string(stride) +
                        " exceeds the 16-bit pitch of the region copy (at most 65535)"));
    }
}

TEST_F(Detection, FaceDetectorRunnerRefusesFramesOfTheWrongSize) {
    struct Case {
        int w, h, stride;
        std::string message;
    } cases[] = {
        {128, 130, 128,
         "Check failed: outer.pImage->height() == height_req input image height not matched: "
         "required 128 but get 130"},
        {128, 129, 128,  // one row more
         "Check failed: outer.pImage->height() == height_req input image height not matched: "
         "required 128 but get 129"},
        {126, 130, 126,  // both wrong: the height is reported
         "Check failed: outer.pImage->height() == height_req input image height not matched: "
         "required 128 but get 130"},
        {126, 128, 126,
         "Check failed: outer.pImage->width() == width_req input image width not matched: "
         "required 128 but get 126"},
        {128, 128, 130,
         "Check failed: outer.pImage->width() == outer.pImage->stride() input image width/stride "
         "not matched: width=128 but stride=130"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Nv12Frame frame = make_uniform_frame(c.w, c.h, 60, c.stride);
        FaceRois rois;
        EXPECT_DEATH(talvo_sivento_dcm_invoke(frame.record(), &rois), re(c.message));
    }
}

namespace {

// How often `text` occurs in a death test's output.
MATCHER_P2(Occurs, text, times,
           std::string("holds \"") + text + "\" " + std::to_string(times) + " time(s)") {
    int n = 0;
    for (size_t at = arg.find(text); at != std::string::npos; at = arg.find(text, at + 1)) ++n;
    *result_listener << "holds it " << n << " time(s)";
    return n == times;
}

}  // namespace

// Each entry point keeps a runner of its own. The FFD invoke makes its runner
// before the frame checks, the face-detector invoke only after them: told
// apart by the runners' construction lines before a frame check ends the
// process.
TEST_F(Detection, EachEntryPointMakesItsOwnRunnerBeforeOrAfterTheFrameChecks) {
    const Nv12Frame good = make_uniform_frame(128, 128, 100);
    ImageInput bad = good.record();
    bad.stride[1] += 2;
    FaceRois rois;
    int h = 0, w = 0;
    struct Case {
        const char* name;
        std::function<void()> calls;
        int ffdRunners, faceRunners;
    } cases[] = {
        {"a bad first frame to the FFD invoke", [&] { talvo_sivento_ffd_invoke(bad, &rois); }, 1,
         0},
        {"the FFD size query, then a bad frame to the FFD invoke",
         [&] {
             talvo_sivento_ffd_input_image_dim_required(&h, &w);
             talvo_sivento_ffd_invoke(bad, &rois);
         },
         2, 0},
        {"a bad first frame to the face-detector invoke",
         [&] { talvo_sivento_dcm_invoke(bad, &rois); }, 0, 0},
        {"a good frame to the face-detector invoke, its size query, then a bad frame",
         [&] {
             talvo_sivento_dcm_invoke(good.record(), &rois);
             talvo_sivento_dcm_input_image_dim_required(&h, &w);
             talvo_sivento_dcm_invoke(bad, &rois);
         },
         0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            c.calls(),
            ::testing::AllOf(::testing::HasSubstr("input stride not match."),
                             Occurs(std::string("NetworkFFD ctor:"), c.ffdRunners),
                             Occurs(std::string("NetworkFaceDetector ctor:"), c.faceRunners)));
    }
}

TEST_F(Detection, FactoryRefusesANetworkTheStoreLacks) {
    EXPECT_DEATH(produce_NetworkSpecific<NetworkFaceDetector>(7, SIVENTO_CALLER_TAG()),
                 "network store has no network 7");
}

// The runner checks the input blob it is given: a non-square FFD input and a
// shape too short to hold height and width are refused with their sizes.
namespace {

void query_with_ffd_shape(std::vector<int32_t> shape) {
    singleton_NetworkDetail()->blob_get(1, true, "NetworkFFD")->shape = std::move(shape);
    int h = 0, w = 0;
    talvo_sivento_ffd_input_image_dim_required(&h, &w);
}

void query_with_face_shape(std::vector<int32_t> shape) {
    singleton_NetworkDetail()->blob_get(1, true, "NetworkFaceDetector")->shape = std::move(shape);
    int h = 0, w = 0;
    talvo_sivento_dcm_input_image_dim_required(&h, &w);
}

}  // namespace

TEST_F(Detection, RunnersRefuseUnusableInputBlobs) {
    EXPECT_DEATH(query_with_ffd_shape({1, 256, 320, 3}),
                 "FFD network NetworkFFD must have a square input, but its input is 256 rows by "
                 "320 columns");
    EXPECT_DEATH(query_with_face_shape({1, 128}),
                 "input blob of network NetworkFaceDetector has a shape of 2 entries");
}

// ---- face brightness -------------------------------------------------------------

namespace {

// Mean luma over rows [y1, y2) and columns [x1, x2), computed from the pixels.
double direct_mean(const Nv12Frame& f, int x1, int x2, int y1, int y2) {
    double sum = 0;
    for (int r = y1; r < y2; ++r)
        for (int c = x1; c < x2; ++c) sum += f.luma()[r * f.stride + c];
    const double n = double(x2 - x1) * double(y2 - y1);
    return n > 0 ? sum / n : 0.0;
}

// A 640 x 480 frame whose luma is the mean of a pseudo-random level per
// column and one per row, so that a bound off by one pixel changes the mean.
Nv12Frame patterned_frame() {
    Nv12Frame f = make_uniform_frame(640, 480, 0);
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return int(state >> 24);
    };
    std::vector<int> col(640), row(480);
    for (int& v : col) v = next();
    for (int& v : row) v = next();
    for (int r = 0; r < 480; ++r)
        for (int c = 0; c < 640; ++c) f.luma()[r * 640 + c] = uint8_t((col[c] + row[r]) / 2);
    return f;
}

FaceRois rois_of(std::initializer_list<std::array<float, 4>> boxes) {
    FaceRois r;
    std::memset(&r, 0, sizeof(r));
    for (const auto& b : boxes) {
        for (int k = 0; k < 4; ++k) r.rois[r.number_faces][k] = b[k];
        ++r.number_faces;
    }
    return r;
}

}  // namespace

TEST_F(Detection, BrightnessIsTheMeanOfTheCentralRegion) {
    const Nv12Frame f = patterned_frame();
    // The whole frame: central region (0.15 .. 0.85) is columns 96..544, rows 72..408.
    const double exact = direct_mean(f, 96, 544, 72, 408);
    for (int d : {-1, 1}) {
        ASSERT_GT(std::fabs(exact - direct_mean(f, 96 + d, 544, 72, 408)), 0.003);
        ASSERT_GT(std::fabs(exact - direct_mean(f, 96, 544 + d, 72, 408)), 0.003);
        ASSERT_GT(std::fabs(exact - direct_mean(f, 96, 544, 72 + d, 408)), 0.003);
        ASSERT_GT(std::fabs(exact - direct_mean(f, 96, 544, 72, 408 + d)), 0.003);
        ASSERT_GT(std::fabs(exact - direct_mean(f, 96 + d, 544 + d, 72 + d, 408 + d)), 0.003);
    }
    struct Case {
        const char* name;
        std::array<float, 4> box;
        int x1, x2, y1, y2;  // expected pixel bounds
    } cases[] = {
        {"whole frame", {0.f, 0.f, 1.f, 1.f}, 96, 544, 72, 408},
        // Past the right and bottom edges: clamped to 639 and 479.
        {"past the corner", {0.8f, 0.7f, 1.4f, 1.3f}, 569, 639, 379, 479},
        {"left of the frame", {-0.5f, 0.2f, -0.1f, 0.6f}, 0, 0, 0, 0},
    };
    FaceRois rois = rois_of({cases[0].box, cases[1].box, cases[2].box});
    FaceGrays grays;
    for (float& g : grays.gray) g = -1.f;
    talvo_sivento_face_gray_calc(f.record(), &rois, &grays);
    EXPECT_EQ(grays.number, 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_NEAR(grays.gray[i],
                    direct_mean(f, cases[i].x1, cases[i].x2, cases[i].y1, cases[i].y2), 1e-3);
    }
    EXPECT_EQ(grays.gray[2], 0.f);
    EXPECT_EQ(grays.gray[3], -1.f);
}

TEST_F(Detection, BrightnessOfAUniformFrameAndOfNoBoxes) {
    const Nv12Frame f = make_uniform_frame(640, 480, 128);
    FaceRois rois = rois_of({{0.1f, 0.1f, 0.3f, 0.4f}, {0.5f, 0.5f, 0.9f, 0.95f}});
    FaceGrays grays;
    talvo_sivento_face_gray_calc(f.record(), &rois, &grays);
    ASSERT_EQ(grays.number, 2);
    EXPECT_NEAR(grays.gray[0], 128.f, 1e-3);
    EXPECT_NEAR(grays.gray[1], 128.f, 1e-3);

    for (int count : {0, -3}) {
        rois.number_faces = count;
        grays.number = 99;
        grays.gray[0] = -1.f;
        talvo_sivento_face_gray_calc(f.record(), &rois, &grays);
        EXPECT_EQ(grays.number, 0);
        EXPECT_EQ(grays.gray[0], -1.f);
    }
}

TEST_F(Detection, BrightnessRefusesMoreThanThirtyBoxes) {
    const Nv12Frame f = make_uniform_frame(64, 48, 128);
    FaceRois rois = rois_of({{0.1f, 0.1f, 0.3f, 0.4f}});
    rois.number_faces = 31;
    FaceGrays grays;
    EXPECT_DEATH(talvo_sivento_face_gray_calc(f.record(), &rois, &grays),
                 re("Check failed: face_rois->number_faces <= 30 face rois must less than 30: 31"));
    rois.number_faces = 30;
    talvo_sivento_face_gray_calc(f.record(), &rois, &grays);
    EXPECT_EQ(grays.number, 30);
}

// The limits of the call: the sums are 32-bit and wrap, so a region of more
// than 16,843,009 full-white pixels reads far too dark, and the frame's last
// row and column never count.
TEST_F(Detection, BrightnessSumsWrapAt32BitsAndSkipTheLastRowAndColumn) {
    // A box past every edge has a region of 98 % of a 4200 x 4200 frame each
    // way, about 16.9 M pixels, whose sum wraps; a quarter of the frame does
    // not.
    const Nv12Frame f = make_uniform_frame(4200, 4200, 255);
    FaceRois rois = rois_of({{-0.2f, -0.2f, 1.2f, 1.2f}, {0.5f, 0.5f, 1.5f, 1.5f}});
    FaceGrays grays;
    talvo_sivento_face_gray_calc(f.record(), &rois, &grays);
    EXPECT_LT(grays.gray[0], 2.f);
    EXPECT_NEAR(grays.gray[1], 255.f, 1e-3);

    // A bright last row and column do not reach a region that ends there.
    Nv12Frame g = make_uniform_frame(64, 48, 100);
    for (int r = 0; r < 48; ++r) g.luma()[r * g.stride + 63] = 250;
    for (int c = 0; c < 64; ++c) g.luma()[47 * g.stride + c] = 250;
    rois = rois_of({{0.5f, 0.5f, 1.5f, 1.5f}});
    talvo_sivento_face_gray_calc(g.record(), &rois, &grays);
    EXPECT_EQ(grays.gray[0], 100.f);
}

// The face that the face detector finds on the photo, measured on the same frame.
TEST_F(Detection, BrightnessOfTheDetectedFace) {
    const Nv12Frame f = make_frame(dcm_photo_frame().canvas);
    FaceRois rois;
    talvo_sivento_dcm_invoke(f.record(), &rois);
    ASSERT_EQ(rois.number_faces, 1);
    FaceGrays grays;
    talvo_sivento_face_gray_calc(f.record(), &rois, &grays);
    ASSERT_EQ(grays.number, 1);
    const BoundBox<float> b = roi_box(rois, 0);
    const float cx = (b.x1 + b.x2) * 0.5f, cy = (b.y1 + b.y2) * 0.5f;
    const float w = (b.x2 - b.x1) * 0.7f, h = (b.y2 - b.y1) * 0.7f;
    auto px = [](float v, int size) { return std::min(std::max(int(v * size), 0), size - 1); };
    const double expected = direct_mean(f, px(cx - w / 2, 128), px(cx + w / 2, 128),
                                        px(cy - h / 2, 128), px(cy + h / 2, 128));
    EXPECT_NEAR(grays.gray[0], expected, 0.05);
    EXPECT_GT(grays.gray[0], 60.f);  // skin, not the black background
}

// ---- two face-detector runners at once ------------------------------------------

// talvo_sivento_dcm_invoke and a second face-detector runner (as the tracking
// update keeps) share the network wrapper, the resource store and the
// handler. Run both at once on different frames: each must keep seeing its
// own frame's result.
TEST_F(Detection, TwoFaceDetectorRunnersAtOnce) {
    const Placed p = dcm_photo_frame();
    const Nv12Frame faceFrame = make_frame(p.canvas);
    const Nv12Frame blankFrame = make_uniform_frame(128, 128, 128);

    FaceRois reference;
    talvo_sivento_dcm_invoke(faceFrame.record(), &reference);
    ASSERT_EQ(reference.number_faces, 1);
    auto other = produce_NetworkSpecific<NetworkFaceDetector>(0, SIVENTO_CALLER_TAG());
    ASSERT_TRUE(other->run_once(wrap_input_image(blankFrame.record()))[2].empty());

    const int kRounds = 40;
    std::atomic<int> faceMismatches{0};
    std::atomic<int> blankMismatches{0};
    std::thread a([&] {
        for (int i = 0; i < kRounds; ++i) {
            FaceRois rois;
            talvo_sivento_dcm_invoke(faceFrame.record(), &rois);
            if (rois.number_faces != 1 ||
                std::memcmp(rois.rois[0], reference.rois[0], sizeof(rois.rois[0])) != 0)
                ++faceMismatches;
        }
    });
    std::thread b([&] {
        for (int i = 0; i < kRounds; ++i) {
            DetectionResults r = other->run_once(wrap_input_image(blankFrame.record()));
            if (!r[2].empty()) ++blankMismatches;
        }
    });
    a.join();
    b.join();
    EXPECT_EQ(faceMismatches.load(), 0);
    EXPECT_EQ(blankMismatches.load(), 0);
}
