#include "DcmAlgo.h"

// ---- reference framing ------------------------------------------------------
#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

float ref_center_x(const BoundBox<float>& b) { return (b.x1 + b.x2) * 0.5f; }
float ref_center_y(const BoundBox<float>& b) { return (b.y1 + b.y2) * 0.5f; }
float ref_box_height(const BoundBox<float>& b) { return b.y2 - b.y1; }

bool finite_box(const BoundBox<float>& b) {
    return std::isfinite(b.x1) && std::isfinite(b.y1) && std::isfinite(b.x2) && std::isfinite(b.y2);
}

// The one guard of reference framing: a spread that is not a number ends the
// process, so that no such value reaches the window and the smoothing filters.
void check_spread(float standard) { CHECK(standard >= 0); }

}  // namespace

float computeAlphaRef(const std::vector<BoundBox<float>>& boxes, float k, float minAlpha,
                      bool vertical) {
    if (boxes.empty()) return 1.0f;

    BoundBox<float> left(1.f, 1.f, 1.f, 1.f);
    BoundBox<float> right(0.f, 0.f, 0.f, 0.f);
    for (const auto& b : boxes) {
        if (ref_center_x(b) < ref_center_x(left)) left = b;
        if (ref_center_x(b) > ref_center_x(right)) right = b;
    }
    // A box with a coordinate that is not a finite number has no place in the
    // frame: the spread is then not a number either, and the check below ends
    // the process before it could reach the window and the smoothing filters.
    const bool allFinite = std::all_of(boxes.begin(), boxes.end(), finite_box);
    const float standard = allFinite ? ref_center_x(right) - ref_center_x(left)
                                     : std::numeric_limits<float>::quiet_NaN();
    check_spread(standard);
    // The margin is measured in box heights, for the horizontal spread too.
    float alpha = (standard + k * ref_box_height(left)) + k * ref_box_height(right);

    if (vertical) {
        BoundBox<float> top(1.f, 1.f, 1.f, 1.f);
        BoundBox<float> bottom(0.f, 0.f, 0.f, 0.f);
        for (const auto& b : boxes) {
            if (ref_center_y(b) < ref_center_y(top)) top = b;
            if (ref_center_y(b) > ref_center_y(bottom)) bottom = b;
        }
        const float alphaV = (ref_center_y(bottom) - ref_center_y(top) + k * ref_box_height(top)) +
                             k * ref_box_height(bottom);
        if (alpha < alphaV) alpha = alphaV;
    }

    if (alpha < 0.f) {
        alpha = 0.f;
    } else if (alpha > 1.f) {
        alpha = 1.f;
    }
    return minAlpha >= alpha ? minAlpha : alpha;
}

std::pair<float, float> calcRefPosByTarBoxes(const std::vector<BoundBox<float>>& boxes, float alpha,
                                             float verticalPos) {
    if (boxes.empty()) return {0.5f, 0.5f};
    float sx = 0.f;
    float sy = 0.f;
    float n = 0.f;
    for (const auto& b : boxes) {
        sx += (b.x1 + b.x2) * 0.5f;
        sy += (b.y1 + b.y2) * 0.5f;
        n += 1.f;
    }
    return {sx / n, sy / n - (verticalPos - 0.5f) * alpha};
}

float getAlphaRequiredByPos(const std::pair<float, float>& pos, float minAlpha) {
    const float ax = 1.f - (std::fabs(pos.first - 0.5f) + std::fabs(pos.first - 0.5f));
    const float ay = 1.f - (std::fabs(pos.second - 0.5f) + std::fabs(pos.second - 0.5f));
    const float m = ax <= ay ? ax : ay;
    return m >= minAlpha ? m : minAlpha;
}

std::pair<float, float> correctedPosByAlpha(const std::pair<float, float>& pos, float alpha) {
    const float h = (1.f - alpha) * 0.5f;
    const float lo = 0.5f - h;
    const float hi = h + 0.5f;
    auto fit = [lo, hi](float v) {
        if (v < lo) return lo;
        if (v > hi) return hi;
        return v;
    };
    return {fit(pos.first), fit(pos.second)};
}

