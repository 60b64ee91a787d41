// Forward time of each shipped network on the CPU (OpenCV dnn), and the
// decoding of its outputs.
#include <benchmark/benchmark.h>

#include <mutex>

#include "DetectorHandler.h"
#include "EnumStore.h"
#include "GlobalPathCfg.h"
#include "NetworkStore.h"
#include "ParamCfg.h"
#include "ParamStore.h"

namespace {

// Root directory handed to GlobalPathCfg slot 0; the store files below are read from paths built
// under it.
const std::string kRoot = std::string(SIVENTO_SOURCE_DIR) + "/config";

void load_stores() {
    static std::once_flag once;
    // Every benchmark run calls load_stores, so call_once builds the path setting and the stores
    // only once, in this order: path first, then the enum and parameter stores, then the network
    // stores.
    std::call_once(once, [] {
        GlobalPathCfg::set(0, kRoot);
        singleton_EnumStore(kRoot + "/config/common/enum.json");
        singleton_ParamStore(kRoot + "/config/common/param_store.json");
        singleton_NetworkDetail();
        singleton_NetworkStore();
    });
}

// A working set of network `id` whose input holds a plain grey frame.
std::shared_ptr<ResourceMap> working_set(uint64_t id) {
    auto sets = query_NetworkResourceUnionNetworkForward(id);
    // Produces one set holding both the input and the output resources of network id, which are
    // the two halves of the union query.
    auto set = get_FrameResourceStore(id, true)->produceResources(sets.first | sets.second, 1, 2);
    auto image = std::dynamic_pointer_cast<ImageYuv420sp>(
        std::dynamic_pointer_cast<ResourceImage>(set->at(1))->image);
    // Resource 1 is expected to hold a YUV420sp image; filling it grey gives every forward the
    // same input.
    image->fillValue(128, 128, 128);
    return set;
}

void BM_Forward(benchmark::State& state) {
    load_stores();
    // The argument is the network id, registered for 0 and 1.
    const uint64_t id = static_cast<uint64_t>(state.range(0));
    auto net = singleton_NetworkStore()->fetch(id);
    auto sets = query_NetworkResourceUnionNetworkForward(id);
    auto set = working_set(id);
    // Inputs and outputs are picked before the loop, so only forward itself is timed.
    const ResourceMap inputs = pick(*set, sets.first);
    const ResourceMap outputs = pick(*set, sets.second);
    for (auto _ : state) benchmark::DoNotOptimize(net->forward(inputs, outputs));
    state.SetLabel(net->name());
}
BENCHMARK(BM_Forward)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
    load_stores();
    const uint64_t id = static_cast<uint64_t>(state.range(0));
    // Output names mapped to tensor indices for the handler.
    const std::unordered_map<std::string, uint64_t> names = {{"feat4", 0}, {"feat3", 1}};
    // Network 1 gets one set of per-tensor pairs; every other id gets the other set.
    const std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> tensors =
        id == 1 ? std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>>{{0, {0x100, 0x80}},
                                                                              {1, {0x40, 0x20}}}
                : std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>>{{0, {0x4, 0x2}},
                                                                              {1, {0x10, 0x8}}};
    auto db = std::make_shared<DatabaseJsonMem>();
    // The detector config is chosen by id: 1 reads ffd.json, any other id face_detector.json.
    db->load(
        kRoot + (id == 1 ? "/config/detector/ffd.json" : "/config/detector/face_detector.json"),
        false, 0);
    DetectorHandler handler(db, names, tensors);
    auto set = working_set(id);
    auto sets = query_NetworkResourceUnionNetworkForward(id);
    // One forward runs before the loop, so convert decodes real outputs and only convert is timed.
    singleton_NetworkStore()->fetch(id)->forward(pick(*set, sets.first), pick(*set, sets.second));
    for (auto _ : state)
        benchmark::DoNotOptimize(handler.convert(*set, BoundBox<float>(0, 0, 1, 1)));
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
