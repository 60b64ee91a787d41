// Makers of network runners and the calling-site tags they report.
#pragma once

#include <glog/logging.h>

#include <cstdint>
#include <memory>
#include <string>

#include "EnumStore.h"
#include "NetworkStore.h"

// "<source base name>:<line>:<function>", the text by which an operation names
// the site that called it in its failure messages.
inline std::string make_caller_tag(const char* file, int line, const char* function) {
    const char* base = file;
    for (const char* p = file; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return std::string(base) + ":" + std::to_string(line) + ":" + function;
}

// The calling-site tag of the line where it is written.
#define SIVENTO_CALLER_TAG() make_caller_tag(__FILE__, __LINE__, __func__)

// Makes a runner of type T for network `id`. Every runner of one network
// shares the store's network wrapper and the network's frame resource store.
// A network id that the store lacks ends the process inside the store's
// fetch, naming the id.
template <typename T>
std::shared_ptr<T> produce_NetworkSpecific(uint64_t id, const std::string& callerTag) {
    std::shared_ptr<T> pNetwork;
    {
        std::shared_ptr<NetworkWrapperBase> wrapper = singleton_NetworkStore()->fetch(id);
        CHECK(wrapper) << callerTag << ": network store has no network of id " << id;
        std::shared_ptr<FrameResourceStore> store = get_FrameResourceStore(id, true);
        pNetwork = std::make_shared<T>(wrapper, store);
    }
    CHECK(pNetwork) << callerTag << ": cannot find network: " << enum_name("NETWORK", id);
    return pNetwork;
}
