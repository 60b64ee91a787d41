// Enciphered configuration files (AES-256-GCM) and the key store.
//
// File layout, all integers little-endian:
//   offset  size  field
//        0     4  magic "SVEP"
//        4     1  format version, 1
//        5     3  zero
//        8     4  key selector the file was enciphered for (int32)
//       12    12  nonce, random per file
//       24     n  ciphertext of the plain file
//     24+n    16  GCM tag; bytes 0..23 are authenticated as associated data
//
// The key store is a JSON file {"keys": {"<selector>": "<64 hex digits>"}}
// at the path in the environment variable SIVENTO_KEYSTORE, or
// /etc/sivento/keys.json when that is unset or empty. No key is built in and
// no key is ever logged.
#pragma once

#include <cstddef>
#include <string>

namespace config_cipher {

constexpr const char* kKeyStoreEnv = "SIVENTO_KEYSTORE";
constexpr const char* kDefaultKeyStore = "/etc/sivento/keys.json";
constexpr size_t kHeaderSize = 24;
constexpr size_t kTagSize = 16;

// The key store path in force (environment, else the default).
std::string key_store_path();

// True when `data` begins with the enciphered file magic.
bool looks_enciphered(const std::string& data);

// Enciphers `plain` for `keySelector`. False, with a reason in `error`, when
// the key store has no usable key for it.
bool encipher(const std::string& plain, int keySelector, std::string* sealed, std::string* error);

// Deciphers and authenticates `sealed` with the key of `keySelector`. False,
// with a reason in `error`, for a wrong key, a modified or truncated file, a
// file made for another selector, or a key store problem.
bool decipher(const std::string& sealed, int keySelector, std::string* plain, std::string* error);

}  // namespace config_cipher
