// Stopwatch and process clock.
#pragma once

#include <chrono>

template <typename C = std::chrono::steady_clock>
class Clock {
  public:
    Clock() : _start(C::now()) {}
    void reset() { _start = C::now(); }
    double elapsed_s() const { return std::chrono::duration<double>(C::now() - _start).count(); }
    double elapsed_ms() const {
        return std::chrono::duration<double, std::milli>(C::now() - _start).count();
    }

  private:
    typename C::time_point _start;
};

// Milliseconds since the framework was loaded (steady clock).
double global_elapsed_ms();
