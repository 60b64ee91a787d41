// Process-wide tracking settings, held as immutable snapshots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "DataGuard.h"
#include "sivento.h"

// Tracking settings: nine int32 then seven floats, in the order of
// TraceArgsInput (the C record that sets them).
struct TargetTraceArg {
    int32_t reservedInt0;      // reserved: carried and copied, never read
    int32_t minHistoryFrames;  // boxes a track needs before it has enough frames
    int32_t scaleWindow;       // newest boxes over which scale and area variation are taken
    int32_t motionWindow;      // newest boxes among which the motion offset is taken
    int32_t centerWindow;      // newest boxes over which the centre range is taken
    int32_t maxHistory;        // history cap of a new track
    int32_t matchWindow;       // newest boxes a detection is matched against
    int32_t confirmFrames;     // consecutive matched updates that confirm a new track
    int32_t lostFrames;        // updates without a match after which a new track is lost
    float maxMatchCost;        // largest accepted match cost
    float motionOnRatio;       // motion ratio above which `moving` turns on
    float motionOffRatio;      // motion ratio below which `moving` may turn off
    float areaVarOn;           // area variation above which `moving` turns on
    float areaVarOff;          // area variation below which `moving` may turn off
    float startDelaySec;       // controller's delayed-mode start delay, seconds
    float minBoxArea;          // smallest tracked detection area (normalised units)
};

static_assert(sizeof(TargetTraceArg) == sizeof(TraceArgsInput), "TargetTraceArg size");
static_assert(offsetof(TargetTraceArg, reservedInt0) == offsetof(TraceArgsInput, reservedInt0),
              "TargetTraceArg.reservedInt0");
static_assert(offsetof(TargetTraceArg, minHistoryFrames) ==
                  offsetof(TraceArgsInput, minHistoryFrames),
              "TargetTraceArg.minHistoryFrames");
static_assert(offsetof(TargetTraceArg, scaleWindow) == offsetof(TraceArgsInput, scaleWindow),
              "TargetTraceArg.scaleWindow");
static_assert(offsetof(TargetTraceArg, motionWindow) == offsetof(TraceArgsInput, motionWindow),
              "TargetTraceArg.motionWindow");
static_assert(offsetof(TargetTraceArg, centerWindow) == offsetof(TraceArgsInput, centerWindow),
              "TargetTraceArg.centerWindow");
static_assert(offsetof(TargetTraceArg, maxHistory) == offsetof(TraceArgsInput, maxHistory),
              "TargetTraceArg.maxHistory");
static_assert(offsetof(TargetTraceArg, matchWindow) == offsetof(TraceArgsInput, matchWindow),
              "TargetTraceArg.matchWindow");
static_assert(offsetof(TargetTraceArg, confirmFrames) == offsetof(TraceArgsInput, confirmFrames),
              "TargetTraceArg.confirmFrames");
static_assert(offsetof(TargetTraceArg, lostFrames) == offsetof(TraceArgsInput, lostFrames),
              "TargetTraceArg.lostFrames");
static_assert(offsetof(TargetTraceArg, maxMatchCost) == offsetof(TraceArgsInput, maxMatchCost),
              "TargetTraceArg.maxMatchCost");
static_assert(offsetof(TargetTraceArg, motionOnRatio) == offsetof(TraceArgsInput, motionOnRatio),
              "TargetTraceArg.motionOnRatio");
static_assert(offsetof(TargetTraceArg, motionOffRatio) == offsetof(TraceArgsInput, motionOffRatio),
              "TargetTraceArg.motionOffRatio");
static_assert(offsetof(TargetTraceArg, areaVarOn) == offsetof(TraceArgsInput, areaVarOn),
              "TargetTraceArg.areaVarOn");
static_assert(offsetof(TargetTraceArg, areaVarOff) == offsetof(TraceArgsInput, areaVarOff),
              "TargetTraceArg.areaVarOff");
static_assert(offsetof(TargetTraceArg, startDelaySec) == offsetof(TraceArgsInput, startDelaySec),
              "TargetTraceArg.startDelaySec");
static_assert(offsetof(TargetTraceArg, minBoxArea) == offsetof(TraceArgsInput, minBoxArea),
              "TargetTraceArg.minBoxArea");

// The built-in defaults; every default record is a copy of this table.
extern const TargetTraceArg kDefaultTargetTraceArg;

// The current settings snapshot. Empty until the first get or set.
extern DataGuard<std::shared_ptr<TargetTraceArg>, std::recursive_mutex> traceArgsGuard;

// The current snapshot, never empty. A snapshot never changes once stored:
// holders keep their values whatever is set later.
std::shared_ptr<TargetTraceArg> getTraceArgs();
// Same as getTraceArgs; every consumer of the settings calls this.
std::shared_ptr<TargetTraceArg> singleton_TargetTraceArgs();
// Makes a copy of `args` the current snapshot. No field is checked.
void setTraceArgs(const TargetTraceArg& args);
// Same as setTraceArgs.
void set_target_trace_args(const TargetTraceArg& args);
