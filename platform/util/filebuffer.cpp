#include "filebuffer.h"

#include <glog/logging.h>

#include <fstream>
#include <iterator>

namespace filebuffer {

std::shared_ptr<std::vector<uint8_t>> read(const std::string& path) {
    auto out = std::make_shared<std::vector<uint8_t>>();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        LOG(ERROR) << "cannot open file " << path;
        return out;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size > 0) {
        out->resize(static_cast<size_t>(size));
        in.read(reinterpret_cast<char*>(out->data()), size);
        if (in.gcount() != size) {
            LOG(ERROR) << "short read of file " << path;
            out->resize(static_cast<size_t>(in.gcount()));
        }
    }
    return out;
}

}  // namespace filebuffer
