// The process-wide track table.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "BoundBox.h"
#include "TargetTrace.h"

// Ties the detections of successive frames into tracks.
//
// `tracesMutex` guards `traces` and is held only while the table is copied
// in or out, so readers never wait for matching work. `updateMutex` is held
// over each whole update and each clear: updates run one at a time, in the
// order of their frame indices, and a clear never lands in the middle of an
// update (where the update would store the old tracks back).
class TargetTraceManager {
  public:
    // One frame of tracking: matches `boxes` to the tracks greedily by
    // boxMatchCost, starts a track for every unmatched box and drops the
    // tracks that are lost.
    void update(const std::vector<BoundBox<float>>& boxes);
    // The tracks in the table's iteration order; with `onlyConfirmed` only
    // the confirmed ones that have enough frames.
    std::vector<std::shared_ptr<TargetTrace>> getTraces(bool onlyConfirmed);
    // Empties the table. Ids and the frame count go on.
    void clear();

    std::atomic<uint32_t> lastId{0};
    std::atomic<uint64_t> frameIndex{0};
    std::unordered_map<uint32_t, std::shared_ptr<TargetTrace>> traces;
    std::recursive_mutex tracesMutex;
    std::recursive_mutex updateMutex;
};

// The table, made on first use and kept until the process exits.
std::shared_ptr<TargetTraceManager> singleton_TargetTraceManager();
