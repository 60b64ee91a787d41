// Process-wide path slots; slot 0 holds the configuration root.
#pragma once

#include <string>

class GlobalPathCfg {
  public:
    static constexpr int kSlots = 8;
    // Stores `path` in `slot` (0 .. kSlots-1). Thread-safe.
    static void set(int slot, const std::string& path);
    // The text stored in `slot`, empty if never set. Thread-safe.
    static std::string get(int slot);
};
