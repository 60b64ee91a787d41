// Reference framing: window side, centre, fit and shrink of the reference
// window that frames a set of target boxes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "DcmAlgo.h"

namespace {

using Boxes = std::vector<BoundBox<float>>;
using Pos = std::pair<float, float>;

TEST(ComputeAlphaRef, Cases) {
    struct Case {
        const char* what;
        Boxes boxes;
        float k;
        float minAlpha;
        bool vertical;
        float expected;
    };
    const Case cases[] = {
        {"empty list ignores minAlpha", {}, 2.f, 1.5f, true, 1.0f},
        {"one box: 2*k*h", {{0.4f, 0.4f, 0.5f, 0.5f}}, 2.f, 0.f, false, 0.4f},
        {"one box raised to minAlpha", {{0.4f, 0.4f, 0.5f, 0.5f}}, 0.5f, 0.25f, false, 0.25f},
        {"clamped to 1", {{0.4f, 0.2f, 0.5f, 0.8f}}, 2.f, 0.f, false, 1.0f},
        {"minAlpha applies after the clamp", {{0.4f, 0.2f, 0.5f, 0.8f}}, 2.f, 1.5f, false, 1.5f},
        {"negative margin clamps to 0", {{0.4f, 0.4f, 0.5f, 0.5f}}, -1.f, 0.f, false, 0.f},
        // Spread 0.5 between centres 0.2 and 0.7, heights 0.1 and 0.05 with k=1.
        {"horizontal spread plus heights",
         {{0.15f, 0.1f, 0.25f, 0.2f}, {0.65f, 0.1f, 0.75f, 0.15f}},
         1.f,
         0.f,
         false,
         0.65f},
        // Stacked boxes: vertical spread 0.6 + 0.1 + 0.1 beats the horizontal 0.2.
        {"vertical spread wins when enabled",
         {{0.45f, 0.1f, 0.55f, 0.2f}, {0.45f, 0.7f, 0.55f, 0.8f}},
         1.f,
         0.f,
         true,
         0.8f},
        // Vertical spread 0.55 plus the top box's height 0.1 and the bottom
        // box's 0.2.
        {"vertical margin from the top and the bottom box",
         {{0.45f, 0.1f, 0.55f, 0.2f}, {0.45f, 0.6f, 0.55f, 0.8f}},
         1.f,
         0.f,
         true,
         0.85f},
        {"vertical spread ignored when disabled",
         {{0.45f, 0.1f, 0.55f, 0.2f}, {0.45f, 0.7f, 0.55f, 0.8f}},
         1.f,
         0.f,
         false,
         0.2f},
        // Centres at x >= 1 never replace the left start box (centre 1, height 0):
        // spread 0.1, left margin 0, right margin 1*0.2.
        {"all centres right of the frame", {{1.0f, 0.f, 1.2f, 0.2f}}, 1.f, 0.f, false, 0.3f},
        // Equal centre x: the earlier box stays left and right (height 0.1 -> 0.2),
        // the later one (height 0.3) would give 0.6.
        {"equal centres keep the earliest box",
         {{0.4f, 0.4f, 0.6f, 0.5f}, {0.45f, 0.1f, 0.55f, 0.4f}},
         1.f,
         0.f,
         false,
         0.2f},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(computeAlphaRef(c.boxes, c.k, c.minAlpha, c.vertical), c.expected, 1e-6f)
            << c.what;
    }
}

TEST(ComputeAlphaRefDeathTest, NonFiniteCoordinateFailsSpreadCheck) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const BoundBox<float> a(0.1f, 0.4f, 0.2f, 0.5f);
    const BoundBox<float> b(0.5f, 0.3f, 0.6f, 0.4f);
    struct Case {
        const char* what;
        Boxes boxes;
        bool vertical;
    };
    // Whatever the box's place in the list and whether the vertical spread
    // is framed: a NaN would otherwise reach the reference window and stay in
    // the smoothing filters for good.
    const Case cases[] = {
        {"NaN x1 of the only box", {{nan, 0.4f, 0.5f, 0.5f}}, true},
        {"NaN x2 in every box", {{0.4f, 0.4f, nan, 0.5f}, {nan, 0.4f, 0.6f, 0.5f}}, true},
        {"NaN y1, vertical spread not framed", {{0.4f, nan, 0.5f, 0.5f}}, false},
        {"NaN y2 of the middle one of three boxes", {a, {0.3f, 0.3f, 0.4f, nan}, b}, true},
        {"NaN x1 of the last one of three boxes", {a, b, {nan, 0.3f, 0.4f, 0.4f}}, false},
        {"+inf x2", {a, {0.3f, 0.3f, inf, 0.4f}}, false},
        {"-inf y1", {{0.3f, -inf, 0.4f, 0.4f}, b}, true},
    };
    for (const auto& c : cases) {
        EXPECT_DEATH((void)computeAlphaRef(c.boxes, 2.f, 0.25f, c.vertical),
                     "Check failed: standard >= 0 ")
            << c.what;
    }
    const ContextRefArgs args{2.f, 1.2f, 0.25f, true, 0.32f};
    EXPECT_DEATH((void)computeContextRoiRef({a, {0.3f, nan, 0.4f, 0.4f}, b}, args, true),
                 "Check failed: standard >= 0 ");
    // Finite boxes whose centre sums overflow: a window that is not finite
    // is stopped the same way, with and without shrinking.
    for (bool noShrink : {true, false}) {
        EXPECT_DEATH(
            (void)computeContextRoiRef({{2e38f, 0.4f, 2e38f, 0.5f}, {-2e38f, 0.4f, -2e38f, 0.5f}},
                                       args, noShrink),
            "Check failed: standard >= 0 ")
            << noShrink;
    }
}

