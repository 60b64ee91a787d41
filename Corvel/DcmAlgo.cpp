#include "DcmAlgo.h"

// ---- reference framing ------------------------------------------------------
#include <glog/logging.h>

#include <cmath>

namespace {

float ref_center_x(const BoundBox<float>& b) { return (b.x1 + b.x2) * 0.5f; }
float ref_center_y(const BoundBox<float>& b) { return (b.y1 + b.y2) * 0.5f; }
float ref_box_height(const BoundBox<float>& b) { return b.y2 - b.y1; }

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
    const float standard = ref_center_x(right) - ref_center_x(left);
    CHECK(standard >= 0);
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
    return {alpha, pos.first, pos.second};
}

// ---- tracking update --------------------------------------------------------
