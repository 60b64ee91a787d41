// The shipped networks through the stores: details, frame resources, forward
// passes on real pictures and their decoding.
#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "DetectorHandler.h"
#include "EnumStore.h"
#include "GlobalPathCfg.h"
#include "NetworkStore.h"
#include "ParamCfg.h"
#include "ParamStore.h"
#include "mi_sys.h"
#include "store_test_util.h"

namespace {

using store_test::config_root;

// Loads the start-up stores from the shipped configuration, as the library
// start-up does.
class StoresEnvironment : public ::testing::Environment {
  public:
    // gtest runs this once before the first test. Creating the singletons here means each test,
    // and each re-executed death-test child, starts with the stores already loaded.
    void SetUp() override {
        GlobalPathCfg::set(0, config_root());
        singleton_EnumStore(config_root() + "/config/common/enum.json");
        singleton_ParamStore(config_root() + "/config/common/param_store.json");
        singleton_NetworkDetail();
        singleton_NetworkStore();
    }
};
// gtest takes ownership of the environment it is handed; registering it while statics are
// initialised puts it in place before main runs the tests.
[[maybe_unused]] const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new StoresEnvironment);

// Each resource id is a single bit, so a set of resources is their ids OR-ed together. For the
// face detector, 1 | 0x4 | 0x2 | 0x10 | 0x8 = 0x1F names the input (1) and the four outputs.
struct NetworkCase {
    uint64_t id;
    const char* name;
    int size;             // square input
    const char* handler;  // parameter file, relative to the root
    // level 0 (16 x 16 x 2 anchors) then level 1 (8 x 8 x 6): score, box ids
    uint64_t fineScore, fineBox, coarseScore, coarseBox;
};
// The two networks use disjoint output bits, 0x1E for one and 0x1E0 for the other. Both share
// input id 1.
const NetworkCase kNetworks[] = {
    {0, "NetworkFaceDetector", 128, "config/detector/face_detector.json", 0x4, 0x2, 0x10, 0x8},
    {1, "NetworkFFD", 256, "config/detector/ffd.json", 0x100, 0x80, 0x40, 0x20},
};

// Lets gtest print a case by its network name in failure output, rather than as raw struct bytes.
void PrintTo(const NetworkCase& n, std::ostream* os) { *os << n.name; }

// These names and their indices are handed unchanged to every DetectorHandler built below.
const std::unordered_map<std::string, uint64_t> kNames = {
    {"feat4", 0}, {"feat3", 1}, {"feat2", 2}, {"feat1", 3}};

// Level 0 pairs the fine score and box tensors, and level 1 the coarse ones. The handler's
// parameters come from the case's JSON file under the configuration root.
std::shared_ptr<DetectorHandler> make_handler(const NetworkCase& n) {
    std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> tensors = {
        {0, {n.fineScore, n.fineBox}}, {1, {n.coarseScore, n.coarseBox}}};
    auto db = std::make_shared<DatabaseJsonMem>();
    db->load(config_root() + "/" + n.handler, false, 0);
    return std::make_shared<DetectorHandler>(db, kNames, tensors);
}

