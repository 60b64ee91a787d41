// A time source that only moves when a test moves it, for the controller's
// clocks.
#pragma once

#include <chrono>

struct ManualClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ManualClock, duration>;
    static constexpr bool is_steady = true;

    static time_point now() { return time_point(current); }
    // Sets the time, in seconds since an arbitrary origin.
    static void set(double seconds) {
        current = std::chrono::duration_cast<duration>(std::chrono::duration<double>(seconds));
    }
    static void advance(double seconds) {
        current += std::chrono::duration_cast<duration>(std::chrono::duration<double>(seconds));
    }

    static inline duration current{0};
};
