// The model file checks that stand before the inference engine: hand-made
// models, each sound or with one fault, and the text that names the fault.
#include <gtest/gtest.h>

#include "OnnxInfo.h"
#include "onnx_test_model.h"

namespace {

using namespace onnx_test;

// x (1x3x4x4) -> Conv with the 1x1 weights W (2x3x1x1) -> y (1x2x4x4).
const std::string kX = input("x", {1, 3, 4, 4});
// 2 * 3 * 1 * 1 = 6 floats, matching the dims exactly.
const std::string kW = initializer(tensor("W", {2, 3, 1, 1}, floats(6)));
const std::string kY = output("y", {1, 2, 4, 4});

// The defaults build the sound Conv. Overriding the weight name or the output name produces the
// undefined-input and duplicate-output faults.
std::string conv(const std::string& weights = "W", const std::string& out = "y") {
    return node("Conv", {"x", weights}, {out}, {ints_attribute("kernel_shape", {1, 1})});
}

std::string sound_graph() { return kX + kW + conv() + kY; }

// A tensor "W" of dims 2x3 whose values are kept in `data` fields.
std::string typed_tensor(uint64_t type, const std::string& data) {
    // ONNX TensorProto fields: dims are given as two unpacked field-1 values (2 and 3), data_type
    // is field 2, and the name is field 8. Values go in float_data (4), int64_data (7) or raw_data
    // (9), as the callers choose.
    return varint_field(1, 2) + varint_field(1, 3) + varint_field(2, type) + bytes_field(8, "W") +
           data;
}

// `n` int64 values, one field each.
std::string unpacked_int64s(int n) {
    std::string values;
    // Each value carries its own field-7 tag rather than sharing one packed field.
    for (int i = 0; i < n; ++i) values += varint_field(7, 1);
    return values;
}

// An If node whose then-branch is `branch`.
std::string if_node(const std::string& branch) {
    // Only then_branch is set. The node reads x and defines z for the nodes after it.
    return node("If", {"x"}, {"z"}, {graph_attribute("then_branch", branch)});
}

// The parse must fail. If it succeeds anyway, the EXPECT records the failure and whatever is in
// error is returned.
std::string parse_error(const std::string& bytes) {
    OnnxGraphInfo info;
    std::string error;
    EXPECT_FALSE(parse_onnx_graph_info(bytes, &info, &error));
    return error;
}

TEST(OnnxModelCheck, SoundModelsPassAndDescribeTheirInterface) {
    // dims is packed into one length-delimited field holding 2, and data_type 7 (INT64) has
    // int64_data packed as 1 and 32. That gives two values for dims [2], and the tensor is named
    // "s".
    const std::string packedShape = bytes_field(1, varint(2)) + varint_field(2, 7) +
                                    bytes_field(7, varint(1) + varint(32)) + bytes_field(8, "s");
    // Graph fields may appear in any order across kinds. An empty input name marks an optional
    // input that is left out, and a branch may read names from the graph that encloses it.
    const struct {
        const char* what;
        std::string graph;
    } cases[] = {
        {"one convolution", sound_graph()},
        {"nodes before the initializers they use", kY + conv() + kW + kX},
        {"an initializer also listed as a graph input", input("W", {2, 3, 1, 1}) + sound_graph()},
        {"an optional input left out", kX + kW + node("Conv", {"x", "W", ""}, {"y"}) + kY},
        {"int64 values, dims packed",
         kX + initializer(packedShape) + node("Reshape", {"x", "s"}, {"y"}) + kY},
        {"a constant node",
         kX + node("Constant", {}, {"c"}, {tensor_attribute("value", tensor("", {2}, floats(2)))}) +
             node("Add", {"x", "c"}, {"y"}) + kY},
        {"a branch that uses its enclosing graph's names",
         kX + kW + if_node(conv("W", "t") + output("t", {})) + node("Relu", {"z"}, {"y"}) + kY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OnnxGraphInfo info;
        std::string error;
        EXPECT_TRUE(parse_onnx_graph_info(model(c.graph), &info, &error)) << error;
    }

    OnnxGraphInfo info;
    std::string error;
    // W is not reported as an input because it is only an initializer, so x is the single input.
    ASSERT_TRUE(parse_onnx_graph_info(model(sound_graph()), &info, &error));
    ASSERT_EQ(info.inputs.size(), 1u);
    EXPECT_EQ(info.inputs[0].name, "x");
    EXPECT_EQ(info.inputs[0].dims, (std::vector<int64_t>{1, 3, 4, 4}));
    ASSERT_EQ(info.outputs.size(), 1u);
    EXPECT_EQ(info.outputs[0].name, "y");
    EXPECT_EQ(info.outputs[0].dims, (std::vector<int64_t>{1, 2, 4, 4}));
}

TEST(OnnxModelCheck, EachFaultIsNamedWithItsPlace) {
    const std::string notDefined =
        " is not a graph input, an initializer or an output of an earlier node";
    // Appending a second field 7 (ModelProto.graph) to a whole model gives it two graphs.
    const std::string sound = model(sound_graph());
    // Worked sizes: 2x3x1x1 needs 6 * 4 = 24 bytes, so five floats give 20 and six floats plus "x"
    // give 25. 2^32 * 2^32 = 2^64 does not fit in int64. Errors inside a subgraph are prefixed
    // with the path of the node, attribute and graph index that contain it. Control bytes in names
    // are printed as \xNN.
    const struct {
        const char* what;
        std::string bytes;
        std::string error;
    } cases[] = {
        // wire format and the model message
        {"cut in half", sound.substr(0, sound.size() / 2), "truncated or malformed protobuf data"},
        {"no graph", varint_field(1, 7), "no graph in the model"},
        {"two graphs", sound + bytes_field(7, sound_graph()), "more than one graph in the model"},
        {"a node field running past its node",
         model(kX + kW + bytes_field(1, bytes_field(1, "x").substr(0, 2)) + kY),
         "node 0: truncated or malformed protobuf data"},
        {"packed floats of 6 bytes",
         model(kX + initializer(typed_tensor(1, bytes_field(4, std::string(6, '\0')))) + conv() +
               kY),
         "initializer 0: truncated or malformed protobuf data"},
        // names: defined before use, once
        {"an input that names nothing", model(kX + kW + conv("V") + kY),
         "node 0 (Conv): input \"V\"" + notDefined},
        {"an input defined only by a later node",
         model(kX + node("Relu", {"r"}, {"y"}) + node("Relu", {"x"}, {"r"}) + kY),
         "node 0 (Relu): input \"r\"" + notDefined},
        {"a named node, a name with control bytes",
         model(kX + kW + node("Conv", {"x", "W\n\x01"}, {"y"}, {}, "conv1") + kY),
         "node 0 (Conv \"conv1\"): input \"W\\x0a\\x01\"" + notDefined},
        {"a sparse initializer (the engine does not read them)",
         model(kX + bytes_field(15, bytes_field(1, tensor("W", {6}, floats(6)))) + conv() + kY),
         "node 0 (Conv): input \"W\"" + notDefined},
        {"an output defined twice", model(sound_graph() + node("Relu", {"x"}, {"y"})),
         "node 1 (Relu): output \"y\" is defined twice"},
        {"an output over an initializer", model(kX + kW + node("Relu", {"x"}, {"W"}) + kY),
         "node 0 (Relu): output \"W\" is defined twice"},
        {"an initializer twice", model(sound_graph() + kW), "initializer 1 \"W\" is defined twice"},
        {"a graph input twice", model(sound_graph() + kX), "graph input \"x\" is listed twice"},
        {"a graph output that nothing defines", model(sound_graph() + output("z", {1})),
         "graph output \"z\" is not defined"},
        {"a branch input that names nothing",
         model(kX + if_node(node("Identity", {"nowhere"}, {"t"}) + output("t", {})) +
               node("Relu", {"z"}, {"y"}) + kY),
         "node 0 (If), attribute \"then_branch\", graph 0: node 0 (Identity): input \"nowhere\"" +
             notDefined},
        // tensor data against dims and element type
        {"raw data one float short",
         model(kX + initializer(tensor("W", {2, 3, 1, 1}, floats(5))) + conv() + kY),
         "initializer 0 \"W\": dims 2x3x1x1 take 6 elements of 4 bytes, its raw data holds 20 "
         "bytes"},
        {"raw data one byte long",
         model(kX + initializer(tensor("W", {2, 3, 1, 1}, floats(6) + "x")) + conv() + kY),
         "initializer 0 \"W\": dims 2x3x1x1 take 6 elements of 4 bytes, its raw data holds 25 "
         "bytes"},
        {"a negative dimension",
         model(kX + initializer(tensor("W", {2, -3, 1, 1}, floats(6))) + conv() + kY),
         "initializer 0 \"W\": negative dimension in 2x-3x1x1"},
        {"dims whose product overflows",
         model(kX + initializer(tensor("W", {1LL << 32, 1LL << 32}, floats(6))) + conv() + kY),
         "initializer 0 \"W\": dims 4294967296x4294967296 are too large"},
        {"element type 0", model(kX + initializer(tensor("W", {6}, floats(6), 0)) + conv() + kY),
         "initializer 0 \"W\": unknown element type 0"},
        {"element type 17", model(kX + initializer(tensor("W", {6}, floats(6), 17)) + conv() + kY),
         "initializer 0 \"W\": unknown element type 17"},
        {"five typed floats for 2x3",
         model(kX + initializer(typed_tensor(1, bytes_field(4, floats(5)))) + conv() + kY),
         "initializer 0 \"W\": dims 2x3 take 6 values, it holds 5"},
        {"five unpacked int64 values for 2x3",
         model(kX + initializer(typed_tensor(7, unpacked_int64s(5))) + conv() + kY),
         "initializer 0 \"W\": dims 2x3 take 6 values, it holds 5"},
        {"raw data and typed values",
         model(kX +
               initializer(typed_tensor(1, bytes_field(9, floats(6)) + bytes_field(4, floats(6)))) +
               conv() + kY),
         "initializer 0 \"W\": holds both raw data and typed values"},
        {"float values kept as int64",
         model(kX +
               initializer(typed_tensor(1, bytes_field(4, floats(6)) + bytes_field(7, varint(0)))) +
               conv() + kY),
         "initializer 0 \"W\": holds values in a field of another element type"},
        {"strings as raw data",
         model(kX + initializer(typed_tensor(8, bytes_field(9, floats(6)))) + conv() + kY),
         "initializer 0 \"W\": a string tensor cannot hold raw data"},
        {"a constant one float short",
         model(
             kX +
             node("Constant", {}, {"c"}, {tensor_attribute("value", tensor("", {2}, floats(1)))}) +
             node("Add", {"x", "c"}, {"y"}) + kY),
         "node 0 (Constant), attribute \"value\", tensor 0: dims 2 take 2 elements of 4 bytes, its "
         "raw data holds 4 bytes"},
        {"a single tensor given twice",
         model(kX +
               node("Constant", {}, {"c"},
                    {tensor_attribute("value", tensor("", {2}, floats(2))) +
                     bytes_field(5, tensor("", {2}, floats(2)))}) +
               node("Add", {"x", "c"}, {"y"}) + kY),
         "node 0 (Constant), attribute \"value\": holds its single tensor or graph more than once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_error(c.bytes), c.error);
    }
}

TEST(OnnxModelCheck, SubgraphsNestedTooDeepAreRefused) {
    // 33 If nodes, each in the branch of the one before.
    std::string branch = node("Identity", {"x"}, {"t"}) + output("t", {});
    // Each round wraps the branch in another If and declares z as that branch's output. The outer
    // if_node adds the 33rd level.
    for (int level = 0; level < 32; ++level) branch = if_node(branch) + output("z", {});
    std::string where;
    // The refused graph is the 33rd nested one, so its message carries 33 path prefixes before the
    // depth text.
    for (int level = 0; level < 33; ++level)
        where += "node 0 (If), attribute \"then_branch\", graph 0: ";
    EXPECT_EQ(parse_error(model(kX + if_node(branch) + node("Relu", {"z"}, {"y"}) + kY)),
              where + "subgraphs nested more than 32 deep");
}

}  // namespace
