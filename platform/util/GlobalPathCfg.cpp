/*
 * Keeps a fixed array of path strings shared by the whole process. Both set and get reject an
 * out-of-range slot, then copy the string while holding one mutex.
 */
#include "GlobalPathCfg.h"

#include <glog/logging.h>

#include <array>
#include <mutex>

namespace {
// Function-local statics are built on first use, so even calls made during other files' static
// initialisation find the mutex and the array ready.
std::mutex& slotsMutex() {
    static std::mutex m;
    return m;
}
std::array<std::string, GlobalPathCfg::kSlots>& slots() {
    static std::array<std::string, GlobalPathCfg::kSlots> s;
    return s;
}
}  // namespace

void GlobalPathCfg::set(int slot, const std::string& path) {
    CHECK(slot >= 0 && slot < kSlots) << "path slot out of range: " << slot;
    std::lock_guard<std::mutex> lock(slotsMutex());
    slots()[slot] = path;
}

std::string GlobalPathCfg::get(int slot) {
    CHECK(slot >= 0 && slot < kSlots) << "path slot out of range: " << slot;
    std::lock_guard<std::mutex> lock(slotsMutex());
    return slots()[slot];
}
