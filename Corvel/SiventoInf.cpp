// The C interface of libsivento and the library's start-up.
#include "SiventoInf.h"

#include "sivento.h"

// ---- start-up ---------------------------------------------------------------
#include <string>

#include "DatabaseBase.h"
#include "EnumStore.h"
#include "GlobalPathCfg.h"
#include "NetworkStore.h"
#include "ParamCfg.h"
#include "ParamStore.h"
#include "helper.h"

namespace {

// Key selector of the main configuration. default.ep is enciphered with the
// key store's key for this selector; the same selector goes with default.json.
constexpr int kMainConfigKeySelector = 7;

// The start-up body: logging, the configuration root, the database producers,
// the main configuration, then the enum store, the parameter store, the
// network details and the networks. Every failed step ends the process.
void initialize_library(const std::string& root) {
    helper::glog_init("talvo_corvel_lib", "", 3, 0);

    LOG(WARNING) << "Config Global Path";
    std::string binaryRoot = root;
    // The check texts keep their exact spelling.
    // clang-format off
    CHECK(not binaryRoot.empty());
    // clang-format on
    if (binaryRoot.back() == '/') binaryRoot.pop_back();
    GlobalPathCfg::set(0, binaryRoot);
    LOG(WARNING) << "Binary path: " << binaryRoot;

    LOG(WARNING) << "ParamCfg Config";
    register_DatabaseProducer("jsonmem", DatabaseProducer(produce_DatabaseJsonMem));
    register_DatabaseProducer("json", DatabaseProducer(produce_DatabaseJson));
    std::string cfgfile = GlobalPathCfg::get(0) + "/config/common/default.json";
    if (!helper::path_exists(cfgfile)) {
        LOG(WARNING) << "cannot find " << cfgfile;
        cfgfile = GlobalPathCfg::get(0) + "/config/common/default.ep";
        CHECK(helper::path_exists(cfgfile)) << "cannot find " << cfgfile;
    }
    LOG(WARNING) << "loading configure file from " << cfgfile;
    const std::string jsonSuffix = ".json";
    const bool encrypted =
        cfgfile.size() <= 4 ||
        cfgfile.compare(cfgfile.size() - jsonSuffix.size(), jsonSuffix.size(), jsonSuffix) != 0;
    init_ParamCfg(cfgfile, encrypted, kMainConfigKeySelector);
    LOG(WARNING) << "ParamCfg init successfully.";

    LOG(WARNING) << "Load Enum Configuration";
    {
        const std::string rel =
            singleton_ParamCfg()->select_single("EnumFile/relativePath", true, "");
        const std::string file = GlobalPathCfg::get(0) + "/" + rel;
        CHECK(helper::path_exists(file));
        const bool encrypt =
            singleton_ParamCfg()->select_single<bool>("EnumFile/encrypt", true, false);
        const int secret = singleton_ParamCfg()->select_single<int>("EnumFile/secret_id", true, 0);
        singleton_EnumStore(file, encrypt, secret);
    }
    LOG(WARNING) << "Load Enum Successfully.";

    LOG(WARNING) << "Load ParamStore";
    {
        const std::string group = "paramStoreHorizontal";
        const std::string rel =
            singleton_ParamCfg()->select_single(group + "/relativePath", true, "");
        const std::string file = GlobalPathCfg::get(0) + "/" + rel;
        const bool encrypt =
            singleton_ParamCfg()->select_single<bool>(group + "/encrypt", true, false);
        const int secret = singleton_ParamCfg()->select_single<int>(group + "/secret_id", true, 0);
        singleton_ParamStore(file, encrypt, secret, true);
    }
    LOG(WARNING) << "Load ParamStore Successfully.";

    LOG(WARNING) << "Collect NetworkDetail";
    singleton_NetworkDetail();
    LOG(WARNING) << "Collect NetworkDetail Successfully.";

    LOG(WARNING) << "Init Network";
    singleton_NetworkStore();
    LOG(WARNING) << "Init Network Successfully.";

    LOG(WARNING) << "QUENTAR Initialized Successfully.";
}

}  // namespace

void talvo_sivento_lib_init(const char* cfg_root_dir) {
    // A function-local static: concurrent first callers wait for the one that
    // runs the body; an exception (a null argument) leaves it to run again.
    static const bool started = [cfg_root_dir] {
        initialize_library(std::string(cfg_root_dir));
        return true;
    }();
    (void)started;
}

// ---- frame entry points -----------------------------------------------------

// ---- tracking -----------------------------------------------------------------

// ---- view-window control ------------------------------------------------------
