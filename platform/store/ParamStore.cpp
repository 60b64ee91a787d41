/*
 * Builds the parameter store from a JSON object whose "networks" array holds one entry per
 * network, and checks each entry into a NetworkParam keyed by id. parse_entry throws EntryError at
 * the first bad member; parse_ParamStore catches it per entry, so without `strict` a bad entry is
 * logged and dropped while the rest load, and with `strict` any fault is fatal.
 * singleton_ParamStore reads and parses the file on its first call, with enum-name checks on, and
 * returns the same store from then on.
 */
#include "ParamStore.h"

#include <glog/logging.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "DatabaseBase.h"
#include "EnumStore.h"

namespace {

using json = nlohmann::json;

// Thrown for a malformed entry; the message names what is wrong.
struct EntryError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Returns a reference into `obj`; a missing key throws.
const json& member(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) throw EntryError(std::string("missing member \"") + key + "\"");
    return *it;
}

// Refuses a value that is not a string as well as an empty string.
std::string text_member(const json& obj, const char* key) {
    const json& v = member(obj, key);
    if (!v.is_string() || v.get<std::string>().empty()) {
        throw EntryError(std::string("\"") + key + "\" must be a non-empty text");
    }
    return v.get<std::string>();
}

// A float such as 2.0 is not an integer for this check and is refused.
int64_t int_member(const json& obj, const char* key) {
    const json& v = member(obj, key);
    if (!v.is_number_integer()) throw EntryError(std::string("\"") + key + "\" must be an integer");
    return v.get<int64_t>();
}

// A non-negative integer member over the whole unsigned 64-bit range of the
// ids (JSON keeps a value above 2^63 - 1 unsigned, a negative one signed).
uint64_t id_member(const json& obj, const char* key) {
    const json& v = member(obj, key);
    const std::string name = std::string("\"") + key + "\"";
    // Unsigned is tested first because an unsigned JSON number also counts as an integer; a signed
    // value is therefore either negative or fits in int64_t.
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
        if (v.get<int64_t>() < 0) throw EntryError(name + " must not be negative");
        return static_cast<uint64_t>(v.get<int64_t>());
    }
    // An integer beyond 64 bits reaches here as a floating-point number.
    if (v.is_number_float() && v.get<double>() >= 18446744073709551616.0) {
        throw EntryError(name + " must be at most 18446744073709551615");
    }
    throw EntryError(name + " must be an integer");
}

// Exactly three entries; any kind of JSON number is accepted and converted to float.
void triple_member(const json& obj, const char* key, float out[3]) {
    const json& v = member(obj, key);
    if (!v.is_array() || v.size() != 3) {
        throw EntryError(std::string("\"") + key + "\" must be an array of 3 numbers");
    }
    for (size_t i = 0; i < 3; ++i) {
        if (!v[i].is_number())
            throw EntryError(std::string("\"") + key + "\" must be an array of 3 numbers");
        out[i] = v[i].get<float>();
    }
}

