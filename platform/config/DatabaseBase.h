// Configuration databases: keys are slash paths, each key has a list of
// text values.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class DatabaseBase {
  public:
    // Sub-key names directly below `key` ("" = the top level).
    virtual std::vector<std::string> subkeys(const std::string& key, bool flag) const = 0;
    virtual ~DatabaseBase() = default;
    // Name of the database (the file it was read from).
    virtual std::string source() const = 0;
    // Values of `key`: a scalar gives one value, an array one value per
    // element; booleans come as "0"/"1", numbers in decimal. A missing key
    // gives `defaults`. `flag` is reserved.
    virtual std::vector<std::string> select_multi(
        const std::string& key, bool flag, const std::vector<std::string>& defaults) const = 0;
};

using DatabaseProducer = std::function<std::shared_ptr<DatabaseBase>(const std::string&)>;

// Registers a database maker by name ("json", "jsonmem"). Thread-safe.
void register_DatabaseProducer(const std::string& name, const DatabaseProducer& producer);
// Makes a database by producer name from an argument text: for "json" the path of
// a plain JSON file, for "jsonmem" the JSON text itself. Fatal when no
// producer has that name.
std::shared_ptr<DatabaseBase> produce_Database(const std::string& name,
                                               const std::string& argument);

// A JSON file read once into memory.
std::shared_ptr<DatabaseBase> produce_DatabaseJson(const std::string& path);
// A JSON text held in memory (the argument is the JSON text itself).
std::shared_ptr<DatabaseBase> produce_DatabaseJsonMem(const std::string& jsonText);
// A JSON text held in memory whose errors and source() name `source` (the
// file the text was read from).
std::shared_ptr<DatabaseBase> produce_DatabaseJsonText(const std::string& jsonText,
                                                       const std::string& source);

// Reads a configuration file, deciphering it when `encrypted` with the key
// that `keySelector` names in the key store. A missing or unreadable file, a
// wrong key or a tampered file ends the process with a fatal log naming the
// file; no key material is logged.
std::string read_config_file(const std::string& path, bool encrypted, int keySelector);
