#include "fake_detector.h"

// `dim` reports these, so a fresh process resizes frames to 18 x 32, the size the frame-rules test
// expects the detector to see.
int FakeDetector::height = 18;
int FakeDetector::width = 32;
bool FakeDetector::boxFromLuma = false;
std::vector<std::array<float, 4>> FakeDetector::boxes;
std::atomic<int> FakeDetector::calls{0};
std::atomic<int> FakeDetector::inFlight{0};
std::atomic<bool> FakeDetector::overlapped{false};
ImageInput FakeDetector::lastInput{};
std::atomic<bool> FakeDetector::holdNextCall{false};
std::atomic<bool> FakeDetector::holding{false};
std::atomic<bool> FakeDetector::sawWaitingFrame{false};
std::atomic<bool> FakeDetector::gateClosed{false};
std::atomic<int> FakeDetector::atGate{0};

namespace {
std::shared_ptr<Buffer> fakeResults(const DetectionResults& results) {
    // Label 2 maps to code 2, and labels not listed get code 0 in the reply test.
    static const LabelCodes codes{{1, 0}, {8, 1}, {2, 2}, {4, 3}};
    return serializeDetections(results, codes);
}
}  // namespace

const FrameDetector& frameDetector() {
    // A function-local static, built on the first call; every caller shares the same detector.
    static const FrameDetector detector{FakeDetector::dim, FakeDetector::invoke, 2, fakeResults};
    return detector;
}