std::vector<float> computeContextRoiRef(const std::vector<BoundBox<float>>& boxes,
                                        const ContextRefArgs& args, bool noShrink) {
    float alpha = computeAlphaRef(boxes, args.marginWide, args.minAlpha, args.vertical);
    std::pair<float, float> pos = calcRefPosByTarBoxes(boxes, alpha, args.verticalPos);
    if (!noShrink) {
        float req = getAlphaRequiredByPos(pos, args.minAlpha);
        const float tight = computeAlphaRef(boxes, args.marginTight, args.minAlpha, args.vertical);
        const float step = 0.01f;
        // Narrow a window that does not fit around the targets, but never
        // below the tight-margin window or the smallest side.
        while (alpha - req > step && alpha - args.minAlpha > step && alpha - tight > step) {
            alpha = alpha - step;
            pos = calcRefPosByTarBoxes(boxes, alpha, args.verticalPos);
            req = getAlphaRequiredByPos(pos, args.minAlpha);
        }
    }
    pos = correctedPosByAlpha(pos, alpha);
    // Finite boxes can still give a window that is not: their coordinate sums
    // can overflow a float. Such a window ends the process as a box that is
    // not a number does.
    const bool finite =
        std::isfinite(alpha) && std::isfinite(pos.first) && std::isfinite(pos.second);
    check_spread(finite ? 0.0f : std::numeric_limits<float>::quiet_NaN());
    return {alpha, pos.first, pos.second};
}

// ---- tracking update --------------------------------------------------------
#include <algorithm>
#include <cstring>

#include "Factories.h"
#include "ImageBase.h"
#include "NetworkFaceDetector.h"
#include "TargetTraceArgs.h"
#include "TargetTraceManager.h"

namespace {

constexpr uint64_t kFaceLabel = 2;
constexpr uint64_t kFaceDetectorNetwork = 0;
constexpr int32_t kMaxReportedTraces = 20;

void fill_target(const TargetTrace& trace, float scale, DcmTarget& target) {
    target.id = trace.id;
    const BoundBox<float> box = trace.newestBox();
    target.box[0] = box.x1;
    target.box[1] = box.y1;
    target.box[2] = box.x2;
    target.box[3] = box.y2;
    target.scale = scale;
    const std::vector<float> area = trace.center_area();
    for (size_t k = 0; k < 4; ++k) target.centerArea[k] = area[k];
    target.motionRatio = trace.motionRatio.load();
    target.areaVariation = trace.areaVariation.load();
    target.moving = trace.moving.load() ? 1 : 0;
}

}  // namespace

std::vector<BoundBox<float>> trackable_face_boxes(const DetectionResults& results,
                                                  float minBoxArea) {
    std::vector<BoundBox<float>> kept;
    const auto faces = results.find(kFaceLabel);
    if (faces == results.end()) return kept;
    kept.reserve(faces->second.size());
    for (const ScoredBBox<float>& detection : faces->second) {
        const BoundBox<float>& b = detection.box;
        const float area = (b.x2 - b.x1) * (b.y2 - b.y1);
        if (minBoxArea > area) continue;
        kept.push_back(b);
    }
    return kept;
}

void dcm_update(const std::shared_ptr<ImageBase>& image) {
    static const std::shared_ptr<NetworkFaceDetector> dcmUpdateRunner =
        produce_NetworkSpecific<NetworkFaceDetector>(kFaceDetectorNetwork, SIVENTO_CALLER_TAG());
    const std::shared_ptr<TargetTraceArg> args = singleton_TargetTraceArgs();
    const DetectionResults results = dcmUpdateRunner->run_once(image);
    singleton_TargetTraceManager()->update(trackable_face_boxes(results, args->minBoxArea));
}

void dcm_reset() { singleton_TargetTraceManager()->clear(); }

void dcm_report_traces(SiventoDcmResult& out) {
    std::memset(out.reserved, 0, sizeof(out.reserved));
    const auto traces = singleton_TargetTraceManager()->getTraces(true);
    const int32_t count =
        static_cast<int32_t>(std::min(traces.size(), static_cast<size_t>(kMaxReportedTraces)));
    out.count = count;
    for (int32_t i = 0; i < count; ++i) {
        fill_target(*traces[i], traces[i]->meanScale.load(), out.targets[i]);
    }
}

void dcm_report_largest_trace(SiventoDcmResult& out) {
    std::memset(out.reserved, 0, sizeof(out.reserved));
    const auto traces = singleton_TargetTraceManager()->getTraces(true);
    if (traces.empty()) {
        out.count = 0;
        return;
    }
    // Each pair is computed once, so that the choice stays consistent even
    // if a track changes meanwhile; the first of equal largest pairs wins.
    size_t best = 0;
    std::pair<float, float> bestPair = traces[0]->scale();
    for (size_t i = 1; i < traces.size(); ++i) {
        const std::pair<float, float> pair = traces[i]->scale();
        if (bestPair < pair) {
            best = i;
            bestPair = pair;
        }
    }
    out.count = 1;
    fill_target(*traces[best], bestPair.first, out.targets[0]);
}
