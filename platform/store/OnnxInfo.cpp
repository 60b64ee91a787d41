/*
 * Checks a serialized ONNX model by walking its protobuf wire format by hand and, when the model
 * passes, reads the main graph's declared inputs and outputs with their dims. Reader is a cursor
 * bounded to one message, and read_field and each_field decode fields from it; a nested message is
 * read through its own Reader limited to its length, so nothing reads past its parent.
 * ModelChecker walks model, graph, node, attribute and tensor in turn, passing a chain of Scopes
 * so that subgraphs also see the names of the graphs that enclose them, and it keeps only the
 * first error. parse_onnx_graph_info runs the checker first and only then fills the result in a
 * separate pass with parse_graph.
 */
#include "OnnxInfo.h"

#include <unordered_set>

namespace {

// The wire type is the low three bits of a field's tag; 3 and 4 are absent, so read_field refuses
// any field that uses them.
enum Wire : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// Field numbers of the ONNX messages read here.
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kGraphNode = 1, kGraphInitializer = 5, kGraphInput = 11, kGraphOutput = 12;
constexpr uint32_t kNodeInput = 1, kNodeOutput = 2, kNodeName = 3, kNodeOpType = 4,
                   kNodeAttribute = 5;
constexpr uint32_t kAttrName = 1, kAttrTensor = 5, kAttrGraph = 6, kAttrTensors = 10,
                   kAttrGraphs = 11;
// The typed data field numbers also index the `values` array in tensor(), which has kUint64Data +
// 1 slots, so kUint64Data must stay the largest of them.
constexpr uint32_t kTensorDims = 1, kTensorDataType = 2, kFloatData = 4, kInt32Data = 5,
                   kStringData = 6, kInt64Data = 7, kTensorName = 8, kRawData = 9, kDoubleData = 10,
                   kUint64Data = 11;
constexpr uint32_t kValueName = 1, kValueType = 2;  // ValueInfoProto
constexpr uint32_t kTypeTensor = 1;                 // TypeProto
constexpr uint32_t kTensorTypeShape = 2;            // TypeProto.Tensor
constexpr uint32_t kShapeDim = 1;                   // TensorShapeProto
constexpr uint32_t kDimValue = 1;                   // TensorShapeProto.Dimension

// Subgraphs (node attributes) nested deeper than this are refused; protobuf
// itself stops at about 33 such levels.
constexpr int kMaxGraphDepth = 32;

// A bounded cursor over protobuf wire data.
class Reader {
  public:
    Reader() = default;
    // _end is computed from _p, which works because _p is declared before _end and so is
    // initialised first.
    Reader(const char* p, size_t n) : _p(reinterpret_cast<const uint8_t*>(p)), _end(_p + n) {}
    bool done() const { return _p == _end; }
    size_t size() const { return static_cast<size_t>(_end - _p); }
    std::string text() const { return std::string(reinterpret_cast<const char*>(_p), size()); }

    // Decodes a base-128 varint, low 7 bits first; for example the bytes 0xAC 0x02 give 0x2C | (2
    // << 7) = 300. It returns false when the data ends before a byte with its high bit clear.
    bool varint(uint64_t* v) {
        *v = 0;
        // Shifts 0, 7, ..., 63 allow at most ten bytes; a varint with no end byte within ten bytes
        // is refused.
        for (int shift = 0; shift < 64; shift += 7) {
            if (_p == _end) return false;
            const uint8_t b = *_p++;
            *v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return true;
        }
        return false;
    }

    // Leaves the cursor where it was when fewer than `n` bytes remain.
    bool skip(uint64_t n) {
        if (size() < n) return false;
        _p += n;
        return true;
    }

    // The next `n` bytes as a reader of their own, skipped here.
    bool take(uint64_t n, Reader* part) {
        // The check comes before the part is built, so a length read from the data, however large,
        // can never make the part reach past this reader's end.
        if (size() < n) return false;
        *part = Reader(reinterpret_cast<const char*>(_p), static_cast<size_t>(n));
        _p += n;
        return true;
    }

