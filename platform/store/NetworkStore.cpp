// Network details, the OpenCV-backed network store and the frame resource
// stores.
#include "NetworkStore.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>

#include "GlobalPathCfg.h"
#include "ImageBase.h"
#include "OnnxInfo.h"
#include "ParamStore.h"
#include "filebuffer.h"

namespace {

std::string model_path(const NetworkParam& p) { return GlobalPathCfg::get(0) + "/" + p.modelFile; }

std::string read_model_bytes(const std::string& path) {
    std::string bytes;
    std::string why;
    if (!filebuffer::read_regular(path, &bytes, &why)) {
        LOG(FATAL) << "cannot open model file " << path << ": " << why;
    }
    if (bytes.empty()) LOG(FATAL) << "model file " << path << " is empty";
    return bytes;
}

// The model's bytes, checked to be a complete and consistent model before
// the engine reads them; `graph` receives its declared inputs and outputs.
std::string read_checked_model(const std::string& path, OnnxGraphInfo* graph) {
    std::string bytes = read_model_bytes(path);
    std::string error;
    if (!parse_onnx_graph_info(bytes, graph, &error)) {
        LOG(FATAL) << "malformed model file " << path << ": " << error;
    }
    return bytes;
}

const OnnxValueInfo* find_value(const std::vector<OnnxValueInfo>& list, const std::string& name) {
    for (const auto& v : list) {
        if (v.name == name) return &v;
    }
    return nullptr;
}

// Blob descriptions of one network, read from its model file.
struct NetworkBlobs {
    std::shared_ptr<TALVO_MODEL_BLOB_INFO_S> input;
    std::map<uint64_t, std::shared_ptr<TALVO_MODEL_BLOB_INFO_S>> outputs;
};

NetworkBlobs describe_network(const NetworkParam& p) {
    const std::string path = model_path(p);
    OnnxGraphInfo graph;
    read_checked_model(path, &graph);
    NetworkBlobs blobs;

    const OnnxValueInfo* in = find_value(graph.inputs, p.inputBlob);
    if (in == nullptr)
        LOG(FATAL) << "model file " << path << " has no input \"" << p.inputBlob << "\"";
    // NHWC, batch 1 (a symbolic batch is taken as 1).
    const auto& d = in->dims;
    if (d.size() != 4 || (d[0] != 1 && d[0] != -1) || d[1] != p.inputHeight ||
        d[2] != p.inputWidth || d[3] != 3) {
        LOG(FATAL) << "model file " << path << ": input \"" << p.inputBlob << "\" has shape "
                   << onnx_dims_text(d) << ", the parameter store expects 1x" << p.inputHeight
                   << "x" << p.inputWidth << "x3 for network " << p.name;
    }
    blobs.input = std::make_shared<TALVO_MODEL_BLOB_INFO_S>();
    blobs.input->enBlobType = MI_IPU_FORMAT_NV12;
    blobs.input->shape = {1, p.inputHeight, p.inputWidth, 3};
    blobs.input->elemSize = 1;
    blobs.input->bufSize = static_cast<uint64_t>(p.inputHeight) * p.inputWidth * 3 / 2;
    blobs.input->name = p.inputBlob;

    for (const auto& kv : p.outputs) {
        const OnnxValueInfo* out = find_value(graph.outputs, kv.second);
        if (out == nullptr)
            LOG(FATAL) << "model file " << path << " has no output \"" << kv.second << "\"";
        auto info = std::make_shared<TALVO_MODEL_BLOB_INFO_S>();
        info->enBlobType = MI_IPU_FORMAT_FP32;
        info->elemSize = sizeof(float);
        uint64_t count = 1;
        for (int64_t v : out->dims) {
            if (v <= 0 || v > (1 << 24)) {
                LOG(FATAL) << "model file " << path << ": output \"" << kv.second
                           << "\" has no fixed shape (" << onnx_dims_text(out->dims) << ")";
            }
            info->shape.push_back(static_cast<int32_t>(v));
            count *= static_cast<uint64_t>(v);
        }
        if (out->dims.empty() || count > (1u << 26)) {
            LOG(FATAL) << "model file " << path << ": output \"" << kv.second
                       << "\" has an unusable shape (" << onnx_dims_text(out->dims) << ")";
        }
        info->bufSize = count * sizeof(float);
        info->name = kv.second;
        blobs.outputs.emplace(kv.first, info);
    }
    return blobs;
}

// The engine's settings and its first run, the same in the trial child and
// in the network itself.
void use_cpu(cv::dnn::Net& net) {
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
}

cv::Mat zero_input(const NetworkParam& p) {
    const int dims[4] = {1, p.inputHeight, p.inputWidth, 3};
    return cv::Mat(4, dims, CV_32F, cv::Scalar(0));
}

void run_network(cv::dnn::Net& net, const cv::Mat& tensor, const std::string& inputBlob,
                 const std::vector<cv::String>& outNames, std::vector<cv::Mat>* outs) {
    net.setInput(tensor, inputBlob);
    net.forward(*outs, outNames);
}

// Longest time a trial load may take; the model itself takes well under a
// second.
constexpr int kTrialSeconds = 120;

bool reap(pid_t pid, int* status) {
    pid_t r;
    do {
        r = waitpid(pid, status, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid;
}

// Waits for the one byte that the trial child writes when it has come
// through. Empty when it has; otherwise how the child ended.
std::string await_trial(int fd, pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTrialSeconds);
    ssize_t got = -1;
    while (got < 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd pfd{fd, POLLIN, 0};
        const int ready = left > 0 ? poll(&pfd, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            const std::string why =
                ready == 0 ? "did not finish within " + std::to_string(kTrialSeconds) + " s"
                           : std::string("cannot be waited for: ") + std::strerror(errno);
            kill(pid, SIGKILL);
            int ignored;
            reap(pid, &ignored);
            return why;
        }
        char done;
        got = read(fd, &done, 1);
        if (got < 0 && errno != EINTR) got = 0;
    }
    int status = 0;
    const bool reaped = reap(pid, &status);
    if (got == 1) return "";
    if (reaped && WIFSIGNALED(status)) {
        return "was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    }
    if (reaped && WIFEXITED(status)) {
        return "ended with exit status " + std::to_string(WEXITSTATUS(status));
    }
    return "ended before it finished";
}

// OpenCV's reader trusts a model once it has parsed it, and some models that
// pass every check of the model file still make it crash (a convolution with
// three strides over a two-dimensional picture, for one). So the model is
// first read and run once, as the network's constructor does, in a child
// process; this process reads it only when the child has come through. An
// exception in the child is left for this process to meet and report.
void trial_load(const std::string& path, const std::string& bytes, const NetworkParam& p,
                const std::vector<cv::String>& outNames) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        LOG(FATAL) << "cannot load model file " << path
                   << ": no pipe for its trial load: " << std::strerror(errno);
    }
    const pid_t pid = fork();
    if (pid < 0) {
        LOG(FATAL) << "cannot load model file " << path
                   << ": no child process for its trial load: " << std::strerror(errno);
    }
    if (pid == 0) {
        close(fds[0]);
        // A crash here is an outcome that this process reports; it leaves no core file.
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
        try {
            cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
            if (!net.empty()) {
                use_cpu(net);
                std::vector<cv::Mat> outs;
                run_network(net, zero_input(p), p.inputBlob, outNames, &outs);
            }
        } catch (...) {
        }
        const char done = 1;
        while (write(fds[1], &done, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(fds[1]);
    const std::string failure = await_trial(fds[0], pid);
    close(fds[0]);
    if (!failure.empty()) {
        LOG(FATAL) << "cannot load model file " << path << ": its trial load in a child process "
                   << failure;
    }
}

// One ONNX model run by OpenCV's dnn module on the CPU.
class OpenCvNetwork : public NetworkWrapperBase {
  public:
    // `bytes` are the model file's, checked and through their trial load:
    // the engine reads the very bytes that were checked.
    OpenCvNetwork(const NetworkParam& param, const NetworkBlobs& blobs, const std::string& bytes)
        : _param(param) {
        _name = param.name;
        _infos.first.push_back(*blobs.input);
        for (const auto& kv : blobs.outputs) {
            _infos.second.push_back(*kv.second);
            _outIds.push_back(kv.first);
            _outNames.push_back(kv.second->name);
            _outCounts.push_back(kv.second->bufSize / sizeof(float));
        }
        const std::string path = model_path(param);
        try {
            _net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
        } catch (const std::exception& e) {
            LOG(FATAL) << "cannot load model file " << path << ": " << e.what();
        }
        if (_net.empty()) LOG(FATAL) << "cannot load model file " << path << ": empty network";
        use_cpu(_net);

        _colorCode = param.colorOrder == "BGR" ? cv::COLOR_YUV2BGR_NV12 : cv::COLOR_YUV2RGB_NV12;
        _pixels.create(param.inputHeight, param.inputWidth, CV_8UC3);

        // One run on a zero input loads the weights into their final place and
        // proves that the outputs have the shapes the model declares.
        _tensor = zero_input(param);
        try {
            run_locked();
        } catch (const std::exception& e) {
            LOG(FATAL) << "model file " << path << " does not run: " << e.what();
        }
        for (size_t i = 0; i < _outs.size(); ++i) {
            CHECK(_outs[i].type() == CV_32F && _outs[i].total() == _outCounts[i])
                << "model file " << path << ": output \"" << _outNames[i] << "\" gives "
                << _outs[i].total() << " values of type " << _outs[i].type() << ", declared "
                << _outCounts[i] << " floats";
        }
    }

    const std::pair<BlobInfoList, BlobInfoList>& blobInfos() const override { return _infos; }

    bool forward(const ResourceMap& inputs, const ResourceMap& outputs) override {
        auto it = inputs.find(1);
        std::shared_ptr<ResourceImage> res =
            it == inputs.end() ? nullptr : std::dynamic_pointer_cast<ResourceImage>(it->second);
        if (!res || !res->image) {
            LOG(ERROR) << "network " << _name << ": forward without an input image (resource 1)";
            return false;
        }
        const std::shared_ptr<ImageBase>& image = res->image;
        const int h = _param.inputHeight;
        const int w = _param.inputWidth;
        CHECK(image->width() == w && image->height() == h && image->stride() >= w)
            << "network " << _name << " takes a " << w << "x" << h << " NV12 input, got "
            << image->width() << "x" << image->height() << " with stride " << image->stride();

        std::lock_guard<std::mutex> lock(_mutex);
        // Luma rows then chroma rows, one common stride.
        const cv::Mat nv12(h * 3 / 2, w, CV_8UC1, image->virtualAddress(),
                           static_cast<size_t>(image->stride()));
        cv::cvtColor(nv12, _pixels, _colorCode);
        normalise();
        run_locked();

        bool complete = true;
        for (size_t i = 0; i < _outIds.size(); ++i) {
            auto ot = outputs.find(_outIds[i]);
            auto tensor = ot == outputs.end()
                              ? nullptr
                              : std::dynamic_pointer_cast<ResourceTensor>(ot->second);
            if (!tensor) {
                complete = false;
                continue;
            }
            CHECK(tensor->count() == _outCounts[i])
                << "network " << _name << ": output tensor of resource " << _outIds[i] << " holds "
                << tensor->count() << " values, the model gives " << _outCounts[i];
            std::memcpy(tensor->data(), _outs[i].ptr<float>(), _outCounts[i] * sizeof(float));
        }
        if (!complete) LOG(ERROR) << "network " << _name << ": forward without every output tensor";
        return complete;
    }

  private:
    // tensor = (pixel - mean) * scale, channel by channel, into the NHWC blob.
    void normalise() {
        const int h = _param.inputHeight;
        const int w = _param.inputWidth;
        float* dst = _tensor.ptr<float>();
        const float m0 = _param.mean[0], m1 = _param.mean[1], m2 = _param.mean[2];
        const float s0 = _param.scale[0], s1 = _param.scale[1], s2 = _param.scale[2];
        for (int y = 0; y < h; ++y) {
            const uint8_t* src = _pixels.ptr<uint8_t>(y);
            for (int x = 0; x < w; ++x, src += 3, dst += 3) {
                dst[0] = (static_cast<float>(src[0]) - m0) * s0;
                dst[1] = (static_cast<float>(src[1]) - m1) * s1;
                dst[2] = (static_cast<float>(src[2]) - m2) * s2;
            }
        }
    }

    void run_locked() { run_network(_net, _tensor, _param.inputBlob, _outNames, &_outs); }

    NetworkParam _param;
    std::pair<BlobInfoList, BlobInfoList> _infos;
    std::vector<uint64_t> _outIds;
    std::vector<cv::String> _outNames;
    std::vector<size_t> _outCounts;

    std::mutex _mutex;  // guards everything below
    cv::dnn::Net _net;
    int _colorCode = cv::COLOR_YUV2RGB_NV12;
    cv::Mat _pixels;  // H x W x 3 bytes in the model's colour order
    cv::Mat _tensor;  // 1 x H x W x 3 floats
    std::vector<cv::Mat> _outs;
};

std::string hex(uint64_t v) {
    std::ostringstream os;
    os << "0x" << std::hex << v;
    return os.str();
}

}  // namespace

// ---- network details ----

std::shared_ptr<TALVO_MODEL_BLOB_INFO_S> NetworkDetail::blob_get(
    uint64_t resId, bool flag, const std::string& networkName) const {
    for (const auto& e : entries) {
        if (e.resId == resId && e.network == networkName) return e.info;
    }
    CHECK(!flag) << "network " << networkName << " has no blob for resource " << hex(resId);
    return nullptr;
}

std::shared_ptr<NetworkDetail> singleton_NetworkDetail() {
    static const std::shared_ptr<NetworkDetail> detail = [] {
        auto d = std::make_shared<NetworkDetail>();
        for (const auto& kv : singleton_ParamStore()->networks) {
            const NetworkParam& p = kv.second;
            NetworkBlobs blobs = describe_network(p);
            d->entries.push_back({p.name, 1, blobs.input});
            for (const auto& out : blobs.outputs)
                d->entries.push_back({p.name, out.first, out.second});
        }
        return d;
    }();
    return detail;
}

// ---- network store ----

std::shared_ptr<NetworkWrapperBase> NetworkStore::fetch(uint64_t id) const {
    for (const auto& kv : networks) {
        if (kv.first == id) return kv.second;
    }
    LOG(FATAL) << "network store has no network " << id;
    return nullptr;
}

std::shared_ptr<NetworkStore> singleton_NetworkStore() {
    static const std::shared_ptr<NetworkStore> store = [] {
        auto s = std::make_shared<NetworkStore>();
        auto detail = singleton_NetworkDetail();
        struct Checked {
            const NetworkParam* param;
            NetworkBlobs blobs;
            std::string bytes;
        };
        // Every model is checked and given its trial load before this process
        // runs any of them: a child forked once the engine's worker threads
        // are running could inherit a lock that one of them held.
        std::vector<Checked> models;
        for (const auto& kv : singleton_ParamStore()->networks) {
            const NetworkParam& p = kv.second;
            Checked m{&p, {}, {}};
            m.blobs.input = detail->blob_get(1, true, p.name);
            std::vector<cv::String> outNames;
            for (const auto& out : p.outputs) {
                m.blobs.outputs[out.first] = detail->blob_get(out.first, true, p.name);
                outNames.push_back(m.blobs.outputs[out.first]->name);
            }
            const std::string path = model_path(p);
            OnnxGraphInfo graph;
            m.bytes = read_checked_model(path, &graph);
            trial_load(path, m.bytes, p, outNames);
            models.push_back(std::move(m));
        }
        for (const Checked& m : models) {
            s->networks.emplace_back(m.param->id,
                                     std::make_shared<OpenCvNetwork>(*m.param, m.blobs, m.bytes));
        }
        return s;
    }();
    return store;
}

std::pair<uint64_t, uint64_t> query_NetworkResourceUnionNetworkForward(uint64_t id) {
    const NetworkParam& p = singleton_ParamStore()->network(id);
    uint64_t outputs = 0;
    for (const auto& kv : p.outputs) outputs |= kv.first;
    return {1, outputs};
}

// ---- frame resources ----

std::shared_ptr<ResourceMap> FrameResourceStore::produceResources(uint64_t set, int /*reserved0*/,
                                                                  int /*reserved1*/) {
    const NetworkParam& p = singleton_ParamStore()->network(_networkId);
    auto detail = singleton_NetworkDetail();
    auto map = std::make_shared<ResourceMap>();
    for (int bit = 0; bit < 64; ++bit) {
        const uint64_t id = uint64_t(1) << bit;
        if ((set & id) == 0) continue;
        std::shared_ptr<ResourceBase> res;
        if (id == 1) {
            auto image = std::make_shared<ResourceImage>(p.name, p.inputBlob);
            image->image = produce_mmz_ImageYuv420sp(p.inputWidth, p.inputHeight, MmzBlob());
            res = image;
        } else {
            auto info = detail->blob_get(id, true, p.name);
            res = std::make_shared<ResourceTensor>(p.name, info->name, info->shape);
        }
        res->resId = id;
        (*map)[id] = res;
    }
    return map;
}

std::shared_ptr<FrameResourceStore> get_FrameResourceStore(uint64_t id, bool create) {
    static std::mutex mutex;
    static std::map<uint64_t, std::shared_ptr<FrameResourceStore>> stores;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = stores.find(id);
    if (it != stores.end()) return it->second;
    if (!create) return nullptr;
    singleton_ParamStore()->network(id);  // fatal for an unknown network
    auto store = std::make_shared<FrameResourceStore>(id);
    stores.emplace(id, store);
    return store;
}

ResourceMap pick(const ResourceMap& map, uint64_t set) {
    ResourceMap out;
    for (const auto& kv : map) {
        if ((kv.first & set) != 0) out.emplace(kv.first, kv.second);
    }
    return out;
}
