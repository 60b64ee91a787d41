// Counters of the work done anywhere in the test process, for the tests that
// check what a decode costs without timing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace workcount {

// Bytes zlib has inflated in this process so far: every call of zlib's
// inflate, libpng's included, goes through the test binary's own inflate.
uint64_t bytesInflated();

// Bytes allocated with operator new in this process so far (the test binary
// replaces the global operator new).
uint64_t bytesNewed();

// Runs `body` with the process's stderr going to a file of its own; gives
// the lines written there meanwhile.
size_t stderrLines(const std::function<void()>& body);

}  // namespace workcount