  private:
    // A default Reader is empty: both pointers are null, so done() is true and size() is 0.
    const uint8_t* _p = nullptr;
    const uint8_t* _end = nullptr;
};

// One field as read: a varint's value, or a length-delimited field's body.
struct Field {
    uint32_t number = 0;
    uint32_t wire = 0;
    uint64_t value = 0;
    Reader body;
};

// A tag is (number << 3) | wire; for example tag 58 gives field 7 with wire type 2, a model's
// graph. Fixed-width values are skipped without being stored, so `value` and `body` are only
// meaningful for kVarint and kBytes fields.
bool read_field(Reader* r, Field* f) {
    uint64_t tag = 0;
    // Field number 0 is not valid protobuf, and a tag above 32 bits could not keep its number in a
    // uint32_t.
    if (!r->varint(&tag) || tag > UINT32_MAX || (tag >> 3) == 0) return false;
    f->number = static_cast<uint32_t>(tag >> 3);
    f->wire = static_cast<uint32_t>(tag & 7);
    switch (f->wire) {
        case kVarint:
            return r->varint(&f->value);
        case kFixed64:
            return r->skip(8);
        case kFixed32:
            return r->skip(4);
        case kBytes: {
            uint64_t len = 0;
            return r->varint(&len) && r->take(len, &f->body);
        }
        default:
            return false;  // groups are not used by ONNX
    }
}

// Calls `visit` on every field of a message, in order. False at the first
// malformed field or when `visit` returns false.
template <class Visit>
bool each_field(Reader r, Visit&& visit) {
    // One Field is reused for every field, so after a varint field `body` still holds the previous
    // bytes field's data; each visitor checks `wire` before it uses `body`. Because `r` is a copy,
    // the caller's reader does not move, which lets graph() walk the same message three times.
    Field f;
    while (!r.done()) {
        if (!read_field(&r, &f) || !visit(f)) return false;
    }
    return true;
}

// Appends the values of one occurrence of a repeated int64 field, packed or
// not. A field of another wire type is one that protobuf keeps aside unread.
bool read_int64s(const Field& f, std::vector<int64_t>* out) {
    // A value is cast back to int64_t in two's complement, so -1, which is written as ten bytes
    // whose value is all ones, comes back as -1.
    if (f.wire == kVarint) {
        out->push_back(static_cast<int64_t>(f.value));
        return true;
    }
    if (f.wire != kBytes) return true;
    Reader r = f.body;
    uint64_t v = 0;
    while (!r.done()) {
        if (!r.varint(&v)) return false;
        out->push_back(static_cast<int64_t>(v));
    }
    return true;
}

// Adds the number of values that one occurrence of a repeated numeric field
// holds, packed or not; `unpacked` is the wire type of a single value.
bool count_values(const Field& f, uint32_t unpacked, uint64_t* n) {
    // For example, a packed float field with a 12-byte body adds 3 values, and a 10-byte body is
    // refused. A packed varint run has no fixed width, so it is decoded into a throwaway vector
    // just to count it.
    if (f.wire == unpacked) {
        ++*n;
        return true;
    }
    if (f.wire != kBytes) return true;
    if (unpacked == kVarint) {
        std::vector<int64_t> values;
        if (!read_int64s(f, &values)) return false;
        *n += values.size();
        return true;
    }
    // Only kFixed32 and kFixed64 reach here, so the width is 4 or 8.
    const size_t width = unpacked == kFixed32 ? 4 : 8;
    if (f.body.size() % width != 0) return false;
    *n += f.body.size() / width;
    return true;
}

// How a tensor of one element type keeps its data.
struct ElementType {
    uint64_t bytes;     // bytes of one element as raw data; 0: strings have no raw form
    uint32_t field;     // the typed field that holds the values otherwise
    uint64_t perValue;  // values per element in that field (2 for complex)
};

// Maps a data type code to its storage; the codes in the switch are accepted and any other code, 0
// included, is refused. For complex64, a raw element takes 8 bytes and two float_data values.
bool element_type(int32_t type, ElementType* e) {
    switch (type) {
        case 1:  // float
            *e = {4, kFloatData, 1};
            return true;
        case 2:  // uint8
        case 3:  // int8
        case 9:  // bool
            *e = {1, kInt32Data, 1};
            return true;
        case 4:   // uint16
        case 5:   // int16
        case 10:  // float16
        case 16:  // bfloat16
            *e = {2, kInt32Data, 1};
            return true;
        case 6:  // int32
            *e = {4, kInt32Data, 1};
            return true;
        case 7:  // int64
            *e = {8, kInt64Data, 1};
            return true;
        case 8:  // string
            *e = {0, kStringData, 1};
            return true;
        case 11:  // double
            *e = {8, kDoubleData, 1};
            return true;
        case 12:  // uint32
            *e = {4, kUint64Data, 1};
            return true;
        case 13:  // uint64
            *e = {8, kUint64Data, 1};
            return true;
        case 14:  // complex64
            *e = {8, kFloatData, 2};
            return true;
        case 15:  // complex128
            *e = {16, kDoubleData, 2};
            return true;
        default:
            return false;
    }
}

// A name as messages show it: a byte outside printable ASCII as \xNN.
std::string escaped(const std::string& s) {
    // For example, a newline becomes \x0a. Quote and backslash are escaped as well, so a name
    // shown by quoted() cannot end its quotes early.
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return out;
}

// Used for names in error messages, for example initializer 2 "w".
std::string quoted(const std::string& s) { return "\"" + escaped(s) + "\""; }

// ---- declared inputs and outputs ----

bool parse_dim(Reader r, int64_t* dim) {
    *dim = -1;
    // A dimension without dim_value stays -1; when dim_value appears more than once, the last one
    // wins.
    return each_field(r, [&](const Field& f) {
        if (f.number == kDimValue && f.wire == kVarint) *dim = static_cast<int64_t>(f.value);
        return true;
    });
}

// Dimensions are appended in message order, and fields other than dim are ignored.
bool parse_shape(Reader r, std::vector<int64_t>* dims) {
    return each_field(r, [&](const Field& f) {
        if (f.number != kShapeDim || f.wire != kBytes) return true;
        int64_t d;
        if (!parse_dim(f.body, &d)) return false;
        dims->push_back(d);
        return true;
    });
}

bool parse_tensor_type(Reader r, std::vector<int64_t>* dims) {
    return each_field(r, [&](const Field& f) {
        // True for any field that is not the shape; otherwise it is the result of reading the
        // shape.
        return f.number != kTensorTypeShape || f.wire != kBytes || parse_shape(f.body, dims);
    });
}

bool parse_type(Reader r, std::vector<int64_t>* dims) {
    return each_field(r, [&](const Field& f) {
        // Only the tensor member of the type is read, so any other kind of type leaves `dims`
        // empty.
        return f.number != kTypeTensor || f.wire != kBytes || parse_tensor_type(f.body, dims);
    });
}

// Fails only on wire-format faults; a missing name or type leaves that member empty.
bool parse_value_info(Reader r, OnnxValueInfo* info) {
    return each_field(r, [&](const Field& f) {
        if (f.wire != kBytes) return true;
        if (f.number == kValueName) info->name = f.body.text();
        return f.number != kValueType || parse_type(f.body, &info->dims);
    });
}

// Collects inputs and outputs in message order without checking nodes, which ModelChecker has
// already done.
bool parse_graph(Reader r, OnnxGraphInfo* info) {
    return each_field(r, [&](const Field& f) {
        if ((f.number != kGraphInput && f.number != kGraphOutput) || f.wire != kBytes) return true;
        OnnxValueInfo vi;
        if (!parse_value_info(f.body, &vi)) return false;
        (f.number == kGraphInput ? info->inputs : info->outputs).push_back(std::move(vi));
        return true;
    });
}

// The names that a graph defines, seen through the graphs that enclose it.
struct Scope {
    // Each Scope lives on the stack of its graph() call, and inner graphs run inside that call, so
    // `outer` never outlives what it points to.
    const Scope* outer = nullptr;
    std::unordered_set<std::string> names;

