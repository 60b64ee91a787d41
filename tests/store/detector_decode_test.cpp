// Decoding of hand-made output tensors by the detector handler.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "DatabaseBase.h"
#include "DetectorHandler.h"
#include "ParamCfg.h"
#include "store_test_util.h"

namespace {

using store_test::tensor;

// A small detector: 64 x 64 input; "feat4" a 4 x 4 grid of 2 anchors read
// from (0x100 score, 0x80 box), "feat3" a 2 x 2 grid of 3 anchors read from
// (0x40, 0x20). Each anchor's box row has 6 values.
std::string params(float scoreThreshold = 0.6f, int maxBoxes = 30, const std::string& extra = "") {
    // Builds the detector's JSON text. std::to_string prints six decimals, so 0.6f becomes
    // "0.600000" and 0.5001f "0.500100". `extra` is spliced inside the detector object after
    // "label", so it must begin with a comma. The grids give 4 * 4 * 2 = 32 anchors for feat4 and
    // 2 * 2 * 3 = 12 for feat3, the sizes Outputs uses.
    return R"({"detector": {"inputWidth": 64, "inputHeight": 64, "boxCoding": "blazeface", "boxValues": 6,
               "scoreActivation": "sigmoid", "scoreThreshold": )" +
           std::to_string(scoreThreshold) + R"(, "iouThreshold": 0.3, "maxBoxes": )" +
           std::to_string(maxBoxes) + R"(, "label": 2 )" + extra + R"(},
               "levels": {"feat4": {"gridWidth": 4, "gridHeight": 4, "anchorsPerCell": 2},
                          "feat3": {"gridWidth": 2, "gridHeight": 2, "anchorsPerCell": 3}}})";
}

// Feature names the handler accepts, each with an id; kTensors maps each id to its (score, box)
// resource ids. feat2 and feat1 have ids but no level in params(), and a name missing from this
// map is reported as unknown.
const std::unordered_map<std::string, uint64_t> kNames = {
    {"feat4", 0}, {"feat3", 1}, {"feat2", 2}, {"feat1", 3}};
const std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> kTensors = {
    {0, {0x100, 0x80}}, {1, {0x40, 0x20}}, {2, {0x10, 0x8}}, {3, {0x4, 0x2}}};

std::shared_ptr<DetectorHandler> handler(const std::string& text) {
    // The configuration comes from an in-memory JSON database, which is why error messages name
    // the detector "<memory>".
    auto cfg = std::make_shared<const ParamCfg>(produce_DatabaseJsonMem(text), "");
    return std::make_shared<DetectorHandler>(cfg, kNames, kTensors);
}

// Output tensors with every score far below any threshold and zero boxes.
struct Outputs {
    ResourceMap map;
    Outputs() {
        // A logit of -20 is a score near 2e-9, below every threshold the handler accepts, which
        // must lie in (0, 1]. Shapes are batch, anchors, values: 32 or 12 anchors with 1 score or
        // 6 box values each.
        map[0x100] = tensor(0x100, {1, 32, 1}, -20.0f);
        map[0x80] = tensor(0x80, {1, 32, 6}, 0.0f);
        map[0x40] = tensor(0x40, {1, 12, 1}, -20.0f);
        map[0x20] = tensor(0x20, {1, 12, 6}, 0.0f);
    }
    float* data(uint64_t id) { return std::static_pointer_cast<ResourceTensor>(map[id])->data(); }
    // Sets anchor `i` of the level read from (scoreId, boxId).
    void anchor(uint64_t scoreId, uint64_t boxId, int i, float logit, float dx, float dy, float w,
                float h) {
        // Anchor i's score is element i; its box row starts at i * 6 and only its first four
        // values are set, in pixels of the 64-pixel input. The index is cell * anchorsPerCell + k,
        // with cell = y * gridWidth + x.
        data(scoreId)[i] = logit;
        float* b = data(boxId) + i * 6;
        b[0] = dx;
        b[1] = dy;
        b[2] = w;
        b[3] = h;
    }
};

// The valid box as the whole input in normalised coordinates; convert drops boxes centred outside
// the box it is given.
const BoundBox<float> kWhole(0, 0, 1, 1);

// Expected scores pass the logits through the same sigmoid the parameters name.
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

void expect_box(const ScoredBBox<float>& b, float score, float x1, float y1, float x2, float y2) {
    EXPECT_NEAR(b.score, score, 1e-6);
    EXPECT_NEAR(b.box.x1, x1, 1e-6);
    EXPECT_NEAR(b.box.y1, y1, 1e-6);
    EXPECT_NEAR(b.box.x2, x2, 1e-6);
    EXPECT_NEAR(b.box.y2, y2, 1e-6);
}

// With nothing kept the map has no entry at all, not an empty list under label 2.
TEST(DetectorDecode, NothingAboveThresholdGivesAnEmptyMap) {
    Outputs out;
    EXPECT_TRUE(handler(params())->convert(out.map, kWhole).empty());
}

