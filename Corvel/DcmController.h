// View-window controller: steps the view window that the host shows toward
// the reference framing of the tracked faces, one step per call.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "BoundBox.h"
#include "Clock.h"
#include "DcmAlgo.h"
#include "TargetTraceArgs.h"
#include "sivento.h"

// The built-in controller settings; every default record is a copy of this.
inline constexpr DcmControlArgs kDefaultDcmControlArgs = {
    4.0f,       // maxZoom
    2.0f,       // marginWide
    1,          // useVertical
    0,          // noAlphaShrink
    {0, 0},     //
    1.2f,       // marginTight
    0.32f,      // verticalPos
    0,          // noSmoothing
    {0, 0, 0},  //
    5.0f,       // kalmanRatio
    0.15f,      // zoomOutStart
    0.02f,      // zoomOutStop
    0.15f,      // zoomInStart
    0.02f,      // zoomInStop
    0.15f,      // xStart
    0.03f,      // xStop
    0.15f,      // yStart
    0.03f,      // yStop
    0.2f,       // totalStart
    1,          // cornerMode
    {0, 0, 0},  //
    0,          // uniformCornerSpeed
    0.25f,      // maxCornerStep
    0.09f,      // xGain
    0.09f,      // yGain
    0.01f,      // zoomStep
    3.0f,       // easeRate
    0.02f,      // cornerSpeed
    0,          // useGainAdapters
    {0, 0, 0},  //
    15,         // gainWindow
    3.0f,       // gainFactor
};

// Scalar Kalman filter of one window coordinate.
struct KLFScalar {
    float estimate;      // the filtered value
    float variance;      // error variance of the estimate
    float processNoise;  // process noise

    explicit KLFScalar(float z) : estimate(z), variance(0.01f), processNoise(10.0f) {}

    // One filter step with measurement `z`; `r` is the measurement-to-process
    // noise ratio.
    void update(float z, float r) {
        const float v = variance + processNoise;
        const float k = v / (v + r * processNoise);
        estimate = estimate + (z - estimate) * k;
        variance = (1.0f - k) * v;
    }
};

// The four filters of the smoothed target box, in the order x1, y1, x2, y2.
struct ContextRoiTracker {
    std::shared_ptr<KLFScalar> x1;
    std::shared_ptr<KLFScalar> y1;
    std::shared_ptr<KLFScalar> x2;
    std::shared_ptr<KLFScalar> y2;

    explicit ContextRoiTracker(const BoundBox<float>& b)
        : x1(std::make_shared<KLFScalar>(b.x1)),
          y1(std::make_shared<KLFScalar>(b.y1)),
          x2(std::make_shared<KLFScalar>(b.x2)),
          y2(std::make_shared<KLFScalar>(b.y2)) {}

    void update(const BoundBox<float>& b, float r) {
        x1->update(b.x1, r);
        y1->update(b.y1, r);
        x2->update(b.x2, r);
        y2->update(b.y2, r);
    }

    BoundBox<float> estimate() const {
        return BoundBox<float>().reset(x1->estimate, y1->estimate, x2->estimate, y2->estimate);
    }
};

// Turns the recent centre errors into a step gain: 1 until `windowSize`
// errors are kept, then `factor` times the largest of them, at most 1.
struct SeqGainAdapter {
    std::vector<float> samples;  // recent errors, oldest first
    int32_t windowSize;          // errors kept, at least 1
    float factor;
    float gain = 1.0f;

    SeqGainAdapter(int32_t window, float f) : windowSize(std::max<int32_t>(window, 1)), factor(f) {}

    void update(float e) {
        samples.push_back(e);
        const size_t keep = static_cast<size_t>(static_cast<uint32_t>(windowSize));
        while (samples.size() > keep) samples.erase(samples.begin());
        if (samples.size() < keep) {
            gain = 1.0f;
        } else {
            const float g = factor * *std::max_element(samples.begin(), samples.end());
            gain = g > 1.0f ? 1.0f : g;
        }
    }
};

// The controller. `C` is the time source of its two clocks; the library uses
// the steady clock (DcmController below). Tests may drive it with a clock of
// their own that has the same interface (now(), time_point).
template <typename C>
class BasicDcmController {
  public:
    // Outcome of the start test.
    enum class StartTest { Start, Settled, Hold };

    BasicDcmController()
        : gainX(std::make_shared<SeqGainAdapter>(kDefaultDcmControlArgs.gainWindow,
                                                 kDefaultDcmControlArgs.gainFactor)),
          gainY(std::make_shared<SeqGainAdapter>(kDefaultDcmControlArgs.gainWindow,
                                                 kDefaultDcmControlArgs.gainFactor)) {}
    BasicDcmController(const BasicDcmController&) = delete;
    BasicDcmController& operator=(const BasicDcmController&) = delete;

