// One tracked face: its matched boxes and the statistics over the newest ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "BoundBox.h"

// A track. Always made with make_shared and shared between the track table,
// a running update and the readers of the table.
//
// Flags and statistics are atomics, so that a reader on another thread sees
// each of them whole. The box history (and `consecutive`, `lastFrame`) sits
// behind `historyMutex`: every member function below takes it, so a reader
// never sees a history that an update is changing. Code that touches
// `history` directly (tests) must hold the lock or own the only reference.
class TargetTrace {
  public:
    // Starts a track at `box` seen in `frame`. A count or cap given as 0 is
    // taken from the tracking settings field of the same name.
    TargetTrace(const BoundBox<float>& box, uint64_t frame, int32_t confirmFrames,
                int32_t lostFrames, int32_t maxHistory, uint32_t id);

    TargetTrace(const TargetTrace&) = delete;
    TargetTrace& operator=(const TargetTrace&) = delete;

    // Adds the box matched in `frame`; updates confirmation, the history and,
    // once the track has enough frames, its statistics and moving flag.
    void append(const BoundBox<float>& box, uint64_t frame);
    // True when `now` lies before the newest box or `lostFrames` or more
    // frames after it. A negative loss count counts as 0.
    bool lost(uint64_t now) const;
    // True when the history holds at least the settings' minHistoryFrames boxes.
    bool hasEnoughFrames() const;
    // The smallest `cost` over the newest `n` history boxes; the largest finite
    // float when there is none. A NaN cost is never taken.
    float meric(const std::function<float(const BoundBox<float>&)>& cost, int32_t n) const;
    // (square root of the mean area, standard deviation / mean of the area)
    // over the newest scaleWindow boxes. A variance that rounding makes
    // negative counts as 0, so equal areas give a variation of 0.
    std::pair<float, float> scale() const;
    // The largest distance between the centres of two of the newest
    // motionWindow boxes.
    float motion_offset() const;
    // {min cx, max cx, min cy, max cy} over the newest centerWindow boxes;
    // all 0 for an empty history or a window below 1.
    std::vector<float> center_area() const;

    // The newest history box (the track always holds at least one).
    BoundBox<float> newestBox() const;
    // A copy of the whole history, oldest first.
    std::vector<BoundBox<float>> historyCopy() const;

    const uint32_t id;
    uint64_t lastFrame;
    std::atomic<bool> confirmed{false};
    int32_t consecutive = 0;
    int32_t confirmFrames;
    int32_t lostFrames;
    int32_t maxHistory;
    std::vector<BoundBox<float>> history;
    std::atomic<bool> moving{false};
    std::atomic<float> motionRatio{0.0f};
    std::atomic<float> meanScale{0.0f};
    std::atomic<float> areaVariation{0.0f};

    // Guards history, consecutive and lastFrame. Recursive: append works
    // through the other members while it holds it.
    mutable std::recursive_mutex historyMutex;
};

// Match distance of a detection `d` against a history box `h`: the L1
// distance over the four corner values and the two centre values.
float boxMatchCost(const BoundBox<float>& d, const BoundBox<float>& h);
