// sivento_encrypt: enciphers a configuration file for a key selector of the
// key store (or, with -d, deciphers one), so that the library can read it
// with "encrypt" set.
//
//   sivento_encrypt [-d] <key-selector> <input> <output>
//
// The key store is found as the library finds it: $SIVENTO_KEYSTORE, else
// /etc/sivento/keys.json. Exit status 0 on success, 1 on failure, 2 on a
// wrong command line.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "ConfigCipher.h"

namespace {

int usage() {
    std::cerr << "usage: sivento_encrypt [-d] <key-selector> <input> <output>\n"
              << "  enciphers <input> (with -d: deciphers it) with the key of <key-selector>\n"
              << "  from the key store " << config_cipher::key_store_path() << " ($"
              << config_cipher::kKeyStoreEnv << ")\n";
    return 2;
}

bool parse_selector(const char* text, int* selector) {
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    *selector = static_cast<int>(v);
    return true;
}

bool read_all(const std::string& path, std::string* data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream os;
    os << in.rdbuf();
    *data = os.str();
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
    int arg = 1;
    const bool decrypt = argc > 1 && std::strcmp(argv[1], "-d") == 0;
    if (decrypt) ++arg;
    if (argc - arg != 3) return usage();
    int selector = 0;
    if (!parse_selector(argv[arg], &selector)) {
        std::cerr << "sivento_encrypt: key selector must be a decimal integer: " << argv[arg]
                  << "\n";
        return 2;
    }
    const std::string input = argv[arg + 1];
    const std::string output = argv[arg + 2];

    std::string data;
    if (!read_all(input, &data)) {
        std::cerr << "sivento_encrypt: cannot read " << input << ": " << std::strerror(errno)
                  << "\n";
        return 1;
    }
    std::string result;
    std::string error;
    const bool ok = decrypt ? config_cipher::decipher(data, selector, &result, &error)
                            : config_cipher::encipher(data, selector, &result, &error);
    if (!ok) {
        std::cerr << "sivento_encrypt: " << input << ": " << error << "\n";
        return 1;
    }
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(result.data(), static_cast<std::streamsize>(result.size()));
    out.close();
    if (!out) {
        std::cerr << "sivento_encrypt: cannot write " << output << "\n";
        return 1;
    }
    return 0;
}
