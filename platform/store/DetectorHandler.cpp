// Anchor-grid detector decoding: per level a score tensor (one logit per
// anchor) and a box tensor (per anchor dx, dy, w, h in input pixels, then
// values the decoding ignores), then overlap suppression.
#include "DetectorHandler.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "DatabaseBase.h"

namespace {

// One feature level: its anchor grid and the resource ids of its score and box tensors. anchors()
// is the exact value count the score tensor must hold, width × height × anchors per cell, computed
// in size_t so large grids do not overflow int.
struct Level {
    std::string feature;
    uint64_t scoreId = 0;
    uint64_t boxId = 0;
    int gridWidth = 0;
    int gridHeight = 0;
    int anchorsPerCell = 0;
    size_t anchors() const { return size_t(gridWidth) * gridHeight * anchorsPerCell; }
};

// Formats an id as "0x" followed by lowercase hex digits, for the missing-tensor message.
std::string hex(uint64_t v) {
    std::ostringstream os;
    os << "0x" << std::hex << v;
    return os.str();
}

}  // namespace

// Settings read once by the constructor; convert() only reads them, which is why it can be const.
struct DetectorHandler::Impl {
    std::string source;  // parameter file, for messages
    float inputWidth = 0;
    float inputHeight = 0;
    int boxValues = 4;
    bool sigmoid = true;
    float scoreThreshold = 0;
    float iouThreshold = 0;
    size_t maxBoxes = 0;
    uint64_t label = 0;
    std::vector<Level> levels;

    // Finds `id` in `resources` and stops the process through CHECK when the id is absent or its
    // resource is not a ResourceTensor. The message names the level's feature and whether the
    // score or box tensor was wanted.
    const ResourceTensor& tensor(const ResourceMap& resources, uint64_t id, const Level& level,
                                 const char* role) const {
        auto it = resources.find(id);
        const ResourceTensor* t =
            it == resources.end() ? nullptr : dynamic_cast<const ResourceTensor*>(it->second.get());
        CHECK(t != nullptr) << "detector " << source << ": the " << role << " tensor of "
                            << level.feature << " (resource " << hex(id)
                            << ") is missing or not a tensor";
        return *t;
    }
};

DetectorHandler::DetectorHandler(
    std::shared_ptr<const ParamCfg> params,
    const std::unordered_map<std::string, uint64_t>& featureNames,
    const std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>>& featureTensors)
    : _impl(std::make_unique<Impl>()) {
    CHECK(params) << "detector handler without parameters";
    Impl& d = *_impl;
    d.source = params->underlying() ? params->underlying()->source() : std::string("<none>");
    const std::string& src = d.source;

    d.inputWidth = static_cast<float>(params->select_single<int>("detector/inputWidth", true, 0));
    d.inputHeight = static_cast<float>(params->select_single<int>("detector/inputHeight", true, 0));
    CHECK(d.inputWidth > 0 && d.inputHeight > 0)
        << "detector " << src << ": input size must be positive";

    // Only this coding is accepted, because convert() decodes the dx, dy, w, h layout and nothing
    // else.
    const std::string coding = params->select_single("detector/boxCoding", true, "");
    CHECK(coding == "blazeface") << "detector " << src << ": unknown box coding \"" << coding
                                 << "\"";
    // boxValues is the stride between anchors in the box tensor; only the first four values of
    // each stride are read.
    d.boxValues = params->select_single<int>("detector/boxValues", true, 0);
    CHECK(d.boxValues >= 4 && d.boxValues <= 1024)
        << "detector " << src << ": boxValues must be 4..1024, got " << d.boxValues;

    const std::string activation = params->select_single("detector/scoreActivation", true, "");
    CHECK(activation == "sigmoid" || activation == "none")
        << "detector " << src << ": unknown score activation \"" << activation << "\"";
    // With "none", raw scores are compared to the threshold directly.
    d.sigmoid = activation == "sigmoid";

    d.scoreThreshold = params->select_single<float>("detector/scoreThreshold", true, 0.0f);
    CHECK(d.scoreThreshold > 0.0f && d.scoreThreshold <= 1.0f)
        << "detector " << src << ": scoreThreshold must lie in (0, 1], got " << d.scoreThreshold;
    d.iouThreshold = params->select_single<float>("detector/iouThreshold", true, 0.0f);
    CHECK(d.iouThreshold > 0.0f && d.iouThreshold <= 1.0f)
        << "detector " << src << ": iouThreshold must lie in (0, 1], got " << d.iouThreshold;
    // Read as int so that zero and negative values are rejected before the cast to size_t.
    const int maxBoxes = params->select_single<int>("detector/maxBoxes", true, 0);
    CHECK(maxBoxes > 0) << "detector " << src << ": maxBoxes must be positive, got " << maxBoxes;
    d.maxBoxes = static_cast<size_t>(maxBoxes);
    d.label = params->select_single<uint64_t>("detector/label", true, 0);

    // Each subkey under "levels" becomes one level, in the order subkeys() returns them. The name
    // maps to a level id, and that id maps to the pair (score id, box id). The grid bounds keep
    // anchors() × boxValues at or below 2^40.
    const std::vector<std::string> features = params->subkeys("levels", false);
    CHECK(!features.empty()) << "detector " << src << ": no feature levels under \"levels\"";
    for (const std::string& f : features) {
        auto name = featureNames.find(f);
        CHECK(name != featureNames.end())
            << "detector " << src << ": unknown feature name \"" << f << "\"";
        auto pair = featureTensors.find(name->second);
        CHECK(pair != featureTensors.end()) << "detector " << src << ": no tensors for feature "
                                            << f << " (level " << name->second << ")";
        Level level;
        level.feature = f;
        level.scoreId = pair->second.first;
        level.boxId = pair->second.second;
        const std::string base = "levels/" + f + "/";
        level.gridWidth = params->select_single<int>(base + "gridWidth", true, 0);
        level.gridHeight = params->select_single<int>(base + "gridHeight", true, 0);
        level.anchorsPerCell = params->select_single<int>(base + "anchorsPerCell", true, 0);
        CHECK(level.gridWidth > 0 && level.gridHeight > 0 && level.anchorsPerCell > 0 &&
              level.gridWidth <= 4096 && level.gridHeight <= 4096 && level.anchorsPerCell <= 64)
            << "detector " << src << ": feature " << f << " has an unusable anchor grid "
            << level.gridWidth << "x" << level.gridHeight << "x" << level.anchorsPerCell;
        d.levels.push_back(level);
    }
}

