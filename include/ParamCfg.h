// A view on a configuration database: a key prefix in front of a shared
// database, with typed single-value readers.
#pragma once

#include <glog/logging.h>

#include <boost/lexical_cast.hpp>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "DatabaseBase.h"
#include "helper.h"

class ParamCfg : public std::enable_shared_from_this<ParamCfg> {
  public:
    ParamCfg(std::shared_ptr<DatabaseBase> database, std::string prefix)
        : _database(std::move(database)), _prefix(std::move(prefix)) {}

    virtual std::vector<std::string> subkeys(const std::string& key, bool flag) const {
        std::shared_ptr<DatabaseBase> db = underlying();
        return db->subkeys(_prefix + key, flag);
    }

    virtual ~ParamCfg() = default;

    virtual std::shared_ptr<DatabaseBase> underlying() const { return _database; }

    virtual std::vector<std::string> select_multi_local(
        const std::string& key, bool flag, const std::vector<std::string>& defaults) const {
        std::shared_ptr<DatabaseBase> db = underlying();
        return db->select_multi(_prefix + key, flag, defaults);
    }

    // The single value of `key`. Without exactly one value: fatal when
    // `exactOneValue`, else `def`.
    // The check texts keep their exact spelling.
    // clang-format off
    std::string select_single(const std::string& key, bool exactOneValue,
                              const std::string& def) const {
        std::vector<std::string> value = select_multi_local(key, false, {});
        if (value.size() == 1) return value[0];
        CHECK(! (exactOneValue && value.size() != 1))
            << key << ": " << helper::print_seq(value.begin(), value.end(), ", ");
        return def;
    }

    // The single value of `key`, converted with boost::lexical_cast. A value
    // that does not convert ends the process.
    template <typename T>
    T select_single(const std::string& key, bool exactOneValue, const T& def) const {
        std::vector<std::string> value = select_multi_local(key, false, {});
        if (value.size() != 1) {
            CHECK(! (exactOneValue && value.size() != 1))
                << key << ": " << helper::print_seq(value.begin(), value.end(), ", ");
            return def;
        }
        try {
            return boost::lexical_cast<T>(value[0]);
        } catch (const std::exception& e) {
            LOG(FATAL) << key << " -> " << helper::print_seq(value.begin(), value.end(), ", ")
                       << ": " << e.what();
        }
        return def;
    }
    // clang-format on

  private:
    std::shared_ptr<DatabaseBase> _database;
    std::string _prefix;
};

// Loads the main configuration (plain JSON, or enciphered with `keySelector`)
// and makes it the process-wide view. Later calls replace it.
std::shared_ptr<ParamCfg> init_ParamCfg(const std::string& path, bool encrypted, int keySelector);
// The process-wide view set by init_ParamCfg (fatal before it).
std::shared_ptr<ParamCfg> singleton_ParamCfg();

// A view that owns a database read from a parameter file.
class DatabaseJsonMem : public ParamCfg {
  public:
    DatabaseJsonMem();
    ~DatabaseJsonMem() override;
    // Reads `file` (deciphered when `encrypt`, with key `secret_id`) into this
    // view's database. A malformed file ends the process naming the file.
    void load(const std::string& file, bool encrypt, int secret_id);
    std::shared_ptr<DatabaseBase> underlying() const override;

  private:
    std::shared_ptr<DatabaseBase> _loaded;
};
