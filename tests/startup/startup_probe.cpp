// Runs the library's start-up the way a host does and reports what it set up.
//
//   startup_probe init <root>            one call
//   startup_probe twice <root> <other>   later calls with another root and null
//   startup_probe null <root>            a null root, then <root>
//   startup_probe threads <root> <n>     <n> threads call at once
//
// stdout gets the configuration root in force and, per network, its input
// size from the network details and from the loaded network. Markers go to
// stderr between the calls so that the log can be cut at them.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "EnumStore.h"
#include "GlobalPathCfg.h"
#include "NetworkStore.h"
#include "ParamStore.h"
#include "sivento.h"

namespace {

void report() {
    std::cout << "root=" << GlobalPathCfg::get(0) << "\n";
    for (const auto& [id, param] : singleton_ParamStore()->networks) {
        auto detail = singleton_NetworkDetail()->blob_get(1, true, param.name);
        auto network = singleton_NetworkStore()->fetch(id);
        const auto& input = network->blobInfos().first.at(0);
        std::cout << "network " << id << " " << enum_name("NETWORK", id) << " detail "
                  << detail->shape.at(1) << "x" << detail->shape.at(2) << " loaded "
                  << network->name() << " " << input.shape.at(1) << "x" << input.shape.at(2)
                  << "\n";
    }
}

void marker(const char* text) {
    std::fprintf(stderr, "=== %s\n", text);
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "init") {
        talvo_sivento_lib_init(argv[2]);
    } else if (mode == "twice" && argc > 3) {
        talvo_sivento_lib_init(argv[2]);
        marker("second call");
        talvo_sivento_lib_init(argv[3]);
        talvo_sivento_lib_init(nullptr);
        marker("later calls returned");
    } else if (mode == "null") {
        try {
            talvo_sivento_lib_init(nullptr);
            std::cout << "null call returned\n";
        } catch (const std::logic_error& e) {
            std::cout << "null call threw std::logic_error: " << e.what() << "\n";
        }
        marker("after null call");
        talvo_sivento_lib_init(argv[2]);
    } else if (mode == "threads" && argc > 3) {
        const int n = std::stoi(argv[3]);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                // Half the callers give the root with a trailing '/': the same root.
                const std::string root = std::string(argv[2]) + (i % 2 ? "/" : "");
                ready.fetch_add(1);
                while (ready.load() < n) std::this_thread::yield();
                talvo_sivento_lib_init(root.c_str());
                marker("caller returned");
            });
        }
        for (auto& t : threads) t.join();
    } else {
        std::fprintf(stderr, "usage: startup_probe init|twice|null|threads <root> [...]\n");
        return 2;
    }
    report();
    return 0;
}