    // Looks from the innermost graph outward, so a subgraph may use names from any enclosing
    // graph.
    bool defines(const std::string& name) const {
        for (const Scope* s = this; s != nullptr; s = s->outer) {
            if (s->names.count(name) != 0) return true;
        }
        return false;
    }
};

// Walks a whole model; `error` names the first fault. Each `where` is the
// text that locates the message at hand, empty for the main graph.
class ModelChecker {
  public:
    // Counts the graph fields and keeps the body of the last one. The wire-format check of the
    // whole model comes first, so a truncated model is reported as such rather than as a missing
    // graph.
    bool model(Reader r) {
        Reader graphBody;
        int graphs = 0;
        const bool wellFormed = each_field(r, [&](const Field& f) {
            if (f.number == kModelGraph && f.wire == kBytes) {
                graphBody = f.body;
                ++graphs;
            }
            return true;
        });
        if (!wellFormed) return fail("truncated or malformed protobuf data");
        if (graphs == 0) return fail("no graph in the model");
        // protobuf would merge them into one graph that nothing here has seen
        if (graphs > 1) return fail("more than one graph in the model");
        return graph(graphBody, nullptr, 0, "");
    }

    // Holds the first fault only, and stays empty while every check passes.
    const std::string& error() const { return _error; }

  private:
    // Keeps only the first message: a nested call fails first and sets it, and the enclosing
    // calls, whose messages are less precise, leave it alone. It always returns false so callers
    // can write `return fail(...)`.
    bool fail(const std::string& text) {
        if (_error.empty()) _error = text;
        return false;
    }