TEST(CalcRefPosByTarBoxes, MeanCentreShiftedByVerticalPlace) {
    EXPECT_EQ(calcRefPosByTarBoxes({}, 0.3f, 0.1f), Pos(0.5f, 0.5f));
    const Boxes two = {{0.1f, 0.2f, 0.3f, 0.4f}, {0.5f, 0.4f, 0.7f, 0.6f}};
    Pos p = calcRefPosByTarBoxes(two, 0.5f, 0.5f);
    EXPECT_NEAR(p.first, 0.4f, 1e-6f);
    EXPECT_NEAR(p.second, 0.4f, 1e-6f);
    // verticalPos 0.32 puts the window centre 0.18 * alpha below the targets.
    p = calcRefPosByTarBoxes(two, 0.5f, 0.32f);
    EXPECT_NEAR(p.first, 0.4f, 1e-6f);
    EXPECT_NEAR(p.second, 0.49f, 1e-6f);
}

TEST(GetAlphaRequiredByPos, LargestFittingSide) {
    struct Case {
        Pos pos;
        float minAlpha;
        float expected;
    };
    const Case cases[] = {
        {{0.5f, 0.5f}, 0.25f, 1.0f},  {{0.5f, 0.5f}, 1.2f, 1.2f}, {{0.1f, 0.5f}, 0.f, 0.2f},
        {{0.1f, 0.5f}, 0.25f, 0.25f}, {{0.5f, 0.8f}, 0.f, 0.4f},  {{0.3f, 0.8f}, 0.f, 0.4f},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(getAlphaRequiredByPos(c.pos, c.minAlpha), c.expected, 1e-6f)
            << c.pos.first << "," << c.pos.second << " min " << c.minAlpha;
    }
}

TEST(CorrectedPosByAlpha, MovesWindowInsideFrame) {
    Pos p = correctedPosByAlpha({0.1f, 0.9f}, 0.5f);
    EXPECT_FLOAT_EQ(p.first, 0.25f);
    EXPECT_FLOAT_EQ(p.second, 0.75f);
    EXPECT_EQ(correctedPosByAlpha({0.4f, 0.6f}, 0.5f), Pos(0.4f, 0.6f));
    EXPECT_EQ(correctedPosByAlpha({0.1f, 0.97f}, 1.f), Pos(0.5f, 0.5f));
    EXPECT_EQ(correctedPosByAlpha({0.93f, 0.02f}, 1.f), Pos(0.5f, 0.5f));
}

