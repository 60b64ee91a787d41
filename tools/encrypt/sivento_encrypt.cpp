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
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "ConfigCipher.h"
#include "filebuffer.h"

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
    std::string why;
    if (!filebuffer::read_regular(input, &data, &why)) {
        std::cerr << "sivento_encrypt: cannot read " << input << ": " << why << "\n";
        return 1;
    }
    // Enciphering twice gives a file that deciphers to another enciphered
    // file, which start-up cannot parse.
    if (!decrypt && config_cipher::looks_enciphered(data)) {
        std::cerr << "sivento_encrypt: " << input
                  << " is already enciphered; decipher it with -d first\n";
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
    // The output (which may be the input itself) is either left as it was or
    // replaced whole.
    if (!filebuffer::replace_file(output, result.data(), result.size(), &why)) {
        std::cerr << "sivento_encrypt: cannot write " << output << ": " << why << "\n";
        return 1;
    }
    return 0;
}