    // A wire-format fault at `where`, unless a nested message has already
    // named the fault.
    bool malformed(const std::string& where) {
        return fail(where + "truncated or malformed protobuf data");
    }

    // Reads the message three times: first the inputs and initializers, then the nodes in order,
    // and last the outputs, which are checked against every name defined by then. The main graph
    // has depth 0 and each subgraph adds 1, so depths 0 through 32 are accepted and depth 33 is
    // refused.
    bool graph(Reader r, const Scope* outer, int depth, const std::string& where) {
        if (depth > kMaxGraphDepth) {
            return fail(where + "subgraphs nested more than " + std::to_string(kMaxGraphDepth) +
                        " deep");
        }
        Scope scope;
        scope.outer = outer;
        // Graph inputs and initializers first: every node may use them,
        // wherever they stand in the message.
        std::unordered_set<std::string> inputs, initializers;
        // Counts only initializer fields, from 0, to number them in messages.
        size_t initializerIndex = 0;
        bool ok = each_field(r, [&](const Field& f) {
            if (f.wire != kBytes) return true;
            std::string name;
            if (f.number == kGraphInitializer) {
                const std::string what =
                    where + "initializer " + std::to_string(initializerIndex++);
                if (!tensor(f.body, what, &name)) return false;
                // Initializer and input names are checked for duplicates in separate sets, so a
                // name that is both an input and an initializer is accepted; both go into the
                // scope.
                if (!initializers.insert(name).second) {
                    return fail(what + " " + quoted(name) + " is defined twice");
                }
            } else if (f.number == kGraphInput) {
                OnnxValueInfo input;
                // parse_value_info fails only on a wire fault, so this is reported as malformed
                // data.
                if (!parse_value_info(f.body, &input)) return malformed(where + "graph input: ");
                name = input.name;
                if (!inputs.insert(name).second) {
                    return fail(where + "graph input " + quoted(name) + " is listed twice");
                }
            } else {
                return true;
            }
            scope.names.insert(name);
            return true;
        });
        // When a nested call has already set the error, malformed() leaves it as it is and only
        // returns false.
        if (!ok) return malformed(where + "graph: ");

        size_t nodeIndex = 0;
        ok = each_field(r, [&](const Field& f) {
            if (f.number != kGraphNode || f.wire != kBytes) return true;
            // Nodes are numbered from 0 among node fields only. Each node sees only the outputs of
            // earlier nodes.
            return node(f.body, where + "node " + std::to_string(nodeIndex++), &scope, depth);
        });
        if (!ok) return malformed(where + "graph: ");

        ok = each_field(r, [&](const Field& f) {
            if (f.number != kGraphOutput || f.wire != kBytes) return true;
            OnnxValueInfo output;
            if (!parse_value_info(f.body, &output)) return malformed(where + "graph output: ");
            // Names from enclosing graphs count here too, because defines() walks outward.
            if (!scope.defines(output.name)) {
                return fail(where + "graph output " + quoted(output.name) + " is not defined");
            }
            return true;
        });
        // Returns true when the output pass succeeded; otherwise it reports through malformed(),
        // which keeps any error already set.
        return ok || malformed(where + "graph: ");
    }