// Writes a BGR picture, scaled to the image's size, into an NV12 image.
void write_picture(const cv::Mat& bgr, ImageBase& image) {
    // The stride can exceed the width, so the rows are copied one at a time rather than as a
    // single block.
    const int w = image.width(), h = image.height(), s = image.stride();
    cv::Mat scaled, i420;
    cv::resize(bgr, scaled, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    // I420 is planar: w*h luma bytes, then a (w/2)*(h/2) U plane, then the V plane. For 128 x 128
    // that puts U at 16384 and V at 16384 + 4096 = 20480.
    cv::cvtColor(scaled, i420, cv::COLOR_BGR2YUV_I420);
    const uint8_t* y = i420.ptr<uint8_t>();
    const uint8_t* u = y + w * h;
    const uint8_t* v = u + (w / 2) * (h / 2);
    uint8_t* dst = image.virtualAddress();
    for (int r = 0; r < h; ++r) std::memcpy(dst + size_t(r) * s, y + size_t(r) * w, w);
    // NV12 keeps a single chroma plane after h luma rows of stride s, with U and V interleaved.
    // Chroma column c therefore fills bytes 2c and 2c+1 of its row.
    uint8_t* uv = dst + size_t(h) * s;
    for (int r = 0; r < h / 2; ++r) {
        for (int c = 0; c < w / 2; ++c) {
            uv[size_t(r) * s + 2 * c] = u[r * (w / 2) + c];
            uv[size_t(r) * s + 2 * c + 1] = v[r * (w / 2) + c];
        }
    }
}

// The photo is read from the source tree's cache. A missing file is reported as a test failure
// rather than aborting the run.
cv::Mat astronaut() {
    cv::Mat m = cv::imread(std::string(SIVENTO_SOURCE_DIR) + "/.cache/photos/astronaut.png",
                           cv::IMREAD_COLOR);
    EXPECT_FALSE(m.empty()) << "sample photo missing: run scripts/bootstrap.sh";
    return m;
}

// Resource 1 is the network input in every set. at() throws std::out_of_range when the set has no
// entry 1.
std::shared_ptr<ImageBase> input_image(const ResourceMap& set) {
    return std::dynamic_pointer_cast<ResourceImage>(set.at(1))->image;
}

// One forward pass of network `n` over the working set `set`.
bool forward(const NetworkCase& n, ResourceMap& set) {
    // The query yields the pair (input ids, output ids), and pick narrows the caller's set to each
    // of them in turn.
    auto sets = query_NetworkResourceUnionNetworkForward(n.id);
    return singleton_NetworkStore()->fetch(n.id)->forward(pick(set, sets.first),
                                                          pick(set, sets.second));
}

// The values are copied out so that they can be compared after a later forward pass has
// overwritten the tensor.
std::vector<float> tensor_values(const ResourceMap& set, uint64_t id) {
    auto t = std::dynamic_pointer_cast<ResourceTensor>(set.at(id));
    return std::vector<float>(t->data(), t->data() + t->count());
}

class NetworkStoreTest : public ::testing::TestWithParam<NetworkCase> {
  protected:
    // The "threadsafe" style re-runs the binary in the child instead of only forking. This matters
    // because one test in this suite starts threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(NetworkStoreTest, DetailsComeFromTheModel) {
    const NetworkCase& n = GetParam();
    auto detail = singleton_NetworkDetail();
    auto in = detail->blob_get(1, true, n.name);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->enBlobType, MI_IPU_FORMAT_NV12);
    EXPECT_EQ(in->shape, (std::vector<int32_t>{1, n.size, n.size, 3}));
    // An NV12 frame takes 1.5 bytes per pixel: 128 * 128 * 3 / 2 = 24576, and 256 * 256 * 3 / 2 =
    // 98304.
    EXPECT_EQ(in->bufSize, uint64_t(n.size) * n.size * 3 / 2);
    // There are 512 = 16 * 16 * 2 anchors at level 0 and 384 = 8 * 8 * 6 at level 1. Each anchor
    // has one score and 16 box values.
    EXPECT_EQ(detail->blob_get(n.fineScore, true, n.name)->shape,
              (std::vector<int32_t>{1, 512, 1}));
    EXPECT_EQ(detail->blob_get(n.fineBox, true, n.name)->shape, (std::vector<int32_t>{1, 512, 16}));
    EXPECT_EQ(detail->blob_get(n.coarseScore, true, n.name)->shape,
              (std::vector<int32_t>{1, 384, 1}));
    EXPECT_EQ(detail->blob_get(n.coarseBox, true, n.name)->shape,
              (std::vector<int32_t>{1, 384, 16}));
    // 0x200 belongs to neither network. With the second argument false the lookup returns null,
    // whereas with true it is fatal (see MisuseIsRefusedOrFatal).
    EXPECT_EQ(detail->blob_get(0x200, false, n.name), nullptr);

    EXPECT_EQ(query_NetworkResourceUnionNetworkForward(n.id),
              std::make_pair(uint64_t(1), n.fineScore | n.fineBox | n.coarseScore | n.coarseBox));

    auto net = singleton_NetworkStore()->fetch(n.id);
    EXPECT_EQ(net->name(), n.name);
    // The first list holds the input blobs and the second the output blobs.
    ASSERT_EQ(net->blobInfos().first.size(), 1u);
    EXPECT_EQ(net->blobInfos().first[0].shape, in->shape);
    EXPECT_EQ(net->blobInfos().second.size(), 4u);
}