// v & (v - 1) clears the lowest set bit: 8 & 7 = 0 gives true, while 12 & 11 = 8 gives false, and
// 0 gives false.
bool single_bit(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Members are checked in this order, so the first bad one is the one reported.
NetworkParam parse_entry(const json& e) {
    if (!e.is_object()) throw EntryError("a network entry must be an object");
    NetworkParam p;
    p.id = id_member(e, "id");
    p.name = text_member(e, "name");
    p.modelFile = text_member(e, "model");
    p.inputFormat = text_member(e, "inputFormat");
    if (p.inputFormat != "NV12") throw EntryError("\"inputFormat\" must be \"NV12\"");

    const json& size = member(e, "inputSize");
    if (!size.is_object()) throw EntryError("\"inputSize\" must be an object {height, width}");
    const int64_t h = int_member(size, "height");
    const int64_t w = int_member(size, "width");
    // Both sides must be even and within 2..8192; this bound also lets the casts to int below keep
    // the values.
    if (h <= 0 || w <= 0 || h % 2 != 0 || w % 2 != 0 || h > 8192 || w > 8192) {
        throw EntryError("\"inputSize\" must be even and within 2..8192");
    }
    p.inputHeight = static_cast<int>(h);
    p.inputWidth = static_cast<int>(w);

    const json& pre = member(e, "preprocess");
    if (!pre.is_object()) throw EntryError("\"preprocess\" must be an object");
    p.colorOrder = text_member(pre, "colorOrder");
    if (p.colorOrder != "RGB" && p.colorOrder != "BGR") {
        throw EntryError("\"colorOrder\" must be \"RGB\" or \"BGR\"");
    }
    triple_member(pre, "mean", p.mean);
    triple_member(pre, "scale", p.scale);
    for (float s : p.scale) {
        if (!(s != 0.0f)) throw EntryError("\"scale\" entries must not be 0");
    }

    p.inputBlob = text_member(e, "inputBlob");
    const json& outs = member(e, "outputs");
    if (!outs.is_array() || outs.empty()) throw EntryError("\"outputs\" must be a non-empty array");
    std::set<std::string> names;
    for (const json& o : outs) {
        if (!o.is_object()) throw EntryError("each output must be an object {resource, name}");
        const uint64_t res = id_member(o, "resource");
        // Accepts 2, 4, 8 and so on; 0, 1 and values with more than one bit, such as 6, are
        // refused.
        if (res <= 1 || !single_bit(res)) {
            throw EntryError("output \"resource\" must be a single-bit id other than 1, got " +
                             std::to_string(res));
        }
        const std::string name = text_member(o, "name");
        // Resource ids are unique as map keys, and model output names are kept unique through the
        // separate `names` set.
        if (!p.outputs.emplace(res, name).second) {
            throw EntryError("output resource " + std::to_string(res) + " listed twice");
        }
        if (!names.insert(name).second) throw EntryError("output \"" + name + "\" listed twice");
    }
    return p;
}

// The enum store names every network; an entry must carry the same name.
void check_enum_name(const NetworkParam& p) {
    // An entry whose name differs from the enum's name for its id is refused.
    const std::string expected = enum_name("NETWORK", p.id);
    if (expected != p.name) {
        throw EntryError("network " + std::to_string(p.id) + " is named \"" + p.name +
                         "\" but the enum type NETWORK calls it \"" + expected + "\"");
    }
}

}  // namespace

// CHECK ends the process when the id is absent, so the returned reference always names a stored
// entry.
const NetworkParam& ParamStore::network(uint64_t id) const {
    auto it = networks.find(id);
    CHECK(it != networks.end()) << "parameter store has no network " << id;
    return it->second;
}

// Always returns a store, never null; a text that cannot be parsed gives an empty one when not
// strict.
std::shared_ptr<ParamStore> parse_ParamStore(const std::string& text, const std::string& source,
                                             bool strict, bool checkEnumNames) {
    auto store = std::make_shared<ParamStore>();
    json doc;
    try {
        doc = json::parse(text);
    } catch (const std::exception& e) {
        // A FATAL log ends the process, so the ERROR line after it runs only when not strict.
        LOG_IF(FATAL, strict) << "malformed parameter store " << source << ": " << e.what();
        LOG(ERROR) << "malformed parameter store " << source << ": " << e.what();
        return store;
    }
    const json* list = nullptr;
    if (doc.is_object()) {
        auto it = doc.find("networks");
        if (it != doc.end() && it->is_array()) list = &*it;
    }
    if (list == nullptr) {
        LOG_IF(FATAL, strict) << "malformed parameter store " << source
                              << ": the top level must be an object with an array \"networks\"";
        LOG(ERROR) << "malformed parameter store " << source
                   << ": the top level must be an object with an array \"networks\"";
        return store;
    }
    size_t index = 0;
    for (const json& e : *list) {
        try {
            NetworkParam p = parse_entry(e);
            if (checkEnumNames) check_enum_name(p);
            // The first entry with a given id is kept, and later ones are refused and skipped.
            if (store->networks.count(p.id) != 0) {
                throw EntryError("network " + std::to_string(p.id) + " listed twice");
            }
            store->networks.emplace(p.id, std::move(p));
        } catch (const std::exception& ex) {
            // json type errors (e.g. a float id) land here too.
            LOG_IF(FATAL, strict) << "malformed parameter store " << source << ", network entry "
                                  << index << ": " << ex.what();
            LOG(ERROR) << "malformed parameter store " << source << ", network entry " << index
                       << ": " << ex.what() << " (entry skipped)";
        }
        // Counts skipped entries too, so a message gives the entry's position in the array.
        ++index;
    }
    return store;
}

std::shared_ptr<ParamStore> singleton_ParamStore(const std::string& file, bool encrypt,
                                                 int secret_id, bool strict) {
    // call_once runs the loader once for all threads; later callers get the same pointer, whatever
    // their arguments.
    static std::once_flag once;
    static std::shared_ptr<ParamStore> store;
    std::call_once(once, [&] {
        // Fatal when the first call gives no file name.
        CHECK(!file.empty()) << "the parameter store is used before it was loaded";
        const std::string text = read_config_file(file, encrypt, secret_id);
        // Enum names are always checked for the singleton.
        store = parse_ParamStore(text, file, strict, true);
    });
    return store;
}
