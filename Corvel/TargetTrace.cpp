/*
 * Keeps one face track. append records each matched box with its frame, counts unbroken frame runs
 * toward confirmation, trims the history to its cap and, once it holds enough boxes, refreshes the
 * scale, area-variation and motion statistics that set the moving flag. The reading members walk
 * the history newest first. All of them take the recursive history lock and read windows and
 * thresholds from the current settings on each call.
 */
#include "TargetTrace.h"

#include <cmath>
#include <limits>

#include "TargetTraceArgs.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Returned by meric when it has nothing to compare, so that pair sorts last and fails any
// maxMatchCost below the largest float.
constexpr float kLargestCost = std::numeric_limits<float>::max();

float centerX(const BoundBox<float>& b) { return (b.x1 + b.x2) * 0.5f; }
float centerY(const BoundBox<float>& b) { return (b.y1 + b.y2) * 0.5f; }
float area(const BoundBox<float>& b) { return (b.x2 - b.x1) * (b.y2 - b.y1); }

}  // namespace

// A pure shift moves both corners and the centre: d = (0, 0, 0.2, 0.2) against h = (0.1, 0, 0.3,
// 0.2) costs 0.1 + 0.1 + 0.1 = 0.3.
float boxMatchCost(const BoundBox<float>& d, const BoundBox<float>& h) {
    float c = std::fabs(d.x1 - h.x1);
    c += std::fabs(d.y1 - h.y1);
    c += std::fabs(d.x2 - h.x2);
    c += std::fabs(d.y2 - h.y2);
    c += std::fabs(centerX(d) - centerX(h));
    c += std::fabs(centerY(d) - centerY(h));
    return c;
}

TargetTrace::TargetTrace(const BoundBox<float>& box, uint64_t frame, int32_t confirmFrames_,
                         int32_t lostFrames_, int32_t maxHistory_, uint32_t id_)
    : id(id_), lastFrame(frame) {
    confirmFrames =
        confirmFrames_ != 0 ? confirmFrames_ : singleton_TargetTraceArgs()->confirmFrames;
    lostFrames = lostFrames_ != 0 ? lostFrames_ : singleton_TargetTraceArgs()->lostFrames;
    maxHistory = maxHistory_ != 0 ? maxHistory_ : singleton_TargetTraceArgs()->maxHistory;
    history.push_back(box);
    meanScale.store(std::sqrt(area(box)));
}

void TargetTrace::append(const BoundBox<float>& box, uint64_t frame) {
    Lock lock(historyMutex);
    // Only an update in the very next frame extends the run, and confirmed is never cleared here.
    // With 15 confirm frames, a track started at frame 1 and matched in frames 2 to 16 confirms at
    // frame 16.
    if (frame == lastFrame + 1) {
        // Saturates instead of overflowing after 2^31 - 1 frames in a row.
        if (consecutive < std::numeric_limits<int32_t>::max()) ++consecutive;
        if (consecutive >= confirmFrames) confirmed.store(true);
    } else {
        consecutive = 0;
    }
    lastFrame = frame;

    history.push_back(box);
    // One box leaves per append, so a negative cap keeps the length the history already had.
    if (history.size() > static_cast<size_t>(maxHistory > 0 ? maxHistory : 0)) {
        history.erase(history.begin());
    }

    if (!hasEnoughFrames()) return;

    const auto sv = scale();
    meanScale.store(sv.first);
    areaVariation.store(sv.second);
    // Motion is taken relative to face size: a centre spread of 0.08 with a scale of 0.1 gives
    // 0.8, above the default on ratio of 0.7.
    motionRatio.store(motion_offset() / meanScale.load());

    const float ratio = motionRatio.load();
    const float variation = areaVariation.load();
    if (ratio > singleton_TargetTraceArgs()->motionOnRatio) {
        moving.store(true);
    } else if (variation > singleton_TargetTraceArgs()->areaVarOn) {
        moving.store(true);
    }
    // Between the on and off thresholds the flag keeps its last value, so it does not flicker
    // around a single threshold.
    if (ratio < singleton_TargetTraceArgs()->motionOffRatio &&
        variation < singleton_TargetTraceArgs()->areaVarOff) {
        moving.store(false);
    }
}

