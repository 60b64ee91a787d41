#include "OnnxInfo.h"

namespace {

// A bounded cursor over protobuf wire data.
class Reader {
  public:
    Reader(const char* p, size_t n) : _p(reinterpret_cast<const uint8_t*>(p)), _end(_p + n) {}
    bool done() const { return _p == _end; }

    bool varint(uint64_t* v) {
        *v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (_p == _end) return false;
            const uint8_t b = *_p++;
            *v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return true;
        }
        return false;
    }

    // Reads one field header and, for length-delimited fields, the body.
    bool field(uint32_t* number, uint32_t* wire, Reader* body, uint64_t* value) {
        uint64_t tag = 0;
        if (!varint(&tag)) return false;
        *number = static_cast<uint32_t>(tag >> 3);
        *wire = static_cast<uint32_t>(tag & 7);
        switch (*wire) {
            case 0:
                return varint(value);
            case 1:
                return skip(8);
            case 5:
                return skip(4);
            case 2: {
                uint64_t len = 0;
                if (!varint(&len) || len > static_cast<uint64_t>(_end - _p)) return false;
                *body = Reader(reinterpret_cast<const char*>(_p), static_cast<size_t>(len));
                _p += len;
                return true;
            }
            default:
                return false;  // groups are not used by ONNX
        }
    }

    std::string text() const { return std::string(reinterpret_cast<const char*>(_p), _end - _p); }

  private:
    bool skip(size_t n) {
        if (static_cast<size_t>(_end - _p) < n) return false;
        _p += n;
        return true;
    }
    const uint8_t* _p;
    const uint8_t* _end;
};

bool parse_dim(Reader r, int64_t* dim) {
    *dim = -1;
    while (!r.done()) {
        uint32_t num, wire;
        Reader body(nullptr, 0);
        uint64_t v = 0;
        if (!r.field(&num, &wire, &body, &v)) return false;
        if (num == 1 && wire == 0) *dim = static_cast<int64_t>(v);
    }
    return true;
}

bool parse_shape(Reader r, std::vector<int64_t>* dims) {
    while (!r.done()) {
        uint32_t num, wire;
        Reader body(nullptr, 0);
        uint64_t v = 0;
        if (!r.field(&num, &wire, &body, &v)) return false;
        if (num == 1 && wire == 2) {
            int64_t d;
            if (!parse_dim(body, &d)) return false;
            dims->push_back(d);
        }
    }
    return true;
}

bool parse_tensor_type(Reader r, std::vector<int64_t>* dims) {
    while (!r.done()) {
        uint32_t num, wire;
        Reader body(nullptr, 0);
        uint64_t v = 0;
        if (!r.field(&num, &wire, &body, &v)) return false;
        if (num == 2 && wire == 2 && !parse_shape(body, dims)) return false;
    }
    return true;
}

bool parse_type(Reader r, std::vector<int64_t>* dims) {
    while (!r.done()) {
        uint32_t num, wire;
        Reader body(nullptr, 0);
        uint64_t v = 0;
        if (!r.field(&num, &wire, &body, &v)) return false;
        if (num == 1 && wire == 2 && !parse_tensor_type(body, dims)) return false;
    }
    return true;
}

bool parse_value_info(Reader r, OnnxValueInfo* info) {
    while (!r.done()) {
        uint32_t num, wire;
        Reader body(nullptr, 0);
        uint64_t v = 0;
        if (!r.field(&num, &wire, &body, &v)) return false;
        if (num == 1 && wire == 2) info->name = body.text();
        if (num == 2 && wire == 2 && !parse_type(body, &info->dims)) return false;
    }
    return true;
}

bool parse_graph(Reader r, OnnxGraphInfo* info) {
    while (!r.done()) {
        uint32_t num, wire;
        Reader body(nullptr, 0);
        uint64_t v = 0;
        if (!r.field(&num, &wire, &body, &v)) return false;
        if ((num == 11 || num == 12) && wire == 2) {
            OnnxValueInfo vi;
            if (!parse_value_info(body, &vi)) return false;
            (num == 11 ? info->inputs : info->outputs).push_back(std::move(vi));
        }
    }
    return true;
}

}  // namespace

bool parse_onnx_graph_info(const std::string& bytes, OnnxGraphInfo* info, std::string* error) {
    *info = OnnxGraphInfo();
    Reader r(bytes.data(), bytes.size());
    bool graphSeen = false;
    while (!r.done()) {
        uint32_t num, wire;
        Reader body(nullptr, 0);
        uint64_t v = 0;
        if (!r.field(&num, &wire, &body, &v)) {
            *error = "truncated or malformed protobuf data";
            return false;
        }
        if (num == 7 && wire == 2) {
            if (!parse_graph(body, info)) {
                *error = "malformed graph";
                return false;
            }
            graphSeen = true;
        }
    }
    if (!graphSeen) {
        *error = "no graph in the model";
        return false;
    }
    return true;
}