TEST(DetectorDecode, OneStrongAnchorDecodesAroundItsCell) {
    // feat4 anchor 19 = cell 9 (x 1, y 2), second anchor of the cell: anchor
    // centre (1.5 / 4, 2.5 / 4) = (0.375, 0.625); offset (8, -4) px of 64
    // moves it to (0.5, 0.5625); 16 x 32 px is 0.25 x 0.5.
    // feat3 anchor 10 = cell 3 (x 1, y 1), first anchor: centre (0.75, 0.75),
    // no offset, 8 x 8 px.
    const struct {
        const char* what;
        uint64_t scoreId, boxId;
        int index;
        float dx, dy, w, h;
        float x1, y1, x2, y2;
    } cases[] = {
        {"fine level", 0x100, 0x80, 19, 8, -4, 16, 32, 0.375f, 0.3125f, 0.625f, 0.8125f},
        {"coarse level", 0x40, 0x20, 10, 0, 0, 8, 8, 0.6875f, 0.6875f, 0.8125f, 0.8125f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outputs out;
        out.anchor(c.scoreId, c.boxId, c.index, 3.0f, c.dx, c.dy, c.w, c.h);
        DetectionResults r = handler(params())->convert(out.map, kWhole);
        // Results are keyed by the configured label 2; the score is sigmoid(3) = 0.9526, above the
        // 0.6 threshold.
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r.count(2), 1u);
        ASSERT_EQ(r[2].size(), 1u);
        expect_box(r[2][0], sigmoid(3.0f), c.x1, c.y1, c.x2, c.y2);
    }
}