TEST_P(NetworkStoreTest, EachProduceGivesAFreshSetOfContiguousBuffers) {
    const NetworkCase& n = GetParam();
    auto store = get_FrameResourceStore(n.id, true);
    // Passing true creates the network's store when needed, and false only looks it up. Both calls
    // must return the same object.
    EXPECT_EQ(store, get_FrameResourceStore(n.id, false));
    const uint64_t all = 1 | n.fineScore | n.fineBox | n.coarseScore | n.coarseBox;
    auto a = store->produceResources(all, 1, 2);
    auto b = store->produceResources(all, 1, 2);
    ASSERT_EQ(a->size(), 5u);
    // Each entry's resId matches its key, and no buffer is shared between two produced sets.
    for (const auto& kv : *a) {
        EXPECT_EQ(kv.second->resId, kv.first);
        EXPECT_NE(kv.second, b->at(kv.first));
    }
    auto image = input_image(*a);
    EXPECT_EQ(image->width(), n.size);
    EXPECT_EQ(image->height(), n.size);
    EXPECT_EQ(image->stride(), n.size);
    // The whole NV12 buffer, n.size * n.size * 3 / 2 bytes, must fall within one range that
    // MI_SYS_EmuRangeValid accepts for this physical/virtual pair.
    EXPECT_TRUE(MI_SYS_EmuRangeValid(image->physicalAddress(), image->virtualAddress(),
                                     n.size * n.size * 3 / 2));
    EXPECT_NE(image->virtualAddress(), input_image(*b)->virtualAddress());
    // 512 * 16 = 8192 floats.
    EXPECT_EQ(tensor_values(*a, n.fineBox).size(), 512u * 16);
    EXPECT_EQ(tensor_values(*a, n.coarseScore).size(), 384u);

    // The output mask leaves out bit 1, so picking it drops the input image. Picking with 1 keeps
    // only the image.
    ResourceMap outputs = pick(*a, query_NetworkResourceUnionNetworkForward(n.id).second);
    EXPECT_EQ(outputs.size(), 4u);
    EXPECT_EQ(outputs.count(1), 0u);
    EXPECT_EQ(pick(*a, 1).size(), 1u);
}

TEST_P(NetworkStoreTest, UniformFramesHoldNoFace) {
    const NetworkCase& n = GetParam();
    auto handler = make_handler(n);
    auto set =
        get_FrameResourceStore(n.id, true)
            ->produceResources(1 | n.fineScore | n.fineBox | n.coarseScore | n.coarseBox, 1, 2);
    // One set is reused for every fill, and each forward pass overwrites the previous outputs. The
    // trace records the first component so a failure shows which fill caused it.
    const uint8_t grays[][3] = {{0, 0, 0}, {128, 128, 128}, {123, 117, 104}, {255, 255, 255}};
    for (const auto& g : grays) {
        SCOPED_TRACE(int(g[0]));
        std::static_pointer_cast<ImageYuv420sp>(input_image(*set))->fillValue(g[0], g[1], g[2]);
        ASSERT_TRUE(forward(n, *set));
        // The box (0, 0, 1, 1) is the whole frame, so no region is excluded from the detections.
        EXPECT_TRUE(handler->convert(*set, BoundBox<float>(0, 0, 1, 1)).empty());
    }
}

