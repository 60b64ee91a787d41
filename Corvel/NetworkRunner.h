// Network runners: one detector network turned into a per-frame operation.
//
// A runner owns a pool of working sets (the network's resource set and input
// image, made once and reused) and drives pre_work / work / post_work for one
// frame under its own mutex. Runners are made by produce_NetworkSpecific
// (Factories.h); runners of one network share its wrapper and frame resource
// store.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BoundBox.h"
#include "Clock.h"
#include "EnumStore.h"

class NetworkRunnerTrivial {
  public:
    // Name of the runner's network in the enum type "NETWORK" ("none" if the
    // enum file does not name it).
    virtual std::string print() const { return enum_name("NETWORK", networkType); }
    virtual ~NetworkRunnerTrivial() = default;

    uint64_t networkType = 0;
};

template <typename Outer, typename Inner>
class NetworkRunnerBase : public NetworkRunnerTrivial {
  public:
    NetworkRunnerBase() : lastRunMs(global_elapsed_ms()) {}
    ~NetworkRunnerBase() override = default;

    // A new working set.
    virtual std::shared_ptr<Inner> produce_inner() = 0;
    virtual void pre_work(Outer& outer, Inner& inner) = 0;
    virtual void work(Outer& outer, Inner& inner) = 0;
    virtual void post_work(Outer& outer, Inner& inner) = 0;

    // Pool of working sets: empty until the first run, then exactly one.
    std::vector<std::shared_ptr<Inner>> inners;
    // Time of construction or of the end of the last run.
    std::atomic<double> lastRunMs;
};

// A copy of `detections` with every box re-expressed in coordinates
// normalised to `validBox` (the frame's place in the network input).
inline DetectionResults project_detections(const DetectionResults& detections,
                                           const BoundBox<float>& validBox) {
    DetectionResults result = detections;
    for (auto& label : result) {
        for (auto& scored : label.second) scored.box = scored.box.project_onbox(validBox, true);
    }
    return result;
}
