// Axis-aligned boxes in normalised coordinates and the detection result map.
#pragma once

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

// A box {x1, y1, x2, y2}. The library uses it with coordinates normalised to
// a frame (0 = left/top edge, 1 = right/bottom edge).
template <typename T>
struct BoundBox {
    T x1 = 0;
    T y1 = 0;
    T x2 = 0;
    T y2 = 0;

    BoundBox() = default;
    BoundBox(T ax1, T ay1, T ax2, T ay2) : x1(ax1), y1(ay1), x2(ax2), y2(ay2) {}

    // Stores the four corner values as given.
    BoundBox& reset(T ax1, T ay1, T ax2, T ay2) {
        x1 = ax1;
        y1 = ay1;
        x2 = ax2;
        y2 = ay2;
        return *this;
    }

    // Sets the box from four values. With `centerSize` the values are
    // {cx, cy, w, h}, otherwise {x1, y1, x2, y2}. With `clip` each corner is
    // then clamped to [0, 1]. Fewer than four values leave the box unchanged.
    BoundBox& reset(const std::vector<T>& v, bool clip, bool centerSize) {
        if (v.size() < 4) return *this;
        if (centerSize) {
            const T hw = v[2] / T(2);
            const T hh = v[3] / T(2);
            reset(v[0] - hw, v[1] - hh, v[0] + hw, v[1] + hh);
        } else {
            reset(v[0], v[1], v[2], v[3]);
        }
        if (clip) clip01();
        return *this;
    }

    T width() const { return x2 - x1; }
    T height() const { return y2 - y1; }
    T area() const { return width() * height(); }
    T cx() const { return (x1 + x2) * T(0.5); }
    T cy() const { return (y1 + y2) * T(0.5); }

    void clip01() {
        auto c = [](T v) { return v < T(0) ? T(0) : (v > T(1) ? T(1) : v); };
        x1 = c(x1);
        y1 = c(y1);
        x2 = c(x2);
        y2 = c(y2);
    }

    // Re-expresses this box, given in the coordinates of an outer frame, in
    // coordinates normalised to `region` (itself given in the outer frame's
    // coordinates): region's top-left becomes (0, 0) and its bottom-right
    // (1, 1). With `clip` the result is clamped to [0, 1]. A region of zero
    // width or height gives the box unchanged.
    BoundBox project_onbox(const BoundBox& region, bool clip) const {
        const T rw = region.x2 - region.x1;
        const T rh = region.y2 - region.y1;
        if (rw == T(0) || rh == T(0)) return *this;
        BoundBox r((x1 - region.x1) / rw, (y1 - region.y1) / rh, (x2 - region.x1) / rw,
                   (y2 - region.y1) / rh);
        if (clip) r.clip01();
        return r;
    }
};

// Intersection over union of two boxes; 0 when they do not overlap or
// both are empty.
template <typename T>
T iou(const BoundBox<T>& a, const BoundBox<T>& b) {
    const T iw = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
    const T ih = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
    if (iw <= T(0) || ih <= T(0)) return T(0);
    const T inter = iw * ih;
    const T uni = a.area() + b.area() - inter;
    return uni > T(0) ? inter / uni : T(0);
}

// A scored detection: the score, then the box (20 bytes for float).
template <typename T>
struct ScoredBBox {
    T score = 0;
    BoundBox<T> box;
};

static_assert(sizeof(BoundBox<float>) == 16, "BoundBox<float> is four packed floats");
static_assert(sizeof(ScoredBBox<float>) == 20, "ScoredBBox<float> is score + box");

// Result of one detector run: label -> boxes, normalised coordinates.
using DetectionResults = std::unordered_map<uint64_t, std::vector<ScoredBBox<float>>>;