// Normalised to the 512-pixel photo, the face spans x 0.348..0.531 and y 0.160..0.340.
TEST_P(NetworkStoreTest, FindsTheAstronautsFace) {
    const NetworkCase& n = GetParam();
    // Measured by hand on the 512 x 512 photo: forehead below the hair to
    // chin, cheek to cheek, in pixels 178..272 x 82..174.
    const BoundBox<float> face(178.0f / 512, 82.0f / 512, 272.0f / 512, 174.0f / 512);
    auto set =
        get_FrameResourceStore(n.id, true)
            ->produceResources(1 | n.fineScore | n.fineBox | n.coarseScore | n.coarseBox, 1, 2);
    write_picture(astronaut(), *input_image(*set));
    ASSERT_TRUE(forward(n, *set));
    DetectionResults r = make_handler(n)->convert(*set, BoundBox<float>(0, 0, 1, 1));
    // Exactly one key in the results, and exactly one box under key 2.
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[2].size(), 1u) << "one face expected";
    const ScoredBBox<float>& b = r[2][0];
    // An IoU of at least 0.5 with the hand-measured box is required. The streamed text shows the
    // box that was actually found.
    EXPECT_GE(iou(b.box, face), 0.5f)
        << b.box.x1 << "," << b.box.y1 << " " << b.box.x2 << "," << b.box.y2;
    EXPECT_GE(b.score, 0.65f);
}

// The own set holds its own input and supplies reference outputs. The other set has outputs only,
// because its input comes from the caller's frame.
TEST_P(NetworkStoreTest, ForwardReadsACallersFrameInPlace) {
    const NetworkCase& n = GetParam();
    const uint64_t outputs = query_NetworkResourceUnionNetworkForward(n.id).second;
    auto store = get_FrameResourceStore(n.id, true);
    auto own = store->produceResources(1 | outputs, 1, 2);
    auto other = store->produceResources(outputs, 1, 2);
    write_picture(astronaut(), *input_image(*own));
    ASSERT_TRUE(forward(n, *own));

    // The caller's frame: the same picture in a buffer of its own.
    auto frame = produce_mmz_ImageYuv420sp(n.size, n.size, MmzBlob());
    write_picture(astronaut(), *frame);
    auto info = std::make_shared<TALVO_MODEL_BLOB_INFO_S>(
        *singleton_NetworkDetail()->blob_get(1, true, n.name));
    info->bufVirAddr = reinterpret_cast<uintptr_t>(frame->virtualAddress());
    info->bufPhyAddr = frame->physicalAddress();
    auto wrapped = std::make_shared<BlobSSCImage>(info, 1, "NetworkInput");
    EXPECT_EQ(wrapped->image->virtualAddress(), frame->virtualAddress());
    EXPECT_EQ(wrapped->image->physicalAddress(), frame->physicalAddress());
    EXPECT_EQ(wrapped->pBlobInfo(), info);

    ResourceMap in{{1, wrapped}};
    // Outputs must equal the reference float for float, which shows the pass read the wrapped
    // frame where it lies.
    ASSERT_TRUE(singleton_NetworkStore()->fetch(n.id)->forward(in, *other));
    for (uint64_t id : {n.fineScore, n.fineBox, n.coarseScore, n.coarseBox}) {
        EXPECT_EQ(tensor_values(*other, id), tensor_values(*own, id)) << "resource " << id;
    }
}

TEST_P(NetworkStoreTest, TwoThreadsForwardingAtOnceGetTheSameResult) {
    const NetworkCase& n = GetParam();
    const uint64_t all = 1 | query_NetworkResourceUnionNetworkForward(n.id).second;
    auto handler = make_handler(n);
    auto reference = get_FrameResourceStore(n.id, true)->produceResources(all, 1, 2);
    write_picture(astronaut(), *input_image(*reference));
    ASSERT_TRUE(forward(n, *reference));
    // expected is computed once and only read by both threads. The handler and the network are
    // used by both threads at the same time.
    const DetectionResults expected = handler->convert(*reference, BoundBox<float>(0, 0, 1, 1));
    ASSERT_EQ(expected.at(2).size(), 1u);

    // Each thread has its own working set, as each runner has; the network
    // and the handler are shared.
    auto worker = [&](bool* same) {
        auto set = get_FrameResourceStore(n.id, true)->produceResources(all, 1, 2);
        write_picture(astronaut(), *input_image(*set));
        *same = true;
        // Each of 15 rounds must succeed, yield a single box matching the reference byte for byte,
        // and reproduce two of the output tensors exactly.
        for (int i = 0; i < 15; ++i) {
            *same = *same && forward(n, *set);
            DetectionResults r = handler->convert(*set, BoundBox<float>(0, 0, 1, 1));
            *same = *same && r.size() == 1 && r.at(2).size() == 1 &&
                    std::memcmp(&r.at(2)[0], &expected.at(2)[0], sizeof(ScoredBBox<float>)) == 0;
            for (uint64_t id : {n.fineScore, n.coarseBox}) {
                *same = *same && tensor_values(*set, id) == tensor_values(*reference, id);
            }
        }
    };
    // The flags start false, so a worker that never ran cannot pass. Both joins must finish before
    // the flags are read and before the by-reference captures go out of scope.
    bool same1 = false, same2 = false;
    std::thread t1(worker, &same1), t2(worker, &same2);
    t1.join();
    t2.join();
    EXPECT_TRUE(same1);
    EXPECT_TRUE(same2);
}

