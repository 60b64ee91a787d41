// One view-window control step with 1 and 20 targets, and the reference
// framing alone.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "DcmController.h"

namespace {

// Builds n boxes in a row, 0.04 wide and 0.05 tall, 0.045 apart, with ids from 1. For n = 20 the
// last box starts at x = 0.905 and ends at 0.945. The y value cycles through 0.30 to 0.34.
SiventoDcmResult targets(int n) {
    SiventoDcmResult r;
    // Zeroing clears every slot past n; n must not exceed the targets array.
    std::memset(&r, 0, sizeof(r));
    r.count = n;
    for (int i = 0; i < n; ++i) {
        const float x = 0.05f + 0.045f * static_cast<float>(i);
        const float y = 0.3f + 0.01f * static_cast<float>(i % 5);
        r.targets[i].id = static_cast<uint32_t>(i + 1);
        r.targets[i].box[0] = x;
        r.targets[i].box[1] = y;
        r.targets[i].box[2] = x + 0.04f;
        r.targets[i].box[3] = y + 0.05f;
    }
    return r;
}

// The host loop: each step's window is shown at the next step.
void BM_ControlStep(benchmark::State& state) {
    const SiventoDcmResult r = targets(static_cast<int>(state.range(0)));
    const bool delayed = state.range(1) != 0;
    DcmController c;
    DcmControlResult out;
    std::memset(&out, 0, sizeof(out));
    // The first step sees a current window from (0, 0) to (1, 1).
    out.currentRoi[2] = 1.0f;
    out.currentRoi[3] = 1.0f;
    for (auto _ : state) {
        c.run_once(&r, delayed, &out);
        // The window computed in this step becomes the current one for the next step, as in the
        // host loop.
        std::memcpy(out.currentRoi, out.roi, sizeof(out.roi));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ControlStep)
    ->ArgNames({"targets", "delayed"})
    ->Args({1, 0})
    ->Args({20, 0})
    ->Args({1, 1})
    ->Args({20, 1});

void BM_ReferenceWindow(benchmark::State& state) {
    const SiventoDcmResult r = targets(static_cast<int>(state.range(0)));
    std::vector<BoundBox<float>> boxes;
    for (int i = 0; i < r.count; ++i) {
        const float* b = r.targets[i].box;
        boxes.emplace_back(b[0], b[1], b[2], b[3]);
    }
    const ContextRefArgs args{2.0f, 1.2f, 0.25f, true, 0.32f};
    for (auto _ : state) {
        // Only the reference framing is timed, with no controller state.
        benchmark::DoNotOptimize(computeContextRoiRef(boxes, args, false));
    }
}
BENCHMARK(BM_ReferenceWindow)->ArgName("targets")->Arg(1)->Arg(20);

}  // namespace

BENCHMARK_MAIN();