struct RoiCase {
    const char* what;
    Boxes boxes;
    ContextRefArgs args;
    bool noShrink;
    float alpha, x, y;
    float tol;
};

TEST(ComputeContextRoiRef, Cases) {
    const ContextRefArgs defaults{2.f, 1.2f, 0.25f, true, 0.32f};
    const BoundBox<float> leftFace(0.05f, 0.3f, 0.15f, 0.45f);
    const RoiCase cases[] = {
        {"empty list, shrinking", {}, defaults, false, 1.f, 0.5f, 0.5f, 0.f},
        {"empty list, no shrinking", {}, defaults, true, 1.f, 0.5f, 0.5f, 0.f},
        // Wide side 2*2*0.15 = 0.6; centre x 0.1 pushed to 0.3; y 0.375 + 0.18*0.6.
        {"left-edge face without shrinking", {leftFace}, defaults, true, 0.6f, 0.3f, 0.483f, 1e-5f},
        // The side falls from 0.6 in 0.01 steps until within 0.01 of the tight 0.36.
        {"left-edge face with shrinking",
         {leftFace},
         defaults,
         false,
         0.36f,
         0.18f,
         0.4398f,
         2e-3f},
        // A centred face whose wide window fits is not shrunk.
        {"centred face that fits is kept",
         {{0.45f, 0.4f, 0.55f, 0.55f}},
         {2.f, 1.2f, 0.25f, false, 0.5f},
         false,
         0.6f,
         0.5f,
         0.475f,
         1e-5f},
        // Shrinking stops at minAlpha (0.5) before the tight window (0.36).
        {"shrinking stops near minAlpha",
         {leftFace},
         {2.f, 1.2f, 0.5f, true, 0.32f},
         false,
         0.505f,
         0.2525f,
         0.4659f,
         0.006f},
    };
    for (const auto& c : cases) {
        const std::vector<float> r = computeContextRoiRef(c.boxes, c.args, c.noShrink);
        ASSERT_EQ(r.size(), 3u) << c.what;
        EXPECT_NEAR(r[0], c.alpha, c.tol) << c.what;
        EXPECT_NEAR(r[1], c.x, c.tol) << c.what;
        EXPECT_NEAR(r[2], c.y, c.tol) << c.what;
        // The result always lies inside the frame for these ordinary inputs.
        EXPECT_GE(r[1] - r[0] / 2, -1e-6f) << c.what;
        EXPECT_LE(r[1] + r[0] / 2, 1.f + 1e-6f) << c.what;
        EXPECT_GE(r[2] - r[0] / 2, -1e-6f) << c.what;
        EXPECT_LE(r[2] + r[0] / 2, 1.f + 1e-6f) << c.what;
    }
}

TEST(ComputeContextRoiRef, ShrinkStopsWithinOneStepOfTightWindow) {
    const ContextRefArgs args{2.f, 1.2f, 0.25f, true, 0.32f};
    const Boxes face = {{0.05f, 0.3f, 0.15f, 0.45f}};
    const float wide = computeAlphaRef(face, args.marginWide, args.minAlpha, args.vertical);
    const float tight = computeAlphaRef(face, args.marginTight, args.minAlpha, args.vertical);
    const float alpha = computeContextRoiRef(face, args, false)[0];
    // Shrunk from the wide window (0.6) in many steps, and stopped by the
    // tight window (0.36) alone: above it by at most one step, while the
    // window still did not fit around the face and was still above minAlpha.
    EXPECT_LT(alpha, wide - 0.2f);
    EXPECT_GT(alpha, tight);
    EXPECT_LE(alpha - tight, 0.01f);
    const float fits =
        getAlphaRequiredByPos(calcRefPosByTarBoxes(face, alpha, args.verticalPos), args.minAlpha);
    EXPECT_GT(alpha - fits, 0.01f);
    EXPECT_GT(alpha - args.minAlpha, 0.01f);
}

}  // namespace
