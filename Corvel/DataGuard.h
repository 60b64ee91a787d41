// A value kept beside the mutex that guards it.
#pragma once

// Holds `value` and, after it, `mutex`. There are no accessors: users lock
// `mutex` themselves around every access to `value`.
template <typename T, typename Mutex>
struct DataGuard {
    T value{};
    Mutex mutex;
};