    // The single process-wide controller, made on first use and never freed.
    static BasicDcmController* Instance() {
        static BasicDcmController* pInstance = new BasicDcmController();
        return pInstance;
    }

    // One control step. `delayed` selects the delayed start.
    void run_once(const SiventoDcmResult* result, bool delayed, DcmControlResult* out) {
        std::lock_guard<std::mutex> step(stepMutex);

        // 1. The window the host shows now. A window without a positive,
        // finite area has no side to measure errors against: it counts as the
        // full frame for this step.
        setRoi(usableWindow(out->currentRoi));

        // 2. - 3. Settings of the reference and the targets.
        const DcmControlArgs a = settings();
        std::vector<BoundBox<float>> targets;
        bool targetMoving = false;
        const int32_t count = std::min<int32_t>(result->count, 20);
        for (int32_t i = 0; i < count; ++i) {
            const DcmTarget& t = result->targets[i];
            targets.push_back(BoundBox<float>().reset(t.box[0], t.box[1], t.box[2], t.box[3]));
            if (t.moving != 0) targetMoving = true;
        }

        // 4. Reference window.
        const ContextRefArgs refArgs{a.marginWide, a.marginTight, 1.0f / a.maxZoom,
                                     a.useVertical != 0, a.verticalPos};
        const std::vector<float> ref = computeContextRoiRef(targets, refArgs, a.noAlphaShrink != 0);
        const float alpha = ref[0];
        const float x = ref[1];
        const float y = ref[2];

        // 5. - 6. Smoothing.
        float s = alpha;
        float cx = x;
        float cy = y;
        if (a.noSmoothing == 0) {
            BoundBox<float> b;
            b.reset(std::vector<float>{x, y, alpha, alpha}, false, true);
            if (!roiTracker) {
                roiTracker = std::make_shared<ContextRoiTracker>(b);
            } else {
                roiTracker->update(b, a.kalmanRatio);
                const BoundBox<float> f = roiTracker->estimate();
                s = std::sqrt(f.width() * f.height());
                cx = f.cx();
                cy = f.cy();
            }
        }

        // 7. Errors before this step's movement.
        const std::vector<float> errors = relativeErrors(getRoi(), s, cx, cy);

        // 8. Start and stop decision.
        if (!delayed) {
            move(s, cx, cy);
        } else if (moving.load()) {
            move(s, cx, cy);
            pending.store(false);
            pendingClock.reset();
        } else if (targetMoving) {
            pending.store(false);
            pendingClock.reset();
        } else {
            switch (startTest(a, getRoi(), s, cx, cy)) {
                case StartTest::Start:
                    if (!pending.load()) {
                        pendingClock.reset();
                        pending.store(true);
                    }
                    if (static_cast<double>(singleton_TargetTraceArgs()->startDelaySec) <
                        pendingClock.elapsed_s()) {
                        move(s, cx, cy);
                    }
                    break;
                case StartTest::Settled:
                    pending.store(false);
                    pendingClock.reset();
                    break;
                case StartTest::Hold:
                    break;
            }
        }

        // 9. Gain adapters, every step.
        {
            const BoundBox<float> w = getRoi();
            const float S = windowSide(w);
            const float G = std::sqrt(S * s);
            gainX->update(std::fabs((cx - w.cx()) / G));
            gainY->update(std::fabs((cy - w.cy()) / G));
        }

        // 10. Step the window.
        if (moving.load()) tracking(s, cx, cy);

        // 11. Outputs.
        out->target[0] = cx - s * 0.5f;
        out->target[1] = cy - s * 0.5f;
        out->target[2] = cx + s * 0.5f;
        out->target[3] = cy + s * 0.5f;
        out->moving = moving.load() ? 1 : 0;
        out->roi[0] = getRoi().x1;
        out->roi[1] = getRoi().y1;
        out->roi[2] = getRoi().x2;
        out->roi[3] = getRoi().y2;
        out->errors[0] = errors[0];
        out->errors[1] = errors[1];
        out->errors[2] = errors[2];
    }

    // Start and stop decision for a target of side `s` centred at (cx, cy).
    // Returns the relative errors {ds, dx, dy} against the window.
    std::vector<float> move(float s, float cx, float cy) {
        const BoundBox<float> w = getRoi();
        const std::vector<float> e = relativeErrors(w, s, cx, cy);
        switch (startTest(settings(), w, s, cx, cy)) {
            case StartTest::Start:
                if (!moving.load()) {
                    moveClock.reset();
                    moving.store(true);
                }
                break;
            case StartTest::Settled:
                moving.store(false);
                break;
            case StartTest::Hold:
                break;
        }
        return e;
    }

