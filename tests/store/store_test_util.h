// Helpers shared by the store tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ResourceBase.h"

namespace store_test {

inline std::string config_root() { return std::string(SIVENTO_SOURCE_DIR) + "/config"; }

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A tensor resource of `count` floats, every value `fill`.
inline std::shared_ptr<ResourceTensor> tensor(uint64_t id, std::vector<int32_t> shape, float fill) {
    auto t = std::make_shared<ResourceTensor>("test", "t" + std::to_string(id), std::move(shape));
    t->resId = id;
    for (size_t i = 0; i < t->count(); ++i) t->data()[i] = fill;
    return t;
}

}  // namespace store_test
