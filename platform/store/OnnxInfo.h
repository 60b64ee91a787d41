// Reads the declared inputs and outputs of an ONNX model file without a
// protobuf library, and checks that the model is complete and consistent
// before the inference engine reads it. OpenCV's model reader trusts what it
// reads: a node input that names nothing, or a tensor whose data is shorter
// than its dims say, makes it read wild memory. So every message on the way
// to the graph's nodes and tensors is bounded by its enclosing message, every
// node input must be defined before it is used, and every tensor's data must
// have exactly the size that its dims and element type give.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct OnnxValueInfo {
    std::string name;
    std::vector<int64_t> dims;  // -1 for a symbolic or unknown dimension
};

struct OnnxGraphInfo {
    std::vector<OnnxValueInfo> inputs;   // graph inputs (may include initialisers)
    std::vector<OnnxValueInfo> outputs;  // graph outputs
};

// Decodes the model bytes. False (with `error` naming the fault and where it
// is) when the bytes are not a well-formed, self-consistent model:
// - a field that runs past its enclosing message, or a broken field header;
// - no graph, or more than one;
// - a node input that is not a graph input, an initializer or an output of
//   an earlier node (of this graph or an enclosing one), a name defined
//   twice, a graph output that nothing defines;
// - a tensor (initializer or node attribute) with a negative dimension, an
//   unknown element type, or data whose size differs from its dims.
bool parse_onnx_graph_info(const std::string& bytes, OnnxGraphInfo* info, std::string* error);

// Dims as messages show them: 1x256x256x3, or "{} (a scalar)" for none.
std::string onnx_dims_text(const std::vector<int64_t>& dims);
