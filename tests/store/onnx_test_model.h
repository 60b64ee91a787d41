// Small ONNX models written byte by byte, for the model checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace onnx_test {

// ---- protobuf wire encoding ----

inline std::string varint(uint64_t v) {
    // Emits seven bits at a time, lowest group first, with 0x80 set on every byte but the last;
    // 300 gives 0xAC then 0x02, and the do-while turns 0 into one zero byte.
    std::string out;
    do {
        const uint8_t low = v & 0x7f;
        v >>= 7;
        out += static_cast<char>(v != 0 ? low | 0x80 : low);
    } while (v != 0);
    return out;
}

inline std::string varint_field(uint32_t number, uint64_t v) {
    // The key is the field number shifted left by three over wire type 0 (varint), so field 2 gets
    // key 0x10.
    return varint(uint64_t(number) << 3) + varint(v);
}

inline std::string bytes_field(uint32_t number, const std::string& body) {
    // Wire type 2 (length-delimited) writes the key, the byte count and then the body, so field 8
    // with body "W" gives 0x42 0x01 'W'.
    return varint((uint64_t(number) << 3) | 2) + varint(body.size()) + body;
}

// ---- model messages ----

// Raw data of `n` float zeros.
inline std::string floats(size_t n) { return std::string(n * 4, '\0'); }

// A tensor message (element type 1 is float).
inline std::string tensor(const std::string& name, const std::vector<int64_t>& dims,
                          const std::string& raw, uint64_t type = 1) {
    std::string t;
    for (int64_t d : dims) t += varint_field(1, static_cast<uint64_t>(d));
    // ONNX TensorProto numbering: dims 1, data_type 2, name 8, raw_data 9. Dims are written
    // unpacked, with one key per dimension.
    return t + varint_field(2, type) + bytes_field(8, name) + bytes_field(9, raw);
}

inline std::string value_info(const std::string& name, const std::vector<int64_t>& dims) {
    std::string shape;
    // Each dim becomes a Dimension holding dim_value. The shape sits in TypeProto.Tensor next to
    // element type 1 (float), and that sits in TypeProto's tensor_type, so every input and output
    // built here is float.
    for (int64_t d : dims) shape += bytes_field(1, varint_field(1, static_cast<uint64_t>(d)));
    const std::string tensorType = varint_field(1, 1) + bytes_field(2, shape);
    return bytes_field(1, name) + bytes_field(2, bytes_field(1, tensorType));
}

// Attribute messages.
inline std::string ints_attribute(const std::string& name, const std::vector<int64_t>& values) {
    // AttributeProto keeps the name in field 1 and the type in field 20. Type 7 (INTS) goes with
    // repeated field 8, type 4 (TENSOR) with field 5 and type 5 (GRAPH) with field 6.
    std::string a = bytes_field(1, name) + varint_field(20, 7);
    for (int64_t v : values) a += varint_field(8, static_cast<uint64_t>(v));
    return a;
}

inline std::string tensor_attribute(const std::string& name, const std::string& tensorMessage) {
    return bytes_field(1, name) + varint_field(20, 4) + bytes_field(5, tensorMessage);
}

inline std::string graph_attribute(const std::string& name, const std::string& graphMessage) {
    return bytes_field(1, name) + varint_field(20, 5) + bytes_field(6, graphMessage);
}

// Graph fields; a graph message is their concatenation.
inline std::string initializer(const std::string& tensorMessage) {
    // GraphProto numbering: node 1, initializer 5, input 11, output 12. Each helper writes its own
    // key, so the pieces can be joined in any order, though nodes keep the order in which they are
    // appended.
    return bytes_field(5, tensorMessage);
}
inline std::string input(const std::string& name, const std::vector<int64_t>& dims) {
    return bytes_field(11, value_info(name, dims));
}
inline std::string output(const std::string& name, const std::vector<int64_t>& dims) {
    return bytes_field(12, value_info(name, dims));
}
inline std::string node(const std::string& op, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs,
                        const std::vector<std::string>& attributes = {},
                        const std::string& name = "") {
    // NodeProto numbering: input 1, output 2, name 3 (left out when empty), op_type 4, attribute
    // 5. The node is wrapped as graph field 1.
    std::string n;
    for (const auto& in : inputs) n += bytes_field(1, in);
    for (const auto& out : outputs) n += bytes_field(2, out);
    if (!name.empty()) n += bytes_field(3, name);
    n += bytes_field(4, op);
    for (const auto& a : attributes) n += bytes_field(5, a);
    return bytes_field(1, n);
}

// A model of IR version 7 and operator set 11 around one graph message.
inline std::string model(const std::string& graphMessage) {
    // ir_version is field 1 and the graph is field 7. The one opset_import (field 8) writes only
    // its version (field 2) and no domain.
    return varint_field(1, 7) + bytes_field(7, graphMessage) + bytes_field(8, varint_field(2, 11));
}

}  // namespace onnx_test
