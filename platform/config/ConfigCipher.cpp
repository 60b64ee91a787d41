/*
 * Seals and opens configuration files with AES-256-GCM, in the layout described in ConfigCipher.h.
 * encipher builds the 24-byte header (magic, version, selector, random nonce), feeds the whole
 * header to GCM as associated data, and appends the ciphertext and tag. decipher checks the header
 * before it loads any key, and it hands out plaintext only after the tag verifies. Both get their
 * key through load_key, which reads the JSON store named by key_store_path. read_config_file reads
 * a file, deciphers it when asked, and ends the process on any failure.
 */
#include "ConfigCipher.h"

#include <glog/logging.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "ConfigJson.h"
#include "DatabaseBase.h"
#include "filebuffer.h"

namespace config_cipher {
namespace {

constexpr char kMagic[4] = {'S', 'V', 'E', 'P'};
constexpr uint8_t kVersion = 1;
constexpr size_t kNonceSize = 12;
constexpr size_t kKeySize = 32;

// A 256-bit key that is wiped when it goes out of scope.
struct Key {
    // Every return path of encipher and decipher destroys its Key, so the cleanse runs even when a
    // hex decode fails partway and leaves some bytes written.
    std::array<unsigned char, kKeySize> bytes{};
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// As the deleter of CipherCtx, it frees the context on every early return as well as on success.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Gives the value of one hex digit, for example 'b' gives 11. It gives -1 for any other character,
// and load_key then rejects the key.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the key of `selector` from the key store. Reasons name the store and
// the selector, never the key.
bool load_key(int selector, Key* key, std::string* error) {
    const std::string store = key_store_path();
    std::string text;
    std::string why;
    if (!filebuffer::read_regular(store, &text, &why)) {
        *error = "cannot open key store " + store + ": " + why + " (set " + kKeyStoreEnv + ")";
        return false;
    }
    nlohmann::ordered_json doc;
    try {
        doc = nlohmann::ordered_json::parse(text);
    } catch (const std::exception&) {
        *error = "key store " + store + " is not valid JSON";
        return false;
    }
    const auto keys = doc.find("keys");
    if (!doc.is_object() || keys == doc.end() || !keys->is_object()) {
        *error = "key store " + store + " has no \"keys\" object";
        return false;
    }
    // Keys are looked up by the selector's decimal string; selector 7 looks up "7".
    const auto entry = keys->find(std::to_string(selector));
    if (entry == keys->end()) {
        *error = "key store " + store + " has no key for selector " + std::to_string(selector);
        return false;
    }
    const std::string* hex = entry->get_ptr<const std::string*>();
    // A non-string entry gives a null pointer, so ok starts false and the loop does not run.
    bool ok = hex != nullptr && hex->size() == 2 * kKeySize;
    for (size_t i = 0; ok && i < kKeySize; ++i) {
        const int hi = hex_value((*hex)[2 * i]);
        const int lo = hex_value((*hex)[2 * i + 1]);
        ok = hi >= 0 && lo >= 0;
        // For example "a3" gives hi 10 and lo 3, so the byte is 0xA3 (163).
        if (ok) key->bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    if (!ok) {
        *error = "key store " + store + ": the key for selector " + std::to_string(selector) +
                 " is not 64 hexadecimal digits";
        return false;
    }
    return true;
}

// Writes the least significant byte first, so 0x01020304 is stored as 04 03 02 01.
void put_le32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t get_le32(const unsigned char* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

const unsigned char* bytes_of(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string key_store_path() {
    const char* env = std::getenv(kKeyStoreEnv);
    // An empty variable counts as unset and falls back to the default path.
    return env != nullptr && env[0] != '\0' ? std::string(env) : std::string(kDefaultKeyStore);
}

bool looks_enciphered(const std::string& data) {
    return data.size() >= sizeof(kMagic) && std::memcmp(data.data(), kMagic, sizeof(kMagic)) == 0;
}

bool encipher(const std::string& plain, int keySelector, std::string* sealed, std::string* error) {
    // OpenSSL update lengths are int, so larger inputs are refused before any key is read.
    if (plain.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        *error = "file too large to encipher";
        return false;
    }
    Key key;
    if (!load_key(keySelector, &key, error)) return false;

    // Zero-initialised, so bytes 5 to 7 stay zero. These bytes are authenticated later, so they
    // must match on decipher.
    std::array<unsigned char, kHeaderSize> header{};
    std::memcpy(header.data(), kMagic, sizeof(kMagic));
    header[4] = kVersion;
    put_le32(header.data() + 8, static_cast<uint32_t>(keySelector));
    if (RAND_bytes(header.data() + 12, kNonceSize) != 1) {
        *error = "no random nonce available";
        return false;
    }

    // Sized for header, ciphertext and tag; a 100-byte plain file gives 140 bytes.
    std::string out(kHeaderSize + plain.size() + kTagSize, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(&out[0]);
    std::memcpy(dst, header.data(), kHeaderSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int total = 0;
    // The nonce length is set between the two inits because it must be in place before the key and
    // nonce are given. The update with a null output adds the header as associated data, so a
    // change to any header byte makes decipher fail.
    bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), header.data() + 12) ==
            1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, header.data(), kHeaderSize) == 1 &&
        EVP_EncryptUpdate(ctx.get(), dst + kHeaderSize, &len, bytes_of(plain),
                          static_cast<int>(plain.size())) == 1;
    // The tag is written right after the ciphertext, at kHeaderSize + plain.size().
    total = len;
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), dst + kHeaderSize + total, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                             dst + kHeaderSize + plain.size()) == 1;
    if (!ok) {
        *error = "enciphering failed";
        return false;
    }
    *sealed = std::move(out);
    return true;
}

bool decipher(const std::string& sealed, int keySelector, std::string* plain, std::string* error) {
    // The shortest file accepted is 40 bytes, which holds an empty plaintext.
    if (sealed.size() < kHeaderSize + kTagSize || !looks_enciphered(sealed)) {
        *error = "not an enciphered configuration file";
        return false;
    }
    const unsigned char* src = bytes_of(sealed);
    if (src[4] != kVersion) {
        *error = "unsupported enciphered file version " + std::to_string(src[4]);
        return false;
    }
    // The selector is compared before the key store is read, so a file made for another selector
    // fails without touching the store.
    const int fileSelector = static_cast<int>(get_le32(src + 8));
    if (fileSelector != keySelector) {
        *error = "enciphered for key selector " + std::to_string(fileSelector) + ", read with " +
                 std::to_string(keySelector);
        return false;
    }
    // n is the ciphertext length; a 140-byte file gives 100.
    const size_t n = sealed.size() - kHeaderSize - kTagSize;
    if (n > static_cast<size_t>(std::numeric_limits<int>::max())) {
        *error = "enciphered file too large";
        return false;
    }
    Key key;
    if (!load_key(keySelector, &key, error)) return false;

    std::string out(n, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(&out[0]);
    unsigned char tag[kTagSize];
    // The tag is copied to a local buffer because the ctrl call takes a non-const pointer.
    std::memcpy(tag, src + kHeaderSize + n, kTagSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), src + 12) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, src, kHeaderSize) == 1 &&
        EVP_DecryptUpdate(ctx.get(), dst, &len, src + kHeaderSize, static_cast<int>(n)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1;
    const int total = len;
    // GCM checks the tag in the final call, so a wrong key or altered bytes fail here, after the
    // update has already written output.
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), dst + total, &len) == 1;
    if (!ok) {
        // Wipes the unauthenticated plaintext that the update already wrote into out.
        OPENSSL_cleanse(dst, n);
        *error = "authentication failed: wrong key or modified file";
        return false;
    }
    *plain = std::move(out);
    return true;
}

}  // namespace config_cipher

// keySelector is read only when encrypted is true. A plain file is returned exactly as read.
std::string read_config_file(const std::string& path, bool encrypted, int keySelector) {
    std::string text;
    std::string why;
    if (!filebuffer::read_regular(path, &text, &why)) {
        LOG(ERROR) << "cannot read configuration file " << path << ": " << why;
        // LOG(FATAL) ends the process, so the function returns only with readable, and when asked
        // deciphered, text.
        LOG(FATAL) << "cannot read configuration file " << path;
    }
    if (!encrypted) return text;
    std::string plain;
    std::string error;
    if (!config_cipher::decipher(text, keySelector, &plain, &error)) {
        LOG(FATAL) << "cannot decipher configuration file " << path << ": " << error;
    }
    return plain;
}
