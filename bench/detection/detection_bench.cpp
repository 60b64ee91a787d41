// Cost of the detection entry points against the bare forward pass of their
// networks on the same input. The difference is the library's own work per
// frame: wrapping the frame, the region copy into the network input (FFD),
// decoding and suppression in the detector handler, projection and the
// face-list copy. At the end the run prints that difference in percent of
// the forward pass.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "Factories.h"
#include "NetworkFFD.h"
#include "NetworkStore.h"
#include "SiventoInf.h"
#include "ParameterDetector.h"
#include "ResourceBase.h"
#include "sivento.h"

namespace {

// An NV12 image of w x h in contiguous memory holding `bgr` (scaled to fit).
std::shared_ptr<ImageYuv420sp> nv12_of(const cv::Mat& bgr) {
    auto image = produce_mmz_ImageYuv420sp(bgr.cols, bgr.rows, MmzBlob());
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const int w = bgr.cols, h = bgr.rows;
    uint8_t* y = image->virtualAddress();
    std::memcpy(y, i420.data, static_cast<size_t>(w) * h);
    const uint8_t* u = i420.data + w * h;
    const uint8_t* v = u + (w / 2) * (h / 2);
    uint8_t* uv = y + w * h;
    for (int i = 0; i < (w / 2) * (h / 2); ++i) {
        uv[2 * i] = u[i];
        uv[2 * i + 1] = v[i];
    }
    return image;
}

ImageInput record_of(const ImageYuv420sp& image) {
    ImageInput in;
    std::memset(&in, 0, sizeof(in));
    const int w = image.width(), h = image.height(), s = image.stride();
    in.pvirAddr[0] = image.virtualAddress();
    in.pvirAddr[1] = image.virtualAddress() + h * s;
    in.phyAddr[0] = image.physicalAddress();
    in.phyAddr[1] = image.physicalAddress() + static_cast<uint64_t>(h) * s;
    in.stride[0] = in.stride[1] = s;
    in.height = static_cast<uint16_t>(h);
    in.width = static_cast<uint16_t>(w);
    return in;
}

// The sample photo letterboxed into a w x h frame.
cv::Mat photo_frame(int w, int h) {
    const cv::Mat photo =
        cv::imread(SIVENTO_SOURCE_DIR "/.cache/photos/astronaut.png", cv::IMREAD_COLOR);
    cv::Mat canvas(h, w, CV_8UC3, cv::Scalar(123, 117, 104));
    const int side = std::min(w, h);
    cv::Mat scaled;
    cv::resize(photo, scaled, cv::Size(side, side), 0, 0, cv::INTER_AREA);
    scaled.copyTo(canvas(cv::Rect((w - side) / 2, (h - side) / 2, side, side)));
    return canvas;
}

// A network's own resource set with its input image holding `content`
// (scaled to the input size), for a forward pass without the library.
struct BareNetwork {
    BareNetwork(uint64_t id, const cv::Mat& content) {
        wrapper = singleton_NetworkStore()->fetch(id);
        const auto sets = query_NetworkResourceUnionNetworkForward(id);
        resources =
            get_FrameResourceStore(id, true)->produceResources(sets.first | sets.second, 1, 2);
        auto input = convert<ResourceImage>((*resources)[1], "detection_bench")->image;
        cv::Mat scaled;
        cv::resize(content, scaled, cv::Size(input->width(), input->height()));
        const auto src = nv12_of(scaled);
        for (int r = 0; r < input->height() * 3 / 2; ++r)
            std::memcpy(input->virtualAddress() + r * input->stride(),
                        src->virtualAddress() + r * src->stride(), input->width());
        inputs = pick(*resources, sets.first);
        outputs = pick(*resources, sets.second);
    }
    std::shared_ptr<NetworkWrapperBase> wrapper;
    std::shared_ptr<ResourceMap> resources;
    ResourceMap inputs;
    ResourceMap outputs;
};

struct Frames {
    Frames() {
        talvo_sivento_lib_init(SIVENTO_SOURCE_DIR "/config");
        int h = 0, w = 0;
        talvo_sivento_ffd_input_image_dim_required(&h, &w);
        ffdFrame = nv12_of(photo_frame(w, h));
        // The FFD network sees the frame in the top-left corner of its square
        // input, the rest filled.
        cv::Mat ffdInput(w, w, CV_8UC3, cv::Scalar(104, 117, 123));
        photo_frame(w, h).copyTo(ffdInput(cv::Rect(0, 0, w, h)));
        ffdBare = std::make_unique<BareNetwork>(1, ffdInput);

        talvo_sivento_dcm_input_image_dim_required(&h, &w);
        const cv::Mat dcm = photo_frame(w, h);
        dcmFrame = nv12_of(dcm);
        dcmBare = std::make_unique<BareNetwork>(0, dcm);
    }
    std::shared_ptr<ImageYuv420sp> ffdFrame;
    std::shared_ptr<ImageYuv420sp> dcmFrame;
    std::unique_ptr<BareNetwork> ffdBare;
    std::unique_ptr<BareNetwork> dcmBare;
};

Frames& frames() {
    static Frames f;
    return f;
}

void BM_FfdInvoke(benchmark::State& state) {
    const ImageInput input = record_of(*frames().ffdFrame);
    FaceRois rois;
    for (auto _ : state) {
        talvo_sivento_ffd_invoke(input, &rois);
        benchmark::DoNotOptimize(rois);
    }
    state.counters["faces"] = rois.number_faces;
}

void BM_FfdForward(benchmark::State& state) {
    BareNetwork& n = *frames().ffdBare;
    for (auto _ : state) benchmark::DoNotOptimize(n.wrapper->forward(n.inputs, n.outputs));
}

void BM_DcmInvoke(benchmark::State& state) {
    const ImageInput input = record_of(*frames().dcmFrame);
    FaceRois rois;
    for (auto _ : state) {
        talvo_sivento_dcm_invoke(input, &rois);
        benchmark::DoNotOptimize(rois);
    }
    state.counters["faces"] = rois.number_faces;
}

void BM_DcmForward(benchmark::State& state) {
    BareNetwork& n = *frames().dcmBare;
    for (auto _ : state) benchmark::DoNotOptimize(n.wrapper->forward(n.inputs, n.outputs));
}

// The decoding alone: the detector handler on the outputs of one forward.
void BM_FfdDecode(benchmark::State& state) {
    BareNetwork& n = *frames().ffdBare;
    n.wrapper->forward(n.inputs, n.outputs);
    const BoundBox<float> valid(0.f, 0.f, 1.f, 0.5625f);
    for (auto _ : state) benchmark::DoNotOptimize(ffd_handler(*n.resources, valid));
}

void BM_DcmDecode(benchmark::State& state) {
    BareNetwork& n = *frames().dcmBare;
    n.wrapper->forward(n.inputs, n.outputs);
    const BoundBox<float> valid(0.f, 0.f, 1.f, 1.f);
    for (auto _ : state) benchmark::DoNotOptimize(fd_handler(*n.resources, valid));
}

// Wrapping a frame and copying it into the network input: the FFD runner's
// work before the forward.
void BM_FfdWrapAndCopy(benchmark::State& state) {
    const ImageInput input = record_of(*frames().ffdFrame);
    const auto runner = produce_NetworkSpecific<NetworkFFD>(1, SIVENTO_CALLER_TAG());
    runner->run_once(wrap_input_image(input), true);
    for (auto _ : state) {
        OuterTypeFFD outer;
        outer.pImage = wrap_input_image(input);
        outer.horizontal = true;
        runner->pre_work(outer, *runner->inners[0]);
    }
}

// Costs are compared in CPU time of the whole process, which a busy machine
// disturbs far less than wall time. Each pair runs interleaved (forward,
// invoke, forward, invoke) so that a drift hits both sides alike.
#define DETECTION_BENCH(fn) \
    BENCHMARK(fn)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->MinTime(1.0)
DETECTION_BENCH(BM_FfdForward);
DETECTION_BENCH(BM_FfdInvoke);
DETECTION_BENCH(BM_FfdForward);
DETECTION_BENCH(BM_FfdInvoke);
DETECTION_BENCH(BM_FfdDecode);
DETECTION_BENCH(BM_FfdWrapAndCopy);
DETECTION_BENCH(BM_DcmForward);
DETECTION_BENCH(BM_DcmInvoke);
DETECTION_BENCH(BM_DcmForward);
DETECTION_BENCH(BM_DcmInvoke);
DETECTION_BENCH(BM_DcmDecode);

// Console output as usual, plus the best time per benchmark name.
class CollectingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            const double t = run.GetAdjustedCPUTime();
            auto it = best.find(name);
            if (it == best.end() || t < it->second) best[name] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> best;
};

void report_cost(const CollectingReporter& r, const char* what, const std::string& invoke,
                 const std::string& forward) {
    // Best time of the benchmarks whose name starts with `prefix`.
    auto best = [&r](const std::string& prefix) {
        double t = -1;
        for (const auto& kv : r.best)
            if (kv.first.compare(0, prefix.size() + 1, prefix + "/") == 0 &&
                (t < 0 || kv.second < t))
                t = kv.second;
        return t;
    };
    const double i = best(invoke);
    const double f = best(forward);
    if (i <= 0 || f <= 0) return;
    std::printf(
        "%s (CPU time): invoke %.1f us, bare forward %.1f us, library cost %.1f us = %.1f %%\n",
        what, i, f, i - f, 100.0 * (i - f) / f);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // One OpenCV thread: the process CPU time then holds no idle spinning of
    // a thread pool, only work.
    cv::setNumThreads(1);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    report_cost(reporter, "FFD detector", "BM_FfdInvoke", "BM_FfdForward");
    report_cost(reporter, "face detector", "BM_DcmInvoke", "BM_DcmForward");
    benchmark::Shutdown();
    return 0;
}
