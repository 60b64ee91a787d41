// Per-frame image work of the frame servers and the FFD runner: the 2-D copy
// into the network input, whole-image resizes, and the integral image.
#include <benchmark/benchmark.h>

#include <cstring>

#include "ImageBase.h"

namespace {

void BM_RoiCopyIntoNetworkInput(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = w * 9 / 16;
    auto frame = produce_mmz_ImageYuv420sp(w, h, MmzBlob());
    auto input = produce_mmz_ImageYuv420sp(w, w, MmzBlob());
    std::memset(frame->virtualAddress(), 90, static_cast<size_t>(w) * h * 3 / 2);
    const uint64_t src = frame->physicalAddress(), dst = input->physicalAddress();
    const auto s = static_cast<uint16_t>(w), fh = static_cast<uint16_t>(h);
    for (auto _ : state) {
        misys_2d_yuv420sp_roi_copy(src, src + static_cast<uint64_t>(w) * h, s, s, s, fh, 0, 0, s,
                                   fh, dst, dst + static_cast<uint64_t>(w) * w, s, s, s, s, 0, 0, s,
                                   fh);
        benchmark::DoNotOptimize(input->virtualAddress()[0]);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w) * h * 3 / 2);
}
BENCHMARK(BM_RoiCopyIntoNetworkInput)->Arg(320)->Arg(640);

void BM_Resize(benchmark::State& state) {
    const int sw = static_cast<int>(state.range(0)), sh = static_cast<int>(state.range(1));
    const int dw = static_cast<int>(state.range(2)), dh = static_cast<int>(state.range(3));
    auto src = produce_mmz_ImageYuv420sp(sw, sh, MmzBlob());
    auto dst = produce_mmz_ImageYuv420sp(dw, dh, MmzBlob());
    src->fillValue(200, 120, 40);
    std::shared_ptr<ImageBase> base = src;
    for (auto _ : state) {
        dst->resizeFrom(base, 0, 0);
        benchmark::DoNotOptimize(dst->virtualAddress()[0]);
    }
}
BENCHMARK(BM_Resize)
    ->Args({1920, 1080, 320, 180})
    ->Args({1920, 1080, 640, 360})
    ->Args({640, 360, 640, 360});

void BM_IntegralImage(benchmark::State& state) {
    auto img = produce_mmz_ImageYuv420sp(640, 360, MmzBlob());
    img->fillValue(128, 128, 128);
    for (auto _ : state) benchmark::DoNotOptimize(img->integ_sum());
}
BENCHMARK(BM_IntegralImage);

}  // namespace

BENCHMARK_MAIN();
