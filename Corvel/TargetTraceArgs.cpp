#include "TargetTraceArgs.h"

#include <utility>

const TargetTraceArg kDefaultTargetTraceArg = {
    30,      // reservedInt0
    60,      // minHistoryFrames
    60,      // scaleWindow
    30,      // motionWindow
    60,      // centerWindow
    200,     // maxHistory
    3,       // matchWindow
    15,      // confirmFrames
    30,      // lostFrames
    0.3f,    // maxMatchCost
    0.7f,    // motionOnRatio
    0.2f,    // motionOffRatio
    0.2f,    // areaVarOn
    0.1f,    // areaVarOff
    1.0f,    // startDelaySec
    0.001f,  // minBoxArea
};

DataGuard<std::shared_ptr<TargetTraceArg>, std::recursive_mutex> traceArgsGuard;

std::shared_ptr<TargetTraceArg> getTraceArgs() {
    {
        std::lock_guard<std::recursive_mutex> lock(traceArgsGuard.mutex);
        if (traceArgsGuard.value) return traceArgsGuard.value;
    }
    auto defaults = std::make_shared<TargetTraceArg>(kDefaultTargetTraceArg);
    std::lock_guard<std::recursive_mutex> lock(traceArgsGuard.mutex);
    // A set from another thread may have landed since the first look: keep it.
    if (!traceArgsGuard.value) traceArgsGuard.value = std::move(defaults);
    return traceArgsGuard.value;
}

std::shared_ptr<TargetTraceArg> singleton_TargetTraceArgs() { return getTraceArgs(); }

void setTraceArgs(const TargetTraceArg& args) {
    auto fresh = std::make_shared<TargetTraceArg>(args);
    std::shared_ptr<TargetTraceArg> previous;
    {
        std::lock_guard<std::recursive_mutex> lock(traceArgsGuard.mutex);
        previous = std::move(traceArgsGuard.value);
        traceArgsGuard.value = std::move(fresh);
    }
    // `previous` is released here, outside the lock.
}

void set_target_trace_args(const TargetTraceArg& args) { setTraceArgs(args); }