    // Collects all of the node's fields first, then checks its inputs, then its attributes'
    // subgraphs, and only then adds its outputs. Because of this order, neither the node nor its
    // subgraphs can use the node's own outputs.
    bool node(Reader r, const std::string& at, Scope* scope, int depth) {
        std::vector<std::string> inputs, outputs;
        std::vector<Reader> attributes;
        std::string name, op;
        const bool wellFormed = each_field(r, [&](const Field& f) {
            if (f.wire != kBytes) return true;
            switch (f.number) {
                case kNodeInput:
                    inputs.push_back(f.body.text());
                    break;
                case kNodeOutput:
                    outputs.push_back(f.body.text());
                    break;
                case kNodeName:
                    name = f.body.text();
                    break;
                case kNodeOpType:
                    op = f.body.text();
                    break;
                case kNodeAttribute:
                    attributes.push_back(f.body);
                    break;
                default:
                    break;
            }
            return true;
        });
        if (!wellFormed) return malformed(at + ": ");

        // For example, `node 3 (Conv "conv1")`, or `node 3 (Relu)` when the node has no name.
        const std::string where =
            at + " (" + escaped(op) + (name.empty() ? "" : " " + quoted(name)) + ")";
        for (const std::string& in : inputs) {
            // An empty name leaves out an optional input.
            if (!in.empty() && !scope->defines(in)) {
                return fail(where + ": input " + quoted(in) +
                            " is not a graph input, an initializer or an output of an earlier "
                            "node");
            }
        }
        for (const Reader& a : attributes) {
            if (!attribute(a, where, scope, depth)) return false;
        }
        for (const std::string& out : outputs) {
            // Duplicates are looked for only among this graph's own names, so an output may share
            // a name with an enclosing graph. Empty output names are neither checked nor added.
            if (!out.empty() && !scope->names.insert(out).second) {
                return fail(where + ": output " + quoted(out) + " is defined twice");
            }
        }
        return true;
    }

    // Single and repeated tensor or graph fields are gathered in message order and all of them are
    // checked. Tensor names inside attributes are read but not checked for clashes.
    bool attribute(Reader r, const std::string& owner, const Scope* scope, int depth) {
        std::string name;
        std::vector<Reader> tensors, graphs;
        int singleTensors = 0, singleGraphs = 0;
        const bool wellFormed = each_field(r, [&](const Field& f) {
            if (f.wire != kBytes) return true;
            if (f.number == kAttrName) name = f.body.text();
            if (f.number == kAttrTensor || f.number == kAttrTensors) tensors.push_back(f.body);
            if (f.number == kAttrGraph || f.number == kAttrGraphs) graphs.push_back(f.body);
            // A bool adds as 0 or 1, so these count the single-value fields.
            singleTensors += f.number == kAttrTensor;
            singleGraphs += f.number == kAttrGraph;
            return true;
        });
        if (!wellFormed) return malformed(owner + ", attribute: ");

        const std::string where = owner + ", attribute " + quoted(name);
        // protobuf would merge repeated single values into one nothing here has seen
        if (singleTensors > 1 || singleGraphs > 1) {
            return fail(where + ": holds its single tensor or graph more than once");
        }
        std::string unused;
        for (size_t i = 0; i < tensors.size(); ++i) {
            if (!tensor(tensors[i], where + ", tensor " + std::to_string(i), &unused)) return false;
        }
        // A subgraph gets the node's scope as its outer scope and one more level of depth. Graphs
        // are numbered across single and repeated fields together.
        for (size_t i = 0; i < graphs.size(); ++i) {
            if (!graph(graphs[i], scope, depth + 1,
                       where + ", graph " + std::to_string(i) + ": ")) {
                return false;
            }
        }
        return true;
    }

