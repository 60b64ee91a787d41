// Reads the declared inputs and outputs of an ONNX model file without a
// protobuf library: only the few message fields that name a graph's value
// infos are decoded, everything else is skipped.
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

// Decodes the model bytes. False (with `error` set) when the bytes are not a
// well-formed model message.
bool parse_onnx_graph_info(const std::string& bytes, OnnxGraphInfo* info, std::string* error);
