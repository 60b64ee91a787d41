// Whole-file reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace filebuffer {

// Reads the whole file. A file that cannot be opened gives an empty buffer
// (never a null pointer) and an ERROR log line naming the file.
std::shared_ptr<std::vector<uint8_t>> read(const std::string& path);

}  // namespace filebuffer