    // Checks that the tensor's data has the size that its dims and element
    // type give; `name` receives its name.
    bool tensor(Reader r, const std::string& at, std::string* name) {
        // Typed values are counted, never decoded, except for packed varints.
        std::vector<int64_t> dims;
        int32_t type = 0;
        bool raw = false;
        uint64_t rawBytes = 0;
        // Indexed by field number; slots that are not data fields stay 0.
        uint64_t values[kUint64Data + 1] = {};  // by typed field
        name->clear();
        const bool wellFormed = each_field(r, [&](const Field& f) {
            switch (f.number) {
                case kTensorDims:
                    // Dims may come packed or one per field, and fixed-width occurrences are
                    // ignored.
                    return read_int64s(f, &dims);
                case kTensorDataType:
                    // The last varint occurrence wins; a missing type stays 0, which element_type
                    // refuses.
                    if (f.wire == kVarint) type = static_cast<int32_t>(f.value);
                    return true;
                case kTensorName:
                    if (f.wire == kBytes) *name = f.body.text();
                    return true;
                case kRawData:
                    if (f.wire == kBytes) {
                        raw = true;
                        // Only the size of the last raw_data field is kept, and an empty raw_data
                        // still sets `raw`.
                        rawBytes = f.body.size();
                    }
                    return true;
                case kStringData:
                    // Each length-delimited occurrence holds one string.
                    values[kStringData] += f.wire == kBytes;
                    return true;
                case kFloatData:
                    return count_values(f, kFixed32, &values[kFloatData]);
                case kDoubleData:
                    return count_values(f, kFixed64, &values[kDoubleData]);
                case kInt32Data:
                case kInt64Data:
                case kUint64Data:
                    // Only these three numbers reach here, so values[f.number] stays within the
                    // array.
                    return count_values(f, kVarint, &values[f.number]);
                default:
                    return true;
            }
        });
        if (!wellFormed) return malformed(at + ": ");

        const std::string where = at + (name->empty() ? "" : " " + quoted(*name));
        // An empty dims list gives 1, a scalar. For example, 1x3x224x224 gives 150528. The running
        // product is refused once it goes above 2^48.
        uint64_t count = 1;
        for (int64_t d : dims) {
            if (d < 0) return fail(where + ": negative dimension in " + onnx_dims_text(dims));
            // The builtin returns true when the product does not fit in 64 bits.
            if (__builtin_mul_overflow(count, static_cast<uint64_t>(d), &count) ||
                count > (uint64_t(1) << 48)) {
                return fail(where + ": dims " + onnx_dims_text(dims) + " are too large");
            }
        }
        ElementType e;
        if (!element_type(type, &e)) {
            return fail(where + ": unknown element type " + std::to_string(type));
        }
        // `typed` sums the field that the element type uses, and `stray` sums every other one; a
        // float tensor with int32_data values, for example, is refused.
        uint64_t typed = 0, stray = 0;
        for (uint32_t field :
             {kFloatData, kInt32Data, kStringData, kInt64Data, kDoubleData, kUint64Data}) {
            (field == e.field ? typed : stray) += values[field];
        }
        if (stray != 0) return fail(where + ": holds values in a field of another element type");
        if (raw && typed != 0) return fail(where + ": holds both raw data and typed values");
        if (raw && e.bytes == 0) return fail(where + ": a string tensor cannot hold raw data");
        // e.bytes is not 0 here, because string tensors have already been refused. For example,
        // float dims 2x3 need 24 raw bytes; 20 bytes divides by 4 but gives 5, not 6. Dividing
        // avoids multiplying count by the width.
        if (raw && (rawBytes % e.bytes != 0 || rawBytes / e.bytes != count)) {
            return fail(where + ": dims " + onnx_dims_text(dims) + " take " +
                        std::to_string(count) + " elements of " + std::to_string(e.bytes) +
                        " bytes, its raw data holds " + std::to_string(rawBytes) + " bytes");
        }
        // count is at most 2^48 and perValue at most 2, so the product fits. For example,
        // complex64 dims {4} need 8 float_data values.
        if (!raw && typed != count * e.perValue) {
            return fail(where + ": dims " + onnx_dims_text(dims) + " take " +
                        std::to_string(count * e.perValue) + " values, it holds " +
                        std::to_string(typed));
        }
        return true;
    }

    std::string _error;
};

}  // namespace

bool parse_onnx_graph_info(const std::string& bytes, OnnxGraphInfo* info, std::string* error) {
    *info = OnnxGraphInfo();
    const Reader model(bytes.data(), bytes.size());
    ModelChecker checker;
    if (!checker.model(model)) {
        *error = checker.error();
        return false;
    }
    // The checker has read every graph input and output the same way.
    bool described = true;
    // The checker has already accepted exactly one graph field, so parse_graph runs once, and the
    // result of each_field can be ignored.
    each_field(model, [&](const Field& f) {
        if (f.number == kModelGraph && f.wire == kBytes) described = parse_graph(f.body, info);
        return true;
    });
    if (!described) *error = "malformed graph input or output";
    return described;
}

// For example, {1, 256, 256, 3} gives 1x256x256x3, and an unknown dimension shows as -1.
std::string onnx_dims_text(const std::vector<int64_t>& dims) {
    if (dims.empty()) return "{} (a scalar)";
    std::string s;
    for (size_t i = 0; i < dims.size(); ++i) s += (i ? "x" : "") + std::to_string(dims[i]);
    return s;
}
