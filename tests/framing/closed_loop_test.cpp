// Closed loop: the window that each step returns is the window the host shows
// at the next step, 30 steps per simulated second. The controller must frame
// a target that stands still (or has come to rest) and then stay at rest.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DcmController.h"
#include "manual_clock.h"

namespace {

using Controller = BasicDcmController<ManualClock>;

struct Face {
    float cx, cy, w, h;
    bool moving;
};

struct Scenario {
    const char* name;
    double duration;  // seconds simulated
    double restFrom;  // from here on every face stands still
    std::function<std::vector<Face>(double)> faces;
};

// The gain adapters are left out: they scale the corner steps by the recent
// centre errors, so once the centre is right a remaining scale error closes
// ever more slowly.
struct Style {
    const char* name;
    bool cornerMode;
    int32_t uniformCornerSpeed;
    bool useGainAdapters;
    float cornerSpeed;
};

float lerp(float a, float b, double u) {
    if (u < 0) u = 0;
    if (u > 1) u = 1;
    return a + (b - a) * static_cast<float>(u);
}

const Scenario kScenarios[] = {
    {"still face near the top left", 20.0, 0.0,
     [](double) {
         return std::vector<Face>{{0.3f, 0.3f, 0.08f, 0.1f, false}};
     }},
    {"still face at the right edge", 20.0, 0.0,
     [](double) {
         return std::vector<Face>{{0.93f, 0.6f, 0.06f, 0.08f, false}};
     }},
    {"two still faces apart", 20.0, 0.0,
     [](double) {
         return std::vector<Face>{{0.3f, 0.45f, 0.07f, 0.09f, false},
                                  {0.62f, 0.5f, 0.08f, 0.1f, false}};
     }},
    // Walks across the frame from t = 2 s to t = 5 s, then stands still.
    {"face crossing the frame, then still", 25.0, 5.0,
     [](double t) {
         const double u = (t - 2.0) / 3.0;
         const bool moving = t >= 2.0 && t < 5.5;
         return std::vector<Face>{
             {lerp(0.2f, 0.75f, u), lerp(0.35f, 0.5f, u), 0.08f, 0.1f, moving}};
     }},
    // Comes closer (grows) while crossing, then stands still.
    {"face approaching, then still", 25.0, 4.0,
     [](double t) {
         const double u = (t - 1.0) / 3.0;
         const bool moving = t >= 1.0 && t < 4.5;
         return std::vector<Face>{
             {lerp(0.7f, 0.45f, u), 0.45f, lerp(0.05f, 0.14f, u), lerp(0.06f, 0.17f, u), moving}};
     }},
};

const Style kStyles[] = {
    {"centre", false, 0, false, 0.02f},
    {"corners, proportional", true, 0, false, 0.02f},
    // A constant-speed corner stops once its remaining way is shorter than
    // its step, so it can only settle when the step is small against the
    // scale stop band (side * 0.02, about 0.005 for the tightest window).
    {"corners, constant speed", true, 1, false, 0.003f},
};

SiventoDcmResult report(const std::vector<Face>& faces) {
    SiventoDcmResult r;
    std::memset(&r, 0, sizeof(r));
    r.count = static_cast<int32_t>(faces.size());
    for (size_t i = 0; i < faces.size(); ++i) {
        const Face& f = faces[i];
        r.targets[i].id = static_cast<uint32_t>(i + 1);
        r.targets[i].box[0] = f.cx - f.w / 2;
        r.targets[i].box[1] = f.cy - f.h / 2;
        r.targets[i].box[2] = f.cx + f.w / 2;
        r.targets[i].box[3] = f.cy + f.h / 2;
        r.targets[i].moving = f.moving ? 1 : 0;
    }
    return r;
}

struct Outcome {
    int startsAfterRest = 0;  // movements begun after the first rest on the target
    bool restedAfterTargetStill = false;
    float worstOutside = 0;  // centre mode: furthest the window left the frame
    DcmControlResult last{};
};

Outcome simulate(const Scenario& sc, const Style& st, bool delayed) {
    ManualClock::set(0.0);
    Controller c;
    DcmControlArgs a = kDefaultDcmControlArgs;
    a.cornerMode = st.cornerMode ? 1 : 0;
    a.uniformCornerSpeed = st.uniformCornerSpeed;
    a.useGainAdapters = st.useGainAdapters ? 1 : 0;
    a.cornerSpeed = st.cornerSpeed;
    c.set_args(&a);
    const float scaleStop = std::max(a.zoomInStop, a.zoomOutStop);

    Outcome o;
    float roi[4] = {0, 0, 1, 1};
    uint8_t wasMoving = 0;
    const int steps = static_cast<int>(sc.duration * 30.0);
    for (int i = 0; i < steps; ++i) {
        const double t = i / 30.0;
        ManualClock::set(t);
        const SiventoDcmResult r = report(sc.faces(t));
        DcmControlResult out;
        std::memset(&out, 0, sizeof(out));
        std::memcpy(out.currentRoi, roi, sizeof(roi));
        c.run_once(&r, delayed, &out);
        std::memcpy(roi, out.roi, sizeof(roi));

        // At rest: no movement, and the target within every stop threshold.
        const bool atRest = !out.moving && out.errors[0] < scaleStop && out.errors[1] < a.xStop &&
                            out.errors[2] < a.yStop;
        if (t >= sc.restFrom) {
            if (o.restedAfterTargetStill && out.moving && !wasMoving) ++o.startsAfterRest;
            if (atRest) o.restedAfterTargetStill = true;
        }
        if (!st.cornerMode) {
            o.worstOutside =
                std::max({o.worstOutside, -roi[0], -roi[1], roi[2] - 1.0f, roi[3] - 1.0f});
        }
        wasMoving = out.moving;
        o.last = out;
    }
    return o;
}

TEST(ClosedLoop, WindowSettlesOnTargetAndStaysAtRest) {
    const DcmControlArgs& d = kDefaultDcmControlArgs;
    const float scaleStop = std::max(d.zoomInStop, d.zoomOutStop);
    for (const Scenario& sc : kScenarios) {
        for (const Style& st : kStyles) {
            for (bool delayed : {false, true}) {
                const std::string what = std::string(sc.name) + " / " + st.name + " / " +
                                         (delayed ? "delayed" : "immediate");
                const Outcome o = simulate(sc, st, delayed);
                EXPECT_EQ(o.last.moving, 0) << what;
                EXPECT_TRUE(o.restedAfterTargetStill) << what;
                EXPECT_LE(o.startsAfterRest, 1) << what;
                EXPECT_LT(o.last.errors[0], scaleStop) << what;
                EXPECT_LT(o.last.errors[1], d.xStop) << what;
                EXPECT_LT(o.last.errors[2], d.yStop) << what;
                if (!st.cornerMode) {
                    EXPECT_LT(o.worstOutside, d.zoomStep) << what;
                }
                // The window frames the target: the target square lies
                // within the window widened by the stop thresholds.
                const float side =
                    std::sqrt((o.last.roi[2] - o.last.roi[0]) * (o.last.roi[3] - o.last.roi[1]));
                const float slack = side * (scaleStop + d.xStop);
                EXPECT_GE(o.last.target[0], o.last.roi[0] - slack) << what;
                EXPECT_LE(o.last.target[2], o.last.roi[2] + slack) << what;
            }
        }
    }
}

}  // namespace
