// Parameter store parsing, and the start-up failures of the network stores.
// No store is loaded in this process itself: every case that needs a loaded
// store loads it inside a death-test child.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "EnumStore.h"
#include "GlobalPathCfg.h"
#include "NetworkStore.h"
#include "ParamStore.h"
#include "onnx_test_model.h"
#include "store_test_util.h"

namespace {

using json = nlohmann::json;
using store_test::config_root;

// If the file can't be opened, this returns an empty string rather than reporting an error, and
// the parse that follows then fails.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// The file is re-read and re-parsed on every call, so each case changes its own fresh copy of the
// shipped store.
json shipped_store() {
    return json::parse(read_text(config_root() + "/config/common/param_store.json"));
}

// Escapes every character that a death-test pattern would read as syntax.
std::string literal(const std::string& s) {
    std::string out;
    for (char c : s) {
        // Death-test patterns are regular expressions. The backslash makes "src.json" match only a
        // real dot and "(Conv)" match its own parentheses, and the match is a substring search, so
        // text after the message is allowed.
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

class ParamStoreTest : public ::testing::Test {
  protected:
    // The threadsafe style starts each death-test child as a fresh run of the test binary. The
    // child re-runs SetUp and builds its own state instead of inheriting the parent's.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ParamStoreTest, ShippedStoreDescribesBothNetworks) {
    // The third argument decides what a bad entry does: true ends the process, false skips the
    // entry. The fourth is true only where the enum store is loaded, and it turns on the check of
    // names against that store.
    auto store = parse_ParamStore(shipped_store().dump(), "shipped", true, false);
    ASSERT_EQ(store->networks.size(), 2u);

    // Entries are looked up by their "id" values, 0 and 1 in the shipped store.
    const NetworkParam& fd = store->network(0);
    EXPECT_EQ(fd.name, "NetworkFaceDetector");
    EXPECT_EQ(fd.modelFile, "models/face_detection_front_128x128_barracuda.onnx");
    EXPECT_EQ(fd.inputHeight, 128);
    EXPECT_EQ(fd.inputWidth, 128);
    // The map is keyed by resource id. Every id is a single bit, 0x2 to 0x10 here and 0x20 to
    // 0x100 for the FFD network, so the eight outputs of the two networks never share a bit.
    EXPECT_EQ(fd.outputs, (std::map<uint64_t, std::string>{{0x4, "Identity:0"},
                                                           {0x2, "Identity_2:0"},
                                                           {0x10, "Identity_1:0"},
                                                           {0x8, "Identity_3:0"}}));

    const NetworkParam& ffd = store->network(1);
    EXPECT_EQ(ffd.name, "NetworkFFD");
    EXPECT_EQ(ffd.modelFile, "models/face_detection_back_256x256_barracuda.onnx");
    EXPECT_EQ(ffd.inputFormat, "NV12");
    EXPECT_EQ(ffd.inputHeight, 256);
    EXPECT_EQ(ffd.inputWidth, 256);
    EXPECT_EQ(ffd.colorOrder, "RGB");
    EXPECT_EQ(ffd.inputBlob, "input:0");
    EXPECT_EQ(ffd.outputs, (std::map<uint64_t, std::string>{{0x100, "Identity:0"},
                                                            {0x80, "Identity_2:0"},
                                                            {0x40, "Identity_1:0"},
                                                            {0x20, "Identity_3:0"}}));
    // Together the two equations fix mean at 127.5 and scale at 1/127.5 for each of the three
    // channels, without reading those fields directly.
    for (int c = 0; c < 3; ++c) {
        // value / 127.5 - 1: 0 -> -1, 255 -> +1
        EXPECT_FLOAT_EQ((0.0f - ffd.mean[c]) * ffd.scale[c], -1.0f);
        EXPECT_FLOAT_EQ((255.0f - ffd.mean[c]) * ffd.scale[c], 1.0f);
    }
}

// One way to break the FFD entry, paired with the end of the message it must produce.
struct BadEntry {
    const char* what;
    std::function<void(json&)> mutate;  // applied to the FFD entry (entry 1)
    std::string message;  // after "malformed parameter store src.json, network entry 1: "
};

const std::vector<BadEntry>& bad_entries() {
    // Built once on first use and shared by the strict and lenient tests. Worked edges:
    // 18446744073709551616 is 2^64, one past the largest id. Resource 6 is 0b110, two bits. The
    // first output already has resource 256 and the name "Identity:0", so copying either into the
    // second output repeats it. Id 0 collides with entry 0.
    static const std::vector<BadEntry> cases = {
        {"missing model", [](json& e) { e.erase("model"); }, "missing member \"model\""},
        {"empty name", [](json& e) { e["name"] = ""; }, "\"name\" must be a non-empty text"},
        {"float id", [](json& e) { e["id"] = 1.5; }, "\"id\" must be an integer"},
        {"negative id", [](json& e) { e["id"] = -1; }, "\"id\" must not be negative"},
        {"id beyond 64 bits", [](json& e) { e["id"] = json::parse("18446744073709551616"); },
         "\"id\" must be at most 18446744073709551615"},
        {"negative output id", [](json& e) { e["outputs"][0]["resource"] = -256; },
         "\"resource\" must not be negative"},
        {"other format", [](json& e) { e["inputFormat"] = "I420"; },
         "\"inputFormat\" must be \"NV12\""},
        {"odd size", [](json& e) { e["inputSize"]["width"] = 255; },
         "\"inputSize\" must be even and within 2..8192"},
        {"zero size", [](json& e) { e["inputSize"]["height"] = 0; },
         "\"inputSize\" must be even and within 2..8192"},
        {"colour order", [](json& e) { e["preprocess"]["colorOrder"] = "YUV"; },
         "\"colorOrder\" must be \"RGB\" or \"BGR\""},
        {"short mean",
         [](json& e) {
             // Only two means for the three colour channels.
             e["preprocess"]["mean"] = {1, 2};
         },
         "\"mean\" must be an array of 3 numbers"},
        {"zero scale", [](json& e) { e["preprocess"]["scale"][1] = 0; },
         "\"scale\" entries must not be 0"},
        {"input resource as output", [](json& e) { e["outputs"][0]["resource"] = 1; },
         "output \"resource\" must be a single-bit id other than 1, got 1"},
        {"two-bit output id", [](json& e) { e["outputs"][0]["resource"] = 6; },
         "output \"resource\" must be a single-bit id other than 1, got 6"},
        {"output id twice", [](json& e) { e["outputs"][1]["resource"] = 256; },
         "output resource 256 listed twice"},
        {"output name twice", [](json& e) { e["outputs"][1]["name"] = "Identity:0"; },
         "output \"Identity:0\" listed twice"},
        {"no outputs", [](json& e) { e["outputs"] = json::array(); },
         "\"outputs\" must be a non-empty array"},
        {"same id as entry 0", [](json& e) { e["id"] = 0; }, "network 0 listed twice"},
    };
    return cases;
}

TEST_F(ParamStoreTest, StrictModeEndsTheProcessNamingFileEntryAndFault) {
    for (const BadEntry& c : bad_entries()) {
        SCOPED_TRACE(c.what);
        json doc = shipped_store();
        // Only entry 1 is broken. Entry 0 stays valid, so the first fault reported is the one in
        // entry 1.
        c.mutate(doc["networks"][1]);
        // The text is serialised before the death test, so the child parses exactly what the
        // parent built.
        const std::string text = doc.dump();
        EXPECT_DEATH(parse_ParamStore(text, "src.json", true, false),
                     literal("malformed parameter store src.json, network entry 1: " + c.message));
    }
}

TEST_F(ParamStoreTest, LenientModeSkipsOnlyTheBadEntry) {
    for (const BadEntry& c : bad_entries()) {
        SCOPED_TRACE(c.what);
        json doc = shipped_store();
        c.mutate(doc["networks"][1]);
        // With the flag off, parsing returns. One network left, and it is the face detector, shows
        // that only the broken entry was dropped.
        auto store = parse_ParamStore(doc.dump(), "src.json", false, false);
        ASSERT_EQ(store->networks.size(), 1u);
        EXPECT_EQ(store->networks.begin()->second.name, "NetworkFaceDetector");
    }
}

// Malformed JSON gives the prefix followed by the JSON parser's own text. Valid JSON of the wrong
// shape gives the fixed message about the top level.
TEST_F(ParamStoreTest, MalformedDocuments) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"{\"networks\": [", "malformed parameter store src.json: "},
        {"[]",
         "malformed parameter store src.json: the top level must be an object with an array "
         "\"networks\""},
        {"{\"networks\": {}}",
         "malformed parameter store src.json: the top level must be an object with an array "
         "\"networks\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_DEATH(parse_ParamStore(c.text, "src.json", true, false), literal(c.message));
        // The same text that ends a strict parse gives an empty store in lenient mode.
        EXPECT_TRUE(parse_ParamStore(c.text, "src.json", false, false)->networks.empty());
    }
}

// The name check needs the enum store, so the store is loaded inside the child, keeping this
// process free of any loaded store. Id 2^63 has no enum name, which the message shows as "none".
TEST_F(ParamStoreTest, EntryNameMustBeTheEnumName) {
    const struct {
        const char* what;
        std::function<void(json&)> mutate;  // applied to the FFD entry (entry 1)
        std::string message;
    } cases[] = {
        {"another network's name", [](json& e) { e["name"] = "NetworkFaceDetector"; },
         "network entry 1: network 1 is named \"NetworkFaceDetector\" but the enum type NETWORK "
         "calls it \"NetworkFFD\""},
        {"an id that the enum type lacks",
         [](json& e) { e["id"] = json::parse("9223372036854775808"); },
         "network entry 1: network 9223372036854775808 is named \"NetworkFFD\" but the enum type "
         "NETWORK calls it \"none\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json doc = shipped_store();
        c.mutate(doc["networks"][1]);
        const std::string text = doc.dump();
        EXPECT_DEATH(
            {
                singleton_EnumStore(config_root() + "/config/common/enum.json");
                parse_ParamStore(text, "src.json", true, true);
            },
            literal(c.message));
    }
}

// Both limits pass: id 2^64-1 is the largest accepted, and resource 2^63 is the highest single
// bit, so neither overflows the uint64_t keys.
TEST_F(ParamStoreTest, IdsSpanAllSixtyFourBits) {
    json doc = shipped_store();
    doc["networks"][1]["id"] = json::parse("18446744073709551615");
    doc["networks"][1]["outputs"][0]["resource"] = json::parse("9223372036854775808");
    auto store = parse_ParamStore(doc.dump(), "src.json", true, false);
    const NetworkParam& p = store->network(18446744073709551615u);
    EXPECT_EQ(p.name, "NetworkFFD");
    EXPECT_EQ(p.outputs.count(uint64_t(1) << 63), 1u);
}

TEST_F(ParamStoreTest, LookupsOfAbsentThingsAreFatal) {
    auto store = parse_ParamStore(shipped_store().dump(), "shipped", true, false);
    // A lookup of something missing ends the process instead of returning nothing, both for a
    // missing id and for the store before any load.
    EXPECT_DEATH(store->network(5), literal("parameter store has no network 5"));
    EXPECT_DEATH(singleton_ParamStore(),
                 literal("the parameter store is used before it was loaded"));
}

// A hand-made model with the FFD entry's interface changed by
// `tiny_interface`: NHWC input "x" of 1x2x2x3, a transpose to NCHW, one 1x1
// convolution with the weights `weights` and the strides `strides`, output "y".
std::string tiny_model(const std::string& weights, const std::vector<int64_t>& strides) {
    using namespace onnx_test;
    // perm {0,3,1,2} turns the 1x2x2x3 input into 1x3x2x2. The 2x3x1x1 weights map 3 channels to
    // 2, which gives the declared 1x2x2x2 output. Passing "V" instead of "W" names no tensor.
    return model(
        input("x", {1, 2, 2, 3}) + initializer(tensor("W", {2, 3, 1, 1}, floats(6))) +
        node("Transpose", {"x"}, {"t"}, {ints_attribute("perm", {0, 3, 1, 2})}) +
        node("Conv", {"t", weights}, {"y"},
             {ints_attribute("kernel_shape", {1, 1}), ints_attribute("strides", strides)}) +
        output("y", {1, 2, 2, 2}));
}

// The FFD entry is made to fit the tiny model: a 2x2 input named "x" and one output "y" at
// resource 256. What remains to fail is the model's own content.
void tiny_interface(json& e, const std::string& model) {
    e["model"] = model;
    e["inputSize"] = {{"height", 2}, {"width", 2}};
    e["inputBlob"] = "x";
    e["outputs"] = json::array({{{"resource", 256}, {"name", "y"}}});
}

// How the shipped model is damaged.
enum class Damage { kTruncated, kBytes, kBlock };

// A seeded mt19937, so a given seed damages the same bytes in the parent and in the child that
// re-runs the test.
std::string damaged(std::string model, Damage kind, unsigned seed) {
    std::mt19937 rng(seed);
    switch (kind) {
        case Damage::kTruncated:
            // Cuts the file to rng() % size bytes. That is always shorter than the original and
            // can be empty.
            model.resize(rng() % model.size());
            break;
        case Damage::kBytes:  // 20 bytes anywhere
            for (int i = 0; i < 20; ++i) model[rng() % model.size()] = static_cast<char>(rng());
            break;
        case Damage::kBlock: {  // up to 64 random bytes in a row
            const size_t len = 1 + rng() % 64;
            // The block starts before size - len, so all len bytes lie inside the file.
            const size_t at = rng() % (model.size() - len);
            for (size_t i = 0; i < len; ++i) model[at + i] = static_cast<char>(rng());
            break;
        }
    }
    return model;
}

// Clean exit after a load, or glog's abort after a FATAL line.
bool loaded_or_fatal(int status) {
    // Clean exit after a load, or glog's abort after a FATAL line.
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
           (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
}

// A configuration root in a temporary directory whose parameter store is the
// shipped one changed by `mutate`; the models folder points at the real one.
class BrokenModelTest : public ParamStoreTest {
  protected:
    // A fixed place: a death-test child runs SetUp again and must find the
    // same root as its parent.
    void SetUp() override {
        ParamStoreTest::SetUp();
        // Every SetUp, in the parent and in each child, deletes and rebuilds this directory, so
        // each run starts from the same files.
        _root = std::string(SIVENTO_BINARY_DIR) + "/store_model_root";
        ASSERT_EQ(std::system(("rm -rf '" + _root + "' && mkdir -p '" + _root + "'").c_str()), 0);
        // The models link lets the shipped entry's "models/..." paths resolve under the temporary
        // root.
        ASSERT_EQ(symlink((config_root() + "/models").c_str(), (_root + "/models").c_str()), 0);
        // The length is given explicitly so all 17 bytes of the literal are written.
        store_test::write_file(_root + "/garbage.onnx",
                               std::string("\x0a\xff\xff\xff\x7f not a model", 17));
        store_test::write_file(_root + "/empty.onnx", "");
        // A named pipe for the "a pipe" case. The loader must reject it by type, not block reading
        // it.
        ASSERT_EQ(mkfifo((_root + "/pipe.onnx").c_str(), 0600), 0);
        // The Conv weight "V" names nothing in the graph.
        store_test::write_file(_root + "/dangling.onnx", tiny_model("V", {1, 1}));
        // Three strides on a two-dimensional convolution. It passes the file checks but crashes
        // the engine.
        store_test::write_file(_root + "/three_strides.onnx", tiny_model("W", {1, 1, 2147483647}));
    }

    // Loads the stores of a root whose FFD entry is changed by `mutate`.
    void load(const std::function<void(json&)>& mutate) {
        json doc = shipped_store();
        mutate(doc["networks"][1]);
        // Only the FFD entry, entry 1, is changed before loading.
        load_store(doc);
    }

    void load_store(const json& doc) {
        store_test::write_file(_root + "/param_store.json", doc.dump());
        // The expected messages show model paths resolved against _root, for example
        // "models/absent.onnx" becoming _root + "/models/absent.onnx".
        GlobalPathCfg::set(0, _root);
        // Loads in dependency order: the enum store, then the parameter store from the root, then
        // the network detail and network stores. The model files are opened in these last steps.
        singleton_EnumStore(config_root() + "/config/common/enum.json");
        singleton_ParamStore(_root + "/param_store.json");
        singleton_NetworkDetail();
        singleton_NetworkStore();
    }

    // Writes the shipped FFD model damaged by `kind` and `seed` to
    // damaged.onnx, loads a root whose only network is the FFD network on
    // it, and exits 0 with a line naming the file when that works.
    void load_damaged(Damage kind, unsigned seed) {
        const std::string path = _root + "/damaged.onnx";
        std::ifstream in(config_root() + "/models/face_detection_back_256x256_barracuda.onnx",
                         std::ios::binary);
        std::ostringstream shipped;
        shipped << in.rdbuf();
        store_test::write_file(path, damaged(shipped.str(), kind, seed));
        json doc = shipped_store();
        // Removing entry 0 leaves the FFD network as the only entry, now at index 0, so the next
        // line renames its model.
        doc["networks"].erase(0);
        doc["networks"][0]["model"] = "damaged.onnx";
        load_store(doc);
        // Printed only when loading returned. This gives a surviving child a line that matches the
        // same "model file <path>" pattern as the FATAL lines.
        std::fprintf(stderr, "model file %s loaded\n", path.c_str());
        std::exit(0);
    }

    // The configuration root, set in SetUp.
    std::string _root;
};

// The messages contain _root, so the table is built here, after SetUp has set it.
TEST_F(BrokenModelTest, BadModelFilesEndStartUpNamingTheFile) {
    const struct {
        const char* what;
        std::function<void(json&)> mutate;
        std::string message;
    } cases[] = {
        {"missing file", [](json& e) { e["model"] = "models/absent.onnx"; },
         "cannot open model file " + _root + "/models/absent.onnx"},
        {"not a model", [](json& e) { e["model"] = "garbage.onnx"; },
         "malformed model file " + _root + "/garbage.onnx: "},
        {"other input size",
         [](json& e) {
             // The shipped FFD model takes 256x256 input, so declaring 128x128 must be reported as
             // a shape mismatch.
             e["inputSize"]["height"] = 128;
             e["inputSize"]["width"] = 128;
         },
         "model file " + _root +
             "/models/face_detection_back_256x256_barracuda.onnx: input \"input:0\" has shape "
             "1x256x256x3, the "
             "parameter store expects 1x128x128x3 for network NetworkFFD"},
        {"unknown input", [](json& e) { e["inputBlob"] = "image"; },
         "model file " + _root +
             "/models/face_detection_back_256x256_barracuda.onnx has no input \"image\""},
        {"unknown output", [](json& e) { e["outputs"][2]["name"] = "Identity_9:0"; },
         "model file " + _root +
             "/models/face_detection_back_256x256_barracuda.onnx has no output \"Identity_9:0\""},
        {"a directory", [](json& e) { e["model"] = "models"; },
         "cannot open model file " + _root + "/models: it is a directory"},
        {"a pipe", [](json& e) { e["model"] = "pipe.onnx"; },
         "cannot open model file " + _root + "/pipe.onnx: it is a named pipe"},
        {"empty file", [](json& e) { e["model"] = "empty.onnx"; },
         "model file " + _root + "/empty.onnx is empty"},
        {"a weight that names nothing", [](json& e) { tiny_interface(e, "dangling.onnx"); },
         "malformed model file " + _root +
             "/dangling.onnx: node 1 (Conv): input \"V\" is not a graph input, an initializer or "
             "an output of an earlier node"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each load runs in its own child. The fixture's files are rebuilt there by SetUp.
        EXPECT_DEATH(load(c.mutate), literal(c.message));
    }
}

// Only the prefix is escaped. The last part stays a regular expression, so its alternatives and
// escaped parentheses accept either way the crash can be reported.
TEST_F(BrokenModelTest, AModelThatCrashesTheEngineEndsStartUpNamingTheFile) {
    // Sound by every check of the file, but three strides for a
    // two-dimensional convolution crash OpenCV's reader; under AddressSanitizer
    // the child reports the crash and exits with 1.
    EXPECT_DEATH(load([](json& e) { tiny_interface(e, "three_strides.onnx"); }),
                 literal("cannot load model file " + _root +
                         "/three_strides.onnx: its trial load in a child process ") +
                     "(was ended by signal 11 \\(Segmentation fault\\)|ended with exit status 1)");
}

// A truncated file must always abort with a "malformed" message. A byte or block change may also
// load cleanly.
TEST_F(BrokenModelTest, DamagedModelsLoadOrEndStartUpNamingTheFile) {
    // A changed weight that still parses may load; anything else ends
    // start-up with a FATAL line naming the file, and never by another signal.
    // Of the first 60 byte-change seeds, five (19, 27, 35, 54, 55) crashed
    // OpenCV's reader before the model checks.
    const std::string path = _root + "/damaged.onnx";
    for (unsigned seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE(seed);
        EXPECT_EXIT(load_damaged(Damage::kTruncated, seed), ::testing::KilledBySignal(SIGABRT),
                    literal("malformed model file " + path + ": "));
    }
    const struct {
        Damage kind;
        unsigned seeds;
    } runs[] = {{Damage::kBytes, 60}, {Damage::kBlock, 30}};
    for (const auto& run : runs) {
        for (unsigned seed = 1; seed <= run.seeds; ++seed) {
            SCOPED_TRACE(seed);
            // Either a clean exit 0 with the "loaded" line or SIGABRT with a FATAL line that names
            // the file passes. Any other signal fails.
            EXPECT_EXIT(load_damaged(run.kind, seed), loaded_or_fatal,
                        literal("model file " + path));
        }
    }
}

// Exit code 7 is reached only when loading returned and both networks are present. A FATAL line or
// a crash gives a different status.
TEST_F(BrokenModelTest, AnIntactRootLoads) {
    // The fixture itself is sound: the same root with the shipped entry loads.
    EXPECT_EXIT(
        {
            load([](json&) {});
            std::exit(singleton_NetworkStore()->networks.size() == 2 ? 7 : 1);
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