    // Moves the window one step toward the target of side `s` at (cx, cy).
    void tracking(float s, float cx, float cy) {
        const DcmControlArgs a = settings();
        const BoundBox<float> w = getRoi();
        const float x1 = w.x1, y1 = w.y1, x2 = w.x2, y2 = w.y2;

        if (a.cornerMode == 0) {
            const float S = std::sqrt((x2 - x1) * (y2 - y1));
            const float cxw = (x2 + x1) * 0.5f;
            const float cyw = (y2 + y1) * 0.5f;
            const float g = easeGain(a);
            const float nx = cxw + (a.xGain * (cx - cxw)) * g;
            const float ny = cyw + (a.yGain * (cy - cyw)) * g;
            const float side = s - S > 0.0f ? S + g * a.zoomStep : S - g * a.zoomStep;
            const std::pair<float, float> p = correctedPosByAlpha({nx, ny}, side);
            BoundBox<float> nw;
            nw.reset(std::vector<float>{p.first, p.second, side, side}, false, true);
            setRoi(nw);
            return;
        }

        const float tx1 = cx - s * 0.5f;
        const float ty1 = cy - s * 0.5f;
        const float tx2 = s + tx1;
        const float ty2 = s + ty1;
        float d1x = tx1 - x1, d1y = ty1 - y1;
        float d2x = tx2 - x2, d2y = ty2 - y2;
        clampStep(d1x, d1y, a.maxCornerStep);
        clampStep(d2x, d2y, a.maxCornerStep);
        const float g = easeGain(a);

        float s1x, s1y, s2x, s2y;
        if (a.uniformCornerSpeed == 0) {
            s1x = (a.xGain * d1x) * g;
            s1y = (a.yGain * d1y) * g;
            s2x = (a.xGain * d2x) * g;
            s2y = (a.yGain * d2y) * g;
            if (a.useGainAdapters != 0) {
                s1x *= gainX->gain;
                s2x *= gainX->gain;
                s1y *= gainY->gain;
                s2y *= gainY->gain;
            }
        } else {
            const float m1 = static_cast<float>(
                std::sqrt(static_cast<double>(d1x) * d1x + static_cast<double>(d1y) * d1y + 1e-12));
            const float m2 = static_cast<float>(
                std::sqrt(static_cast<double>(d2x) * d2x + static_cast<double>(d2y) * d2y + 1e-12));
            const float r = std::max(m1, m2) / std::min(m1, m2);
            const float wt = static_cast<float>(1.0 / std::sqrt(1.0 + static_cast<double>(r) * r));
            float w1, w2;
            if (m1 > m2) {
                w1 = r * wt;
                w2 = wt;
            } else {
                w1 = wt;
                w2 = r * wt;
            }
            s1x = (a.cornerSpeed * w1) * (d1x / m1) * g;
            s1y = (a.cornerSpeed * w1) * (d1y / m1) * g;
            s2x = (w2 * a.cornerSpeed) * (d2x / m2) * g;
            s2y = (w2 * a.cornerSpeed) * (d2y / m2) * g;
            // A component never steps past what remains of its way.
            if (std::fabs(s1x) > std::fabs(d1x)) s1x = 0.0f;
            if (std::fabs(s1y) > std::fabs(d1y)) s1y = 0.0f;
            if (std::fabs(s2x) > std::fabs(d2x)) s2x = 0.0f;
            if (std::fabs(s2y) > std::fabs(d2y)) s2y = 0.0f;
        }
        setRoi(BoundBox<float>().reset(x1 + s1x, y1 + s1y, x2 + s2x, y2 + s2y));
    }

    // Replaces the settings with the 108-byte record at `p`. The adapters
    // take its window (at least 1) and factor and keep their samples.
    void set_args(const void* p) {
        DcmControlArgs copy;
        std::memcpy(&copy, p, sizeof(copy));
        std::lock_guard<std::mutex> step(stepMutex);
        {
            std::lock_guard<std::recursive_mutex> lock(argsMutex);
            args = copy;
        }
        const int32_t window = std::max<int32_t>(copy.gainWindow, 1);
        gainX->windowSize = window;
        gainY->windowSize = window;
        gainX->factor = copy.gainFactor;
        gainY->factor = copy.gainFactor;
    }

    // Forgets the filters, the movement and the adapters' samples; the
    // settings stay.
    void reset() {
        std::lock_guard<std::mutex> step(stepMutex);
        roiTracker.reset();
        setRoi(BoundBox<float>(0.0f, 0.0f, 1.0f, 1.0f));
        moving.store(false);
        pending.store(false);
        moveClock.reset();
        pendingClock.reset();
        gainX->samples.clear();
        gainY->samples.clear();
    }

