// The enum store: named id tables read from the enum file.
#include "EnumStore.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iomanip>
#include <set>
#include <sstream>

#include "ConfigJson.h"
#include "DatabaseBase.h"

namespace {

// Parses a decimal or "0x" hexadecimal id, the whole text; false otherwise.
bool parse_id(const std::string& text, uint64_t* id) {
    // The "0x" prefix counts only when a digit follows it. "0x" alone is taken as decimal and
    // fails on the 'x'.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty()) return false;
    // The character check rejects signs, spaces and an empty text, all of which strtoull would
    // otherwise accept; "-1", for example, would wrap to the largest value.
    for (char c : digits) {
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c))
                  : std::isdigit(static_cast<unsigned char>(c))))
            return false;
    }
    // errno is cleared first, so an ERANGE seen afterwards comes from this call. For example,
    // "18446744073709551616" is refused.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
    if (errno == ERANGE || end != digits.c_str() + digits.size()) return false;
    *id = v;
    return true;
}

std::shared_ptr<EnumStore> load_enum_store(const std::string& file, bool encrypt, int secret_id) {
    // An empty path means no enum file was named when the first call made the store.
    if (file.empty()) LOG(FATAL) << "the enum store is used before an enum file was loaded";
    const nlohmann::ordered_json doc =
        parse_config_json(read_config_file(file, encrypt, secret_id), file, encrypt);
    if (!doc.is_object()) LOG(FATAL) << "enum file " << file << ": the top level must be an object";
    auto store = std::make_shared<EnumStore>();
    for (auto type = doc.begin(); type != doc.end(); ++type) {
        if (!type.value().is_object()) {
            LOG(FATAL) << "enum file " << file << ": type " << type.key()
                       << " must map ids to names";
        }
        // Ids are compared after parsing, so "16" and "0x10" in one type collide as id 16 even
        // though their JSON keys differ. Names are unique only within a type.
        std::map<uint64_t, std::string> names;
        std::set<std::string> seen;
        for (auto entry = type.value().begin(); entry != type.value().end(); ++entry) {
            uint64_t id = 0;
            if (!parse_id(entry.key(), &id)) {
                LOG(FATAL) << "enum file " << file << ": type " << type.key() << ": \""
                           << entry.key() << "\" is not a decimal or 0x hexadecimal id";
            }
            const std::string* name = entry.value().get_ptr<const std::string*>();
            if (name == nullptr || name->empty()) {
                LOG(FATAL) << "enum file " << file << ": type " << type.key() << ": id "
                           << entry.key() << " needs a non-empty name";
            }
            if (!names.emplace(id, *name).second) {
                LOG(FATAL) << "enum file " << file << ": type " << type.key() << ": id " << id
                           << " is given twice";
            }
            if (!seen.insert(*name).second) {
                LOG(FATAL) << "enum file " << file << ": type " << type.key() << ": name " << *name
                           << " is given twice";
            }
        }
        // Type names cannot repeat here, because parse_config_json has already refused duplicate
        // members.
        store->_mapType2EnumBase[type.key()] =
            std::make_shared<EnumBase>(type.key(), std::move(names));
    }
    return store;
}

}  // namespace

// Bits 0 to 63 are tested in ascending order, and each set bit is looked up as the single-bit id.
// With names {1:"A"}, set 5 prints network{A|0x4}, and set 0 prints network{}.
std::string EnumBase::print(uint64_t set, const std::string& network) const {
    std::ostringstream os;
    os << network << '{';
    bool first = true;
    for (int bit = 0; bit < 64; ++bit) {
        const uint64_t id = uint64_t{1} << bit;
        if ((set & id) == 0) continue;
        if (!first) os << '|';
        first = false;
        auto it = _names.find(id);
        if (it != _names.end()) {
            os << it->second;
        } else {
            os << "0x" << std::hex << id << std::dec;
        }
    }
    os << '}';
    return os.str();
}

std::shared_ptr<EnumStore> singleton_EnumStore(const std::string& file, bool encrypt,
                                               int secret_id) {
    // The static is initialised once, on the first call. Every later call returns that store and
    // ignores its arguments.
    static const std::shared_ptr<EnumStore> store = load_enum_store(file, encrypt, secret_id);
    return store;
}