DetectorHandler::~DetectorHandler() = default;

// Decodes every level, keeps the boxes that pass the score and validity checks, then greedily
// suppresses overlaps.
DetectionResults DetectorHandler::convert(const ResourceMap& resources,
                                          const BoundBox<float>& validBox) const {
    const Impl& d = *_impl;
    std::vector<ScoredBBox<float>> candidates;
    for (const Level& level : d.levels) {
        const ResourceTensor& scores = d.tensor(resources, level.scoreId, level, "score");
        const ResourceTensor& boxes = d.tensor(resources, level.boxId, level, "box");
        const size_t n = level.anchors();
        // Both counts must match exactly; any mismatch is fatal.
        CHECK(scores.count() == n)
            << "detector " << d.source << ": score tensor of " << level.feature << " holds "
            << scores.count() << " values, the anchor grid has " << n << " anchors";
        CHECK(boxes.count() == n * d.boxValues)
            << "detector " << d.source << ": box tensor of " << level.feature << " holds "
            << boxes.count() << " values, expected " << n * d.boxValues;
        const float* s = scores.data();
        const float* b = boxes.data();
        for (size_t i = 0; i < n; ++i) {
            // For example, logit 0 gives 0.5, which a threshold of 0.5 keeps.
            const float score = d.sigmoid ? 1.0f / (1.0f + std::exp(-s[i])) : s[i];
            if (!(score >= d.scoreThreshold)) continue;  // also drops NaN
            // The anchors of one cell are consecutive, and cells run row by row. Example: on a
            // 16×16 grid with 2 anchors per cell, i=37 gives cell 18, column 2, row 1, so
            // ax=2.5/16=0.15625 and ay=1.5/16=0.09375.
            const size_t cell = i / level.anchorsPerCell;
            const float ax = (static_cast<float>(cell % level.gridWidth) + 0.5f) / level.gridWidth;
            const float ay = (static_cast<float>(cell / level.gridWidth) + 0.5f) / level.gridHeight;
            const float* r = b + i * d.boxValues;
            // Pixel offsets and sizes are divided by the input size to get normalised coordinates;
            // dx=16 on a 128-wide input moves the centre by 0.125.
            const float cx = ax + r[0] / d.inputWidth;
            const float cy = ay + r[1] / d.inputHeight;
            const float w = r[2] / d.inputWidth;
            const float h = r[3] / d.inputHeight;
            // Width and height must be strictly positive; written as negated comparisons, the test
            // also rejects NaN.
            if (!std::isfinite(cx) || !std::isfinite(cy) || !(w > 0.0f) || !(h > 0.0f) ||
                !std::isfinite(w) || !std::isfinite(h)) {
                continue;
            }
            // Detections centred outside the part of the input that holds the
            // frame come from the padding.
            if (cx < validBox.x1 || cx > validBox.x2 || cy < validBox.y1 || cy > validBox.y2)
                continue;
            ScoredBBox<float> sb;
            sb.score = score;
            sb.box.reset({cx, cy, w, h}, false, true);
            candidates.push_back(sb);
        }
    }
    // A stable sort by descending score leaves equal scores in level and anchor order, so the
    // result does not vary between runs.
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const ScoredBBox<float>& a, const ScoredBBox<float>& b) { return a.score > b.score; });
    std::vector<ScoredBBox<float>> kept;
    for (const auto& c : candidates) {
        // Each candidate is kept only if its IoU with every box kept so far is at most
        // iouThreshold; with a threshold of 1 nothing is suppressed. Selection stops once maxBoxes
        // are kept.
        if (kept.size() >= d.maxBoxes) break;
        bool overlaps = false;
        for (const auto& k : kept) {
            if (iou(c.box, k.box) > d.iouThreshold) {
                overlaps = true;
                break;
            }
        }
        if (!overlaps) kept.push_back(c);
    }
    DetectionResults results;
    // Every kept box goes under the single configured label. When nothing survives, the results
    // stay empty rather than holding an empty entry.
    if (!kept.empty()) results.emplace(d.label, std::move(kept));
    return results;
}
