// Named enumerations read from the enum file: each type maps ids to names.
#pragma once

#include <glog/logging.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

class EnumBase {
  public:
    EnumBase(std::string type, std::map<uint64_t, std::string> names)
        : _type(std::move(type)), _names(std::move(names)) {}
    virtual ~EnumBase() = default;

    const std::string& type() const { return _type; }
    const std::map<uint64_t, std::string>& names() const { return _names; }

    // Name of `id`, or `def` when the type has no such id.
    std::string convert(uint64_t id, const std::string& def) const {
        auto it = _names.find(id);
        return it == _names.end() ? def : it->second;
    }
    // Id of `name`; false when absent.
    bool lookup(const std::string& name, uint64_t* id) const {
        for (const auto& kv : _names) {
            if (kv.second == name) {
                *id = kv.first;
                return true;
            }
        }
        return false;
    }
    // Text of a set of single-bit ids: "<network>{name|name|...}" in bit
    // order; bits without a name print as hexadecimal.
    std::string print(uint64_t set, const std::string& network) const;

  private:
    std::string _type;
    std::map<uint64_t, std::string> _names;
};

class EnumStore {
  public:
    std::unordered_map<std::string, std::shared_ptr<EnumBase>> _mapType2EnumBase;
};

// Loads the enum store from `file` on the first call (deciphered when
// `encrypt`); later calls return the same store and ignore their arguments.
// A malformed file ends the process naming the file.
std::shared_ptr<EnumStore> singleton_EnumStore(const std::string& file = "", bool encrypt = false,
                                               int secret_id = 0);

// Name of `id` in enum type `type`, or "none". A missing type ends the process.
inline std::string enum_name(const std::string& type, uint64_t id) {
    auto store = singleton_EnumStore();
    const auto& _mapType2EnumBase = store->_mapType2EnumBase;
    CHECK(_mapType2EnumBase.find(type) != _mapType2EnumBase.end()) << type;
    return _mapType2EnumBase.find(type)->second->convert(id, "none");
}

// Text of an id set in enum type `type`. A missing type ends the process.
inline std::string enum_set_text(const std::string& type, uint64_t set,
                                 const std::string& network) {
    auto store = singleton_EnumStore();
    const auto& _mapType2EnumBase = store->_mapType2EnumBase;
    CHECK(_mapType2EnumBase.find(type) != _mapType2EnumBase.end()) << type;
    return _mapType2EnumBase.find(type)->second->print(set, network);
}
