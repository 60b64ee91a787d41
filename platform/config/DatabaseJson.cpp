// JSON configuration databases and the producer registry.
#include <glog/logging.h>

#include <map>
#include <mutex>
#include <utility>

#include "ConfigJson.h"
#include "DatabaseBase.h"
#include "helper.h"

namespace {

using json = nlohmann::ordered_json;

// A JSON document held in memory; read-only after construction, so
// concurrent queries are safe.
class DatabaseJson : public DatabaseBase {
  public:
    DatabaseJson(json doc, std::string source) : _doc(std::move(doc)), _source(std::move(source)) {}

    // Member names come back in text order, since the document is ordered_json. A missing key or a
    // non-object value gives an empty list.
    std::vector<std::string> subkeys(const std::string& key, bool /*flag*/) const override {
        std::vector<std::string> out;
        const json* node = find(key);
        if (node == nullptr || !node->is_object()) return out;
        for (auto it = node->begin(); it != node->end(); ++it) out.push_back(it.key());
        return out;
    }

    std::string source() const override { return _source; }

    // A missing key or an object gives `defaults`. A null scalar gives an empty list, not the
    // defaults. For {"a":[true,3,"x",null]}, key "a" gives "1", "3", "x" and "null", because
    // elements other than booleans, strings and integers are written as JSON text.
    std::vector<std::string> select_multi(const std::string& key, bool /*flag*/,
                                          const std::vector<std::string>& defaults) const override {
        const json* node = find(key);
        if (node == nullptr || node->is_object()) return defaults;
        std::vector<std::string> out;
        if (node->is_array()) {
            out.reserve(node->size());
            for (const auto& element : *node) out.push_back(text_of(element));
        } else if (!node->is_null()) {
            out.push_back(text_of(*node));
        }
        return out;
    }

  private:
    // The node at slash path `key`; empty pieces are skipped, so "" is the
    // whole document. Null when some piece is not a member.
    const json* find(const std::string& key) const {
        // Only objects are descended. For {"a":[1]}, the key "a/0" gives null, because arrays are
        // not indexed.
        const json* node = &_doc;
        for (const std::string& piece : helper::split(key, "/", true)) {
            if (!node->is_object()) return nullptr;
            auto it = node->find(piece);
            if (it == node->end()) return nullptr;
            node = &*it;
        }
        return node;
    }

    // Booleans as "0"/"1", integers in decimal, floats in their shortest
    // round-trip form, strings as they are, anything else as JSON text.
    static std::string text_of(const json& v) {
        // Floats, nulls, arrays and objects reach dump().
        switch (v.type()) {
            case json::value_t::boolean:
                return v.get<bool>() ? "1" : "0";
            case json::value_t::string:
                return v.get<std::string>();
            case json::value_t::number_integer:
                return std::to_string(v.get<int64_t>());
            case json::value_t::number_unsigned:
                return std::to_string(v.get<uint64_t>());
            default:
                return v.dump();
        }
    }

    json _doc;
    std::string _source;
};

// A function-local static is built on first use, so registration made during other static
// initialisation finds it ready.
std::mutex& producersMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, DatabaseProducer>& producers() {
    static std::map<std::string, DatabaseProducer> p;
    return p;
}

}  // namespace

std::shared_ptr<DatabaseBase> make_config_database(const std::string& text,
                                                   const std::string& source, bool deciphered) {
    return std::make_shared<DatabaseJson>(parse_config_json(text, source, deciphered), source);
}

std::shared_ptr<DatabaseBase> produce_DatabaseJsonText(const std::string& jsonText,
                                                       const std::string& source) {
    return make_config_database(jsonText, source, false);
}

std::shared_ptr<DatabaseBase> produce_DatabaseJson(const std::string& path) {
    // The file is read unencrypted, and its path becomes the database's source.
    return produce_DatabaseJsonText(read_config_file(path, false, 0), path);
}

std::shared_ptr<DatabaseBase> produce_DatabaseJsonMem(const std::string& jsonText) {
    return produce_DatabaseJsonText(jsonText, "<memory>");
}

void register_DatabaseProducer(const std::string& name, const DatabaseProducer& producer) {
    CHECK(producer) << "empty database producer for " << name;
    std::lock_guard<std::mutex> lock(producersMutex());
    // Registering a name again replaces the earlier producer.
    producers()[name] = producer;
}

std::shared_ptr<DatabaseBase> produce_Database(const std::string& name,
                                               const std::string& argument) {
    DatabaseProducer producer;
    {
        std::lock_guard<std::mutex> lock(producersMutex());
        auto it = producers().find(name);
        if (it == producers().end()) LOG(FATAL) << "no database producer named \"" << name << "\"";
        // The producer is copied under the lock and called after the lock is released, so a
        // producer may itself register or produce without locking the non-recursive mutex twice.
        producer = it->second;
    }
    return producer(argument);
}