bool TargetTrace::lost(uint64_t now) const {
    Lock lock(historyMutex);
    if (now < lastFrame) return true;
    const uint64_t span = lostFrames > 0 ? static_cast<uint64_t>(lostFrames) : 0;
    // With 30 loss frames and the newest box in frame 100, the track is lost from frame 130. A
    // span of 0 makes it lost in the frame it was last seen.
    return now >= lastFrame + span;
}

bool TargetTrace::hasEnoughFrames() const {
    Lock lock(historyMutex);
    const int64_t size = static_cast<int64_t>(history.size());
    return size >= singleton_TargetTraceArgs()->minHistoryFrames;
}

float TargetTrace::meric(const std::function<float(const BoundBox<float>&)>& cost,
                         int32_t n) const {
    Lock lock(historyMutex);
    float best = kLargestCost;
    if (history.empty() || n < 1) return best;
    const size_t take = std::min(static_cast<size_t>(n), history.size());
    for (size_t i = 0; i < take; ++i) {
        const float c = cost(history[history.size() - 1 - i]);
        if (c < best) best = c;
    }
    return best;
}

std::pair<float, float> TargetTrace::scale() const {
    Lock lock(historyMutex);
    if (history.empty()) return {0.0f, 0.0f};
    float sum = 0.0f;
    float sumSquares = 0.0f;
    int64_t taken = 0;
    for (size_t i = history.size(); i > 0; --i) {
        if (taken >= singleton_TargetTraceArgs()->scaleWindow) break;
        const float a = area(history[i - 1]);
        const float aa = a * a;
        sumSquares += aa;
        sum += a;
        ++taken;
    }
    if (taken == 0) return {0.0f, 0.0f};
    const float k = static_cast<float>(taken);
    const float mean = sum / k;
    const float meanSquared = mean * mean;
    // Areas 0.01, 0.01 and 0.04 give a mean of 0.02 and a variance of 0.0006 - 0.0004 = 0.0002, so
    // the result is about (0.141, 0.707).
    float variance = sumSquares / k - meanSquared;
    // Equal areas can leave a tiny negative variance after rounding.
    if (variance < 0.0f) variance = 0.0f;
    return {std::sqrt(mean), std::sqrt(variance) / mean};
}

float TargetTrace::motion_offset() const {
    Lock lock(historyMutex);
    if (history.empty()) return 0.0f;
    std::vector<BoundBox<float>> recent;
    for (size_t i = history.size(); i > 0; --i) {
        if (static_cast<int64_t>(recent.size()) >= singleton_TargetTraceArgs()->motionWindow) {
            break;
        }
        recent.push_back(history[i - 1]);
    }
    float largest = 0.0f;
    for (size_t i = 0; i < recent.size(); ++i) {
        const float cxi = centerX(recent[i]);
        const float cyi = centerY(recent[i]);
        for (size_t j = i + 1; j < recent.size(); ++j) {
            const double dx = static_cast<double>(cxi - centerX(recent[j]));
            const double dy = static_cast<double>(cyi - centerY(recent[j]));
            const float d = static_cast<float>(std::sqrt(dx * dx + dy * dy));
            if (d > largest) largest = d;
        }
    }
    return largest;
}

std::vector<float> TargetTrace::center_area() const {
    Lock lock(historyMutex);
    // Because of these starting bounds, the returned min never exceeds 1 and the max is never
    // below 0, even for centres outside that range.
    float minX = 1.0f, maxX = 0.0f, minY = 1.0f, maxY = 0.0f;
    int64_t taken = 0;
    for (size_t i = history.size(); i > 0; --i) {
        if (taken >= singleton_TargetTraceArgs()->centerWindow) break;
        const float cx = centerX(history[i - 1]);
        const float cy = centerY(history[i - 1]);
        if (cx < minX) minX = cx;
        if (cx > maxX) maxX = cx;
        if (cy < minY) minY = cy;
        if (cy > maxY) maxY = cy;
        ++taken;
    }
    if (taken == 0) return {0.0f, 0.0f, 0.0f, 0.0f};
    return {minX, maxX, minY, maxY};
}

BoundBox<float> TargetTrace::newestBox() const {
    Lock lock(historyMutex);
    return history.empty() ? BoundBox<float>() : history.back();
}

std::vector<BoundBox<float>> TargetTrace::historyCopy() const {
    Lock lock(historyMutex);
    return history;
}