TEST(DetectorDecode, ScoreThresholdIsInclusive) {
    // A logit of 0 is a score of exactly 0.5.
    const struct {
        float threshold;
        size_t kept;
    } cases[] = {{0.5f, 1}, {0.5001f, 0}, {0.4999f, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        Outputs out;
        out.anchor(0x100, 0x80, 0, 0.0f, 0, 0, 8, 8);
        DetectionResults r = handler(params(c.threshold))->convert(out.map, kWhole);
        EXPECT_EQ(r.count(2) ? r[2].size() : 0u, c.kept);
    }
}

TEST(DetectorDecode, OverlapsAreSuppressedInScoreOrder) {
    Outputs out;
    // Two anchors of one cell (cell 5: centre 0.375, 0.375), 16 x 16 px,
    // the second shifted by 2 px: IoU (14 * 16) / (2 * 256 - 224) = 0.78.
    out.anchor(0x100, 0x80, 10, 2.0f, 0, 0, 16, 16);
    out.anchor(0x100, 0x80, 11, 4.0f, 2, 0, 16, 16);
    // A coarse anchor on the same face, 20 x 20 px: overlaps too.
    out.anchor(0x40, 0x20, 0, 3.0f, 8, 8, 20, 20);
    // A separate face far away (cell 15: centre 0.875, 0.875), weakest.
    out.anchor(0x100, 0x80, 30, 1.0f, 0, 0, 8, 8);
    // Anchor 11 (sigmoid(4) = 0.982) is kept first. Anchor 10 overlaps it by 0.78. The coarse
    // anchor, centred at (0.375, 0.375) with half size 0.15625, spans 0.21875 to 0.53125 and holds
    // the whole kept box (0.28125 to 0.53125, 0.25 to 0.5): IoU 0.0625 / 0.0977 = 0.64. Both
    // exceed 0.3 and go, leaving the far anchor at sigmoid(1) = 0.731.
    DetectionResults r = handler(params(0.6f))->convert(out.map, kWhole);
    ASSERT_EQ(r[2].size(), 2u);
    expect_box(r[2][0], sigmoid(4.0f), 0.25f + 2.0f / 64, 0.25f, 0.5f + 2.0f / 64, 0.5f);
    expect_box(r[2][1], sigmoid(1.0f), 0.8125f, 0.8125f, 0.9375f, 0.9375f);
}

TEST(DetectorDecode, CapKeepsTheHighestScores) {
    Outputs out;
    // Six separate boxes, one per cell of the first row and the last row.
    const int cells[] = {0, 2, 6, 24, 26, 30};
    // Anchors 0, 2, 6, 24, 26 and 30 are the first anchor of cells 0, 1, 3, 12, 13 and 15; 8-pixel
    // boxes 0.25 apart never overlap, so only the cap of 3 removes any. Logits 1 to 6 all pass
    // 0.6.
    for (int k = 0; k < 6; ++k) out.anchor(0x100, 0x80, cells[k], 1.0f + k, 0, 0, 8, 8);
    DetectionResults r = handler(params(0.6f, 3))->convert(out.map, kWhole);
    ASSERT_EQ(r[2].size(), 3u);
    EXPECT_NEAR(r[2][0].score, sigmoid(6.0f), 1e-6);
    EXPECT_NEAR(r[2][1].score, sigmoid(5.0f), 1e-6);
    EXPECT_NEAR(r[2][2].score, sigmoid(4.0f), 1e-6);
}

TEST(DetectorDecode, BoxesCentredOutsideTheValidBoxAreDropped) {
    Outputs out;
    out.anchor(0x100, 0x80, 0, 3.0f, 0, 0, 8, 8);   // centre (0.125, 0.125)
    out.anchor(0x100, 0x80, 30, 3.0f, 0, 0, 8, 8);  // centre (0.875, 0.875)
    // The valid box ends at y 0.5625, so the anchor centred at 0.875 goes and the one at 0.125
    // stays.
    DetectionResults r = handler(params())->convert(out.map, BoundBox<float>(0, 0, 1, 0.5625f));
    ASSERT_EQ(r[2].size(), 1u);
    EXPECT_NEAR(r[2][0].box.cx(), 0.125f, 1e-6);
}

TEST(DetectorDecode, BrokenTensorsAreIgnoredOrFatal) {
    Outputs out;
    // A non-finite or empty box never comes out.
    out.anchor(0x100, 0x80, 0, 5.0f, NAN, 0, 8, 8);
    out.anchor(0x100, 0x80, 2, 5.0f, 0, 0, 0, 8);
    out.anchor(0x100, 0x80, 4, NAN, 0, 0, 8, 8);
    auto h = handler(params());
    EXPECT_TRUE(h->convert(out.map, kWhole).empty());

    // The threadsafe style starts a fresh copy of the test binary for each death statement, the
    // style gtest advises when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Outputs missing;
    missing.map.erase(0x20);
    // Expected messages are regular expressions, hence the escaped parentheses.
    EXPECT_DEATH(h->convert(missing.map, kWhole),
                 "detector <memory>: the box tensor of feat3 \\(resource 0x20\\) is missing or not "
                 "a tensor");
    Outputs wrong;
    // 13 score values against the 2 x 2 x 3 = 12 anchors of feat3.
    wrong.map[0x40] = tensor(0x40, {1, 13, 1}, 0.0f);
    EXPECT_DEATH(
        h->convert(wrong.map, kWhole),
        "detector <memory>: score tensor of feat3 holds 13 values, the anchor grid has 12 anchors");
}

TEST(DetectorDecode, BadParametersAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string levels =
        R"("levels": {"feat4": {"gridWidth": 4, "gridHeight": 4, "anchorsPerCell": 2}})";
    const std::string base =
        R"("inputWidth": 64, "inputHeight": 64, "boxCoding": "blazeface", "boxValues": 6,
        "scoreActivation": "sigmoid", "iouThreshold": 0.3, "maxBoxes": 30, "label": 2)";
    // Each case must end the process while the handler is built, before any convert: a threshold
    // of 0 outside (0, 1], a missing scoreThreshold, a level name absent from kNames, and a grid
    // with a zero dimension.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {R"({"detector": {)" + base + R"(, "scoreThreshold": 0}, )" + levels + "}",
         "detector <memory>: scoreThreshold must lie in \\(0, 1\\], got 0"},
        {R"({"detector": {)" + base + "}, " + levels + "}",
         "Check failed: ! \\(exactOneValue && value.size\\(\\) != 1\\) detector/scoreThreshold: "},
        {R"({"detector": {)" + base + R"(, "scoreThreshold": 0.5}, "levels": {"feat9": {}}})",
         "detector <memory>: unknown feature name \"feat9\""},
        {R"({"detector": {)" + base +
             R"(, "scoreThreshold": 0.5}, "levels": {"feat4": {"gridWidth": 4,
            "gridHeight": 0, "anchorsPerCell": 2}}})",
         "detector <memory>: feature feat4 has an unusable anchor grid 4x0x2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_DEATH(handler(c.text), c.message);
    }
}

// Two threads call convert on one shared handler 2000 times each and compare every result byte for
// byte with one computed beforehand, so even a rounding difference counts. Expected: feat4 anchor
// 11, with anchor 10 suppressed, and feat3 anchor 7 of cell 2 near (0.27, 0.73), which overlaps
// nothing.
TEST(DetectorDecode, TwoThreadsConvertingAtOnceGetTheSameResult) {
    auto h = handler(params());
    Outputs out;
    out.anchor(0x100, 0x80, 10, 2.0f, 0, 0, 16, 16);
    out.anchor(0x100, 0x80, 11, 4.0f, 2, 0, 16, 16);
    out.anchor(0x40, 0x20, 7, 3.0f, 1, -1, 12, 10);
    const DetectionResults expected = h->convert(out.map, kWhole);
    ASSERT_EQ(expected.at(2).size(), 2u);
    auto worker = [&](bool* same) {
        *same = true;
        for (int i = 0; i < 2000; ++i) {
            DetectionResults r = h->convert(out.map, kWhole);
            const auto& a = r.at(2);
            const auto& b = expected.at(2);
            *same = *same && a.size() == b.size() &&
                    std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
        }
    };
    // Each thread writes only its own flag, which is read after join.
    bool same1 = false, same2 = false;
    std::thread t1(worker, &same1), t2(worker, &same2);
    t1.join();
    t2.join();
    EXPECT_TRUE(same1);
    EXPECT_TRUE(same2);
}

}  // namespace
