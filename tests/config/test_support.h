// Helpers shared by the configuration and start-up tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../child_run.h"
#include "../special_paths.h"

namespace testsupport {

// `text` as a POSIX extended regular expression that matches it literally.
inline std::string Literal(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// A directory of the running test under the build tree, emptied first. The
// name is fixed per test, so a re-executed death-test child uses the same one.
inline std::string TestDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    const std::filesystem::path dir =
        std::filesystem::path(SIVENTO_BINARY_DIR) / "test-data" / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// The names in the folder `dir`, sorted.
inline std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// 64 random hexadecimal digits: a fresh 256-bit test key.
inline std::string RandomKeyHex() {
    std::random_device rd;
    std::string hex;
    for (int i = 0; i < 64; ++i) hex += "0123456789abcdef"[rd() % 16];
    return hex;
}

// Writes a key store with fresh keys for `selectors` and points the
// SIVENTO_KEYSTORE setting at it.
inline std::string UseKeyStore(const std::string& dir, std::initializer_list<int> selectors) {
    std::string json = "{\"keys\": {";
    bool first = true;
    for (int s : selectors) {
        json += (first ? "" : ", ") + ("\"" + std::to_string(s) + "\": \"" + RandomKeyHex() + "\"");
        first = false;
    }
    json += "}}";
    const std::string path = dir + "/keys.json";
    WriteFile(path, json);
    setenv("SIVENTO_KEYSTORE", path.c_str(), 1);
    return path;
}

}  // namespace testsupport
