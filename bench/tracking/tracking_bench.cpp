// Cost of the face tracking: the track table's update on steady tracks, the
// track reports, and one tracking update call against the bare face-detector
// forward of the same frame.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "DcmAlgo.h"
#include "Factories.h"
#include "NetworkFaceDetector.h"
#include "SiventoInf.h"
#include "TargetTraceArgs.h"
#include "TargetTraceManager.h"
#include "sequence_frames.h"
#include "sivento.h"

namespace {

using Box = BoundBox<float>;

// `n` faces on a 6 x 5 grid, far enough apart never to be confused.
std::vector<Box> gridFaces(int n) {
    std::vector<Box> boxes;
    for (int i = 0; i < n; ++i) {
        const float cx = 0.08f + 0.168f * (i % 6);
        const float cy = 0.1f + 0.2f * (i / 6);
        boxes.emplace_back(cx - 0.04f, cy - 0.05f, cx + 0.04f, cy + 0.05f);
    }
    return boxes;
}

// Tracks with full histories (200 boxes, every statistic computed on each
// append), then one update per iteration with the same faces shifted a
// little, as a face that sits still in front of a camera.
void BM_TableUpdate(benchmark::State& state) {
    setTraceArgs(kDefaultTargetTraceArg);
    dcm_reset();
    const auto table = singleton_TargetTraceManager();
    const std::vector<Box> base = gridFaces(static_cast<int>(state.range(0)));
    std::vector<std::vector<Box>> jittered(2, base);
    for (Box& b : jittered[1]) {
        b.x1 += 0.002f;
        b.x2 += 0.002f;
    }
    for (int k = 0; k < 200; ++k) table->update(jittered[k % 2]);
    size_t k = 0;
    for (auto _ : state) table->update(jittered[++k % 2]);
    state.counters["tracks"] = static_cast<double>(table->getTraces(true).size());
    dcm_reset();
}
BENCHMARK(BM_TableUpdate)->Arg(1)->Arg(5)->Arg(20)->Arg(30);

// The report of the update entry points over `n` reportable tracks.
void BM_Report(benchmark::State& state) {
    setTraceArgs(kDefaultTargetTraceArg);
    dcm_reset();
    const std::vector<Box> faces = gridFaces(static_cast<int>(state.range(0)));
    for (int k = 0; k < 200; ++k) singleton_TargetTraceManager()->update(faces);
    SiventoDcmResult out;
    for (auto _ : state) {
        dcm_report_traces(out);
        benchmark::DoNotOptimize(out);
    }
    dcm_reset();
}
BENCHMARK(BM_Report)->Arg(5)->Arg(20);

// The sample photo's face, as the update entry points get it.
struct PhotoFrame {
    PhotoFrame() {
        talvo_sivento_lib_init(SIVENTO_SOURCE_DIR "/config");
        int h = 0, w = 0;
        talvo_sivento_dcm_input_image_dim_required(&h, &w);
        frame = std::make_unique<tracking_test::Nv12Frame>(h);
        const cv::Mat photo = cv::imread(tracking_test::photoPath(), cv::IMREAD_COLOR);
        frame->show(photo, tracking_test::Window{100.f, 10.f, 256.f});
    }
    std::unique_ptr<tracking_test::Nv12Frame> frame;
};

PhotoFrame& photoFrame() {
    static PhotoFrame f;
    return f;
}

void BM_FaceDetectorForward(benchmark::State& state) {
    const ImageInput input = photoFrame().frame->record();
    const auto runner = produce_NetworkSpecific<NetworkFaceDetector>(0, SIVENTO_CALLER_TAG());
    const std::shared_ptr<ImageBase> image = wrap_input_image(input);
    for (auto _ : state) {
        DetectionResults r = runner->run_once(image);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_FaceDetectorForward)->Unit(benchmark::kMicrosecond);

// A whole update call on the same frame (one face, reported once the
// track has its 60 boxes).
void BM_DcmUpdate(benchmark::State& state) {
    const ImageInput input = photoFrame().frame->record();
    setTraceArgs(kDefaultTargetTraceArg);
    dcm_reset();
    SiventoDcmResult out;
    for (int k = 0; k < 200; ++k) talvo_sivento_dcm_update(input, &out);
    for (auto _ : state) talvo_sivento_dcm_update(input, &out);
    state.counters["reported"] = out.count;
    dcm_reset();
}
BENCHMARK(BM_DcmUpdate)->Unit(benchmark::kMicrosecond);

// The forward of the same frame followed by the tracking work of five
// faces: the detected face plus four steady ones, matched, appended with
// every statistic, and reported. Against BM_FaceDetectorForward this is the
// share of tracking with five faces in view.
void BM_ForwardAndTrackFiveFaces(benchmark::State& state) {
    const ImageInput input = photoFrame().frame->record();
    const auto runner = produce_NetworkSpecific<NetworkFaceDetector>(0, SIVENTO_CALLER_TAG());
    const std::shared_ptr<ImageBase> image = wrap_input_image(input);
    setTraceArgs(kDefaultTargetTraceArg);
    dcm_reset();
    std::vector<Box> others = gridFaces(30);
    others = {others[0], others[5], others[24], others[29]};  // the grid's corners
    SiventoDcmResult out;
    auto step = [&] {
        std::vector<Box> boxes = trackable_face_boxes(runner->run_once(image), 0.001f);
        boxes.insert(boxes.end(), others.begin(), others.end());
        singleton_TargetTraceManager()->update(boxes);
        dcm_report_traces(out);
    };
    for (int k = 0; k < 200; ++k) step();
    for (auto _ : state) step();
    state.counters["reported"] = out.count;
    dcm_reset();
}
BENCHMARK(BM_ForwardAndTrackFiveFaces)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
