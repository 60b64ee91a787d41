/*
 * Measures time against a steady-clock instant taken when this file's static data is initialised.
 */
#include "Clock.h"

namespace {
const std::chrono::steady_clock::time_point kLoaded = std::chrono::steady_clock::now();
}

double global_elapsed_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kLoaded)
        .count();
}
