// Throughput of framefeed_quick over loopback for 1920 x 1080 frames, raw NV12
// and JPEG. The server runs as a child process on the shipped configuration;
// frames are streamed back to back on one connection (a writer ahead of the
// reader), so the time per frame is the server's whole cost for a frame.
// The detector's own time comes from the server's "Frame process elapsed"
// lines of the same run; the rest is the server's cost beyond the detector:
// receiving, copying or decoding, resizing and replying.
//
// Counters: fps, detector_ms (mean detector call), frame_ms (wall time per
// frame), overhead_ms = frame_ms - detector_ms, overhead_pct = overhead_ms /
// detector_ms * 100 (target for raw 1080p: at most 30).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <regex>
#include <thread>

#include "child_process.h"
#include "peer_frames.h"

namespace {

constexpr uint16_t kPort = 36729;
constexpr int kBatch = 20;

framepeer::ChildProcess& server() {
    static std::unique_ptr<framepeer::ChildProcess> child = [] {
        auto c = std::make_unique<framepeer::ChildProcess>(
            std::string(SIVENTO_BINARY_DIR) + "/framefeed_quick",
            std::vector<std::string>{std::string(SIVENTO_SOURCE_DIR) + "/config"});
        if (!c->waitListening(kPort)) {
            std::fprintf(stderr, "framefeed_quick did not start:\n%s\n", c->log().c_str());
            std::exit(1);
        }
        return c;
    }();
    return *child;
}

cv::Mat picture1080() {
    cv::Mat bgr = cv::imread(std::string(SIVENTO_SOURCE_DIR) + "/.cache/photos/astronaut.png",
                             cv::IMREAD_COLOR);
    if (bgr.empty()) bgr = cv::Mat(512, 512, CV_8UC3, cv::Scalar(90, 120, 150));
    cv::Mat out;
    cv::resize(bgr, out, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
    return out;
}

std::vector<uint8_t> frame1080(uint32_t type) {
    cv::Mat bgr = picture1080();
    if (type == framepeer::kTypeNv12) {
        int w = 0, h = 0;
        auto nv12 = framepeer::bgrToNv12(bgr, &w, &h);
        return framepeer::buildFrame(type, w, h, nv12);
    }
    std::vector<uint8_t> jpg;
    cv::imencode(".jpg", bgr, jpg, {cv::IMWRITE_JPEG_QUALITY, 90});
    return framepeer::buildFrame(type, 1920, 1080, jpg);
}

// Mean of the detector times logged after byte `from` of the server's log.
double meanDetectorMs(const std::string& log, size_t from, int* count) {
    static const std::regex line("Frame process elapsed ([0-9.e+-]+) ms\\.");
    double sum = 0;
    int n = 0;
    auto begin = std::sregex_iterator(log.begin() + long(from), log.end(), line);
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        sum += std::stod((*it)[1].str());
        ++n;
    }
    *count = n;
    return n ? sum / n : 0.0;
}

void streamFrames(benchmark::State& state, uint32_t type) {
    auto& child = server();
    const auto frame = frame1080(type);
    framepeer::Connection c("127.0.0.1", kPort);
    if (!c.connected()) {
        state.SkipWithError("cannot connect");
        return;
    }
    // One frame first: the server's images and the detector are made on the
    // first frame, which is not what is measured.
    c.sendAll(frame);
    if (!c.recvReply().ok) {
        state.SkipWithError("no reply to the first frame");
        return;
    }
    const size_t logStart = child.log().size();
    long frames = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::atomic<bool> sent{true};
        std::thread writer([&]() {
            for (int i = 0; i < kBatch; ++i)
                if (!c.sendAll(frame)) sent = false;
        });
        for (int i = 0; i < kBatch; ++i) {
            auto r = c.recvReply();
            if (!r.ok || r.count < 0) {
                state.SkipWithError("a frame was not answered");
                break;
            }
        }
        writer.join();
        frames += kBatch;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int logged = 0;
    double detectorMs = meanDetectorMs(child.log(), logStart, &logged);
    double frameMs = frames ? secs * 1000.0 / double(frames) : 0.0;
    state.SetItemsProcessed(frames);
    state.counters["fps"] = frames / secs;
    state.counters["frame_ms"] = frameMs;
    state.counters["detector_ms"] = detectorMs;
    state.counters["overhead_ms"] = frameMs - detectorMs;
    state.counters["overhead_pct"] = detectorMs > 0 ? (frameMs - detectorMs) / detectorMs * 100 : 0;
    state.counters["frame_bytes"] = double(frame.size());
}

void BM_Raw1080pNv12(benchmark::State& state) { streamFrames(state, framepeer::kTypeNv12); }
void BM_Jpeg1080p(benchmark::State& state) { streamFrames(state, framepeer::kTypeCompressed); }

BENCHMARK(BM_Raw1080pNv12)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Jpeg1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
