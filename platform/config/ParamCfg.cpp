// The process-wide configuration view and parameter-file views.
#include "ParamCfg.h"

#include "ConfigJson.h"

#include <mutex>

namespace {

std::mutex& viewMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<ParamCfg>& view() {
    static std::shared_ptr<ParamCfg> v;
    return v;
}

// Each call builds a fresh database over "{}".
std::shared_ptr<DatabaseBase> empty_database() { return produce_DatabaseJsonText("{}", "<empty>"); }

}  // namespace

// The file is read and parsed before the lock is taken. Every call replaces the shared view, and
// holders of the earlier view keep it.
std::shared_ptr<ParamCfg> init_ParamCfg(const std::string& path, bool encrypted, int keySelector) {
    auto database =
        make_config_database(read_config_file(path, encrypted, keySelector), path, encrypted);
    auto cfg = std::make_shared<ParamCfg>(std::move(database), "");
    std::lock_guard<std::mutex> lock(viewMutex());
    view() = cfg;
    return cfg;
}

// Each call returns a shared copy, which stays valid after a later init_ParamCfg.
std::shared_ptr<ParamCfg> singleton_ParamCfg() {
    std::lock_guard<std::mutex> lock(viewMutex());
    if (!view()) LOG(FATAL) << "the main configuration is not loaded: init_ParamCfg has not run";
    return view();
}

// Both the base view and the loaded database start as empty "{}" databases until load runs.
DatabaseJsonMem::DatabaseJsonMem() : ParamCfg(empty_database(), ""), _loaded(empty_database()) {}

DatabaseJsonMem::~DatabaseJsonMem() = default;

void DatabaseJsonMem::load(const std::string& file, bool encrypt, int secret_id) {
    std::shared_ptr<DatabaseBase> loaded =
        make_config_database(read_config_file(file, encrypt, secret_id), file, encrypt);
    // The atomic store lets a concurrent underlying() see either the old or the new database
    // whole.
    std::atomic_store(&_loaded, std::move(loaded));
}

std::shared_ptr<DatabaseBase> DatabaseJsonMem::underlying() const {
    return std::atomic_load(&_loaded);
}
