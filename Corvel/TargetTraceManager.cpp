/*
 * Turns each frame's detections into track updates. update copies the table under the table lock,
 * scores every detection against every track, and assigns pairs greedily from the cheapest. It
 * then starts tracks for the leftover boxes, drops lost tracks and swaps the new table in. The
 * copy shares the track objects, so appends reach tracks that readers may already hold.
 */
#include "TargetTraceManager.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "TargetTraceArgs.h"

namespace {

struct Candidate {
    size_t box;
    uint32_t trackId;
    float cost;
};

using Table = std::unordered_map<uint32_t, std::shared_ptr<TargetTrace>>;

}  // namespace

std::shared_ptr<TargetTraceManager> singleton_TargetTraceManager() {
    static const std::shared_ptr<TargetTraceManager> instance =
        std::make_shared<TargetTraceManager>();
    return instance;
}

void TargetTraceManager::update(const std::vector<BoundBox<float>>& boxes) {
    std::lock_guard<std::recursive_mutex> serial(updateMutex);
    const uint64_t frame = ++frameIndex;

    Table working;
    {
        std::lock_guard<std::recursive_mutex> lock(tracesMutex);
        working = traces;
    }

    const int32_t matchWindow = singleton_TargetTraceArgs()->matchWindow;
    const float maxMatchCost = singleton_TargetTraceArgs()->maxMatchCost;

    std::vector<Candidate> candidates;
    candidates.reserve(boxes.size() * working.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        const BoundBox<float> detection = boxes[i];
        const std::function<float(const BoundBox<float>&)> cost =
            [detection](const BoundBox<float>& h) { return boxMatchCost(detection, h); };
        for (const auto& entry : working) {
            candidates.push_back({i, entry.first, entry.second->meric(cost, matchWindow)});
        }
    }
    // std::sort is not stable, so equal costs may come out in any order.
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });

    std::vector<bool> used(boxes.size(), false);
    std::unordered_set<uint32_t> assigned;
    for (const Candidate& c : candidates) {
        // Costs ascend, so the first one above the limit ends matching. Costs 0.1 (box 0, A), 0.15
        // (box 1, A) and 0.2 (box 1, B) with a limit of 0.3 give box 0 to A and box 1 to B.
        if (c.cost > maxMatchCost) break;
        if (used[c.box] || assigned.count(c.trackId) != 0) continue;
        working.at(c.trackId)->append(boxes[c.box], frame);
        used[c.box] = true;
        assigned.insert(c.trackId);
    }

    for (size_t i = 0; i < boxes.size(); ++i) {
        if (used[i]) continue;
        const uint32_t id = ++lastId;
        // A count or cap of 0 takes the settings current at this update. Ids start at 1.
        working[id] = std::make_shared<TargetTrace>(boxes[i], frame, 0, 0, 0, id);
    }

    for (auto it = working.begin(); it != working.end();) {
        // Matched and new tracks have lastFrame equal to frame, so only a loss span of 0 drops
        // them here.
        if (it->second->lost(frame)) {
            it = working.erase(it);
        } else {
            ++it;
        }
    }

    std::lock_guard<std::recursive_mutex> lock(tracesMutex);
    traces.swap(working);
    // The previous table (now in `working`) is released after the unlock.
}

std::vector<std::shared_ptr<TargetTrace>> TargetTraceManager::getTraces(bool onlyConfirmed) {
    Table copy;
    {
        std::lock_guard<std::recursive_mutex> lock(tracesMutex);
        copy = traces;
    }
    std::vector<std::shared_ptr<TargetTrace>> out;
    out.reserve(copy.size());
    for (const auto& entry : copy) {
        const auto& trace = entry.second;
        if (onlyConfirmed && !(trace->confirmed.load() && trace->hasEnoughFrames())) continue;
        out.push_back(trace);
    }
    return out;
}

void TargetTraceManager::clear() {
    // Takes the update lock before the table lock, the same order as update, so the two cannot
    // deadlock.
    std::lock_guard<std::recursive_mutex> serial(updateMutex);
    Table empty;
    std::lock_guard<std::recursive_mutex> lock(tracesMutex);
    traces.swap(empty);
}