TEST_P(NetworkStoreTest, MisuseIsRefusedOrFatal) {
    const NetworkCase& n = GetParam();
    const uint64_t outputs = query_NetworkResourceUnionNetworkForward(n.id).second;
    auto net = singleton_NetworkStore()->fetch(n.id);
    // This set is built from the output bits only, so it holds no input image.
    auto set = get_FrameResourceStore(n.id, true)->produceResources(outputs, 1, 2);
    // No input image: nothing runs.
    EXPECT_FALSE(net->forward(ResourceMap(), *set));

    const std::string name = n.name;
    EXPECT_DEATH(singleton_NetworkDetail()->blob_get(0x200, true, name),
                 "network " + name + " has no blob for resource 0x200");

    // A half-width frame: for the 128 network it is 64 x 128 with stride 64, which the expected
    // message spells out.
    auto small = std::make_shared<ResourceImage>("test", "small");
    small->image = produce_mmz_ImageYuv420sp(n.size / 2, n.size, MmzBlob());
    EXPECT_DEATH(net->forward(ResourceMap{{1, small}}, *set),
                 "network " + name + " takes a " + std::to_string(n.size) + "x" +
                     std::to_string(n.size) + " NV12 input, got " + std::to_string(n.size / 2) +
                     "x" + std::to_string(n.size) + " with stride " + std::to_string(n.size / 2));

    auto info = std::make_shared<TALVO_MODEL_BLOB_INFO_S>(
        *singleton_NetworkDetail()->blob_get(1, true, name));
    // A plain heap buffer: its address is not part of any contiguous-memory allocation, so
    // wrapping it is fatal.
    std::vector<uint8_t> heap(info->bufSize);
    info->bufVirAddr = reinterpret_cast<uintptr_t>(heap.data());
    info->bufPhyAddr = 0x1000;
    EXPECT_DEATH(BlobSSCImage(info, 1, "x"), "lies in no contiguous-memory allocation");
    // The address is still the heap buffer, yet the expected message is about the type, so the
    // type is checked before the address. The message prints the enum's numeric value.
    info->enBlobType = MI_IPU_FORMAT_FP32;
    EXPECT_DEATH(BlobSSCImage(info, 1, "x"), "BlobSSCImage x: blob type 2 is not NV12");
}

// Test names take the network's name, which is a valid identifier.
INSTANTIATE_TEST_SUITE_P(Shipped, NetworkStoreTest, ::testing::ValuesIn(kNetworks),
                         [](const ::testing::TestParamInfo<NetworkCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(NetworkStoreLookup, UnknownNetworksAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An unknown id is fatal for fetch, for creating a store, and for the resource query. A
    // lookup-only store request returns null instead.
    EXPECT_DEATH(singleton_NetworkStore()->fetch(7), "network store has no network 7");
    EXPECT_EQ(get_FrameResourceStore(5, false), nullptr);
    EXPECT_DEATH(get_FrameResourceStore(5, true), "parameter store has no network 5");
    EXPECT_DEATH(query_NetworkResourceUnionNetworkForward(5), "parameter store has no network 5");
}

}  // namespace