    // Read-only views for callers that inspect the controller.
    DcmControlArgs settings() const {
        std::lock_guard<std::recursive_mutex> lock(argsMutex);
        return args;
    }
    BoundBox<float> window() const { return getRoi(); }
    bool isMoving() const { return moving.load(); }
    bool isPending() const { return pending.load(); }
    const SeqGainAdapter& gainAdapterX() const { return *gainX; }
    const SeqGainAdapter& gainAdapterY() const { return *gainY; }

    // Side of a window: the square root of its area.
    static float windowSide(const BoundBox<float>& w) {
        return std::sqrt((w.x2 - w.x1) * (w.y2 - w.y1));
    }

    // Relative errors {ds, dx, dy} of a target of side `s` at (cx, cy)
    // against window `w`.
    static std::vector<float> relativeErrors(const BoundBox<float>& w, float s, float cx,
                                             float cy) {
        const float S = windowSide(w);
        return {std::fabs(S - s) / S, std::fabs(cx - (w.x2 + w.x1) * 0.5f) / S,
                std::fabs(cy - (w.y2 + w.y1) * 0.5f) / S};
    }

    // The start test with hysteresis between start and stop thresholds.
    static StartTest startTest(const DcmControlArgs& a, const BoundBox<float>& w, float s, float cx,
                               float cy) {
        const std::vector<float> e = relativeErrors(w, s, cx, cy);
        const bool zoomIn = s < windowSide(w);
        const int ss = axisState(e[0], zoomIn ? a.zoomInStart : a.zoomOutStart,
                                 zoomIn ? a.zoomInStop : a.zoomOutStop);
        const int sx = axisState(e[1], a.xStart, a.xStop);
        const int sy = axisState(e[2], a.yStart, a.yStop);
        const float total = static_cast<float>(std::sqrt(static_cast<double>(e[0]) * e[0] +
                                                         static_cast<double>(e[1]) * e[1] +
                                                         static_cast<double>(e[2]) * e[2]));
        if (total > a.totalStart || ss == 1 || sx == 1 || sy == 1) return StartTest::Start;
        if (ss == 0 && sx == 0 && sy == 0) return StartTest::Settled;
        return StartTest::Hold;
    }

  private:
    static int axisState(float e, float start, float stop) {
        if (e > start) return 1;
        if (e >= stop) return -1;
        return 0;
    }

    static void clampStep(float& dx, float& dy, float maxStep) {
        const float n = static_cast<float>(
            std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy));
        if (n > maxStep) {
            const float f = maxStep / n;
            dx *= f;
            dy *= f;
        }
    }

    // Ease-in gain: 0 when a movement starts, approaching 1 (tanh(rate*t/2)).
    float easeGain(const DcmControlArgs& a) const {
        if (!(a.easeRate > 0.0f)) return 1.0f;
        const float t = static_cast<float>(moveClock.elapsed_s());
        const float e = std::exp(-(a.easeRate * t));
        return (1.0f - e) / (e + 1.0f);
    }

    static BoundBox<float> usableWindow(const float r[4]) {
        const float area = (r[2] - r[0]) * (r[3] - r[1]);
        const bool ok = std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]) &&
                        std::isfinite(r[3]) && std::isfinite(area) && area > 0.0f;
        if (!ok) return BoundBox<float>(0.0f, 0.0f, 1.0f, 1.0f);
        return BoundBox<float>().reset(r[0], r[1], r[2], r[3]);
    }

    BoundBox<float> getRoi() const {
        std::lock_guard<std::recursive_mutex> lock(roiMutex);
        return roi;
    }
    void setRoi(const BoundBox<float>& b) {
        std::lock_guard<std::recursive_mutex> lock(roiMutex);
        roi = b;
    }

    std::shared_ptr<ContextRoiTracker> roiTracker;
    BoundBox<float> roi{0.0f, 0.0f, 1.0f, 1.0f};
    mutable std::recursive_mutex roiMutex;
    DcmControlArgs args = kDefaultDcmControlArgs;
    mutable std::recursive_mutex argsMutex;
    std::atomic<bool> moving{false};
    Clock<C> moveClock;
    Clock<C> pendingClock;
    std::atomic<bool> pending{false};
    std::shared_ptr<SeqGainAdapter> gainX;
    std::shared_ptr<SeqGainAdapter> gainY;
    // One whole step, settings change or reset at a time: the filters, the
    // adapters and the clocks are shared by all of them.
    std::mutex stepMutex;
};

using DcmController = BasicDcmController<std::chrono::steady_clock>;

// One control step of the process-wide controller (`out` is a
// DcmControlResult). Null pointers end the process.
void dcm_control(const SiventoDcmResult* result, bool delayed, void* out);
// Replaces the controller settings with the 108-byte DcmControlArgs at `p`.
void dcm_control_set_args(const void* p);
// Resets the controller's movement, filters and window; keeps its settings.
void dcm_control_reset();
