// The C interface of libsivento and the library's start-up.
#include "SiventoInf.h"

#include "sivento.h"

// ---- start-up ---------------------------------------------------------------
#include <stdexcept>
#include <string>

#include "DatabaseBase.h"
#include "EnumStore.h"
#include "GlobalPathCfg.h"
#include "NetworkStore.h"
#include "ParamCfg.h"
#include "ParamStore.h"
#include "helper.h"

namespace {

// Key selector of the main configuration. default.ep is enciphered with the
// key store's key for this selector; the same selector goes with default.json.
constexpr int kMainConfigKeySelector = 7;

// The start-up body: logging, the configuration root, the database producers,
// the main configuration, then the enum store, the parameter store, the
// network details and the networks. Every failed step ends the process.
void initialize_library(const std::string& root) {
    helper::glog_init("talvo_corvel_lib", "", 3, 0);

    LOG(WARNING) << "Config Global Path";
    // Only one trailing slash is removed, so "/opt/x/" becomes "/opt/x". Every later path is built
    // as root + "/" + relative.
    std::string binaryRoot = root;
    // The check texts keep their exact spelling.
    // clang-format off
    CHECK(not binaryRoot.empty());
    // clang-format on
    if (binaryRoot.back() == '/') binaryRoot.pop_back();
    // Slot 0 of GlobalPathCfg is the root that the configuration, the enum file, the parameter
    // store and the detector parameter files are all resolved against.
    GlobalPathCfg::set(0, binaryRoot);
    LOG(WARNING) << "Binary path: " << binaryRoot;

    LOG(WARNING) << "ParamCfg Config";
    // Both producers are registered before any configuration or parameter file is loaded.
    register_DatabaseProducer("jsonmem", DatabaseProducer(produce_DatabaseJsonMem));
    register_DatabaseProducer("json", DatabaseProducer(produce_DatabaseJson));
    // default.json is preferred. default.ep is tried only when it is missing, and the process ends
    // if neither exists.
    std::string cfgfile = GlobalPathCfg::get(0) + "/config/common/default.json";
    if (!helper::path_exists(cfgfile)) {
        LOG(WARNING) << "cannot find " << cfgfile;
        cfgfile = GlobalPathCfg::get(0) + "/config/common/default.ep";
        CHECK(helper::path_exists(cfgfile)) << "cannot find " << cfgfile;
    }
    LOG(WARNING) << "loading configure file from " << cfgfile;
    const std::string jsonSuffix = ".json";
    // A name that does not end in ".json" is loaded as enciphered. For example, ".../default.ep"
    // gives true and ".../default.json" gives false. The size guard keeps the compare offset from
    // underflowing.
    const bool encrypted =
        cfgfile.size() <= 4 ||
        cfgfile.compare(cfgfile.size() - jsonSuffix.size(), jsonSuffix.size(), jsonSuffix) != 0;
    init_ParamCfg(cfgfile, encrypted, kMainConfigKeySelector);
    LOG(WARNING) << "ParamCfg init successfully.";

    LOG(WARNING) << "Load Enum Configuration";
    {
        // The enum file comes from the main configuration, and its existence is checked before it
        // is loaded.
        const std::string rel =
            singleton_ParamCfg()->select_single("EnumFile/relativePath", true, "");
        const std::string file = GlobalPathCfg::get(0) + "/" + rel;
        CHECK(helper::path_exists(file));
        const bool encrypt =
            singleton_ParamCfg()->select_single<bool>("EnumFile/encrypt", true, false);
        const int secret = singleton_ParamCfg()->select_single<int>("EnumFile/secret_id", true, 0);
        // The enum store is set up before the network steps; the network runners name resources
        // and networks through enum_set_text and enum_name.
        singleton_EnumStore(file, encrypt, secret);
    }
    LOG(WARNING) << "Load Enum Successfully.";

    LOG(WARNING) << "Load ParamStore";
    {
        const std::string group = "paramStoreHorizontal";
        // The parameter store uses the "paramStoreHorizontal" group of the main configuration,
        // with the same relativePath, encrypt and secret_id keys as the enum file.
        const std::string rel =
            singleton_ParamCfg()->select_single(group + "/relativePath", true, "");
        const std::string file = GlobalPathCfg::get(0) + "/" + rel;
        const bool encrypt =
            singleton_ParamCfg()->select_single<bool>(group + "/encrypt", true, false);
        const int secret = singleton_ParamCfg()->select_single<int>(group + "/secret_id", true, 0);
        singleton_ParamStore(file, encrypt, secret, true);
    }
    LOG(WARNING) << "Load ParamStore Successfully.";

    LOG(WARNING) << "Collect NetworkDetail";
    // Called only for its side effect of building the network details; getImageDim later reads
    // input blobs from them.
    singleton_NetworkDetail();
    LOG(WARNING) << "Collect NetworkDetail Successfully.";

    LOG(WARNING) << "Init Network";
    // Called only for its side effect of building the network store before any frame entry point
    // runs.
    singleton_NetworkStore();
    LOG(WARNING) << "Init Network Successfully.";

    LOG(WARNING) << "QUENTAR Initialized Successfully.";
}

}  // namespace

// Only the first call that returns does the start-up. The root of every later call is ignored,
// even if it differs.
void talvo_sivento_lib_init(const char* cfg_root_dir) {
    // A function-local static: concurrent first callers wait for the one that
    // runs the body; an exception (a null argument) leaves it to run again.
    static const bool started = [cfg_root_dir] {
        // Hosts see one text for a null root, whatever their standard library.
        if (cfg_root_dir == nullptr) {
            throw std::logic_error("basic_string::_M_construct null not valid");
        }
        // The start-up runs inside the static's initializer, so a failing CHECK ends the process
        // while the initialization is still in progress.
        initialize_library(std::string(cfg_root_dir));
        return true;
    }();
    (void)started;
}

// ---- frame entry points -----------------------------------------------------
#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "BlobBase.h"
#include "BoundBox.h"
#include "Factories.h"
#include "ImageBase.h"
#include "NetworkFFD.h"
#include "NetworkFaceDetector.h"

namespace {

// The allocator of a frame wrapped in place: a predefined image never gets
// new memory.
const ImageAllocator fixedImageAllocator =
    [](unsigned int, unsigned int) -> std::shared_ptr<BlobPlane<unsigned char>> {
    // Any attempt to resize a wrapped frame ends the process, because the memory belongs to the
    // caller.
    LOG(FATAL) << "cannot be resized for a predefined image.";
    return nullptr;
};

// a * b in signed 32-bit arithmetic as the target computes it (wrapping),
// sign-extended to 64 bits.
int64_t product32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(a) * b));
}

// Float to int32 by truncation toward zero, saturating (NaN gives 0), so that
// a wild box can never index outside the integral image.
int32_t truncate_to_int(float v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

}  // namespace

std::shared_ptr<ImageBase> wrap_input_image(const ImageInput& input) {
    // The luma and chroma planes must share one stride, since a single plane view covers both of
    // them.
    CHECK(input.stride[0] == input.stride[1]) << "input stride not match.";
    // The record's checks read as written below; the sums are computed in
    // 32-bit signed products sign-extended to 64 bits, without overflow.
    const int64_t lumaBytes = product32(input.height, input.stride[0]);
    // The chroma plane must start right after H rows of luma in physical memory. For example, H =
    // 720 and stride = 1280 need phyAddr[1] = phyAddr[0] + 921600.
    if (!(input.phyAddr[1] == input.phyAddr[0] + static_cast<uint64_t>(lumaBytes))) {
        LOG(FATAL) << "Check failed: "
                      "input.phyAddr[1] == input.phyAddr[0] + input.height * input.stride[0] "
                   << "input phyAddr not consecutive";
    }
    // The same contiguity is required of the virtual addresses, because the view reads both planes
    // from pvirAddr[0].
    if (!(reinterpret_cast<uintptr_t>(input.pvirAddr[1]) ==
          reinterpret_cast<uintptr_t>(input.pvirAddr[0]) + static_cast<uintptr_t>(lumaBytes))) {
        LOG(FATAL) << "Check failed: "
                      "input.pvirAddr[1] == input.pvirAddr[0] + input.height * input.stride[0] "
                   << "input virAddr not consecutive";
    }
    // NV12 holds H luma rows plus H/2 chroma rows. For example, H = 720 gives a view of 1080 rows
    // and a capacity of 1080 * stride bytes.
    const int32_t rows = (3 * static_cast<int32_t>(input.height)) / 2;
    const int32_t phyCapacity =
        static_cast<int32_t>(product32(3 * input.height, input.stride[0]) / 2);
    auto view = std::make_shared<BlobPlane<unsigned char>>(
        static_cast<unsigned char*>(input.pvirAddr[0]), input.phyAddr[0], false, phyCapacity, 1,
        rows, input.stride[0], static_cast<int32_t>(input.width));
    return std::make_shared<ImageYuv420sp>(view, fixedImageAllocator);
}

void copy_face_rois(DetectionResults& results, FaceRois* out) {
    // Only label 2 (faces) is copied. At most 30 boxes are kept, in the order the decoder gave
    // them, and the rest are dropped.
    const std::vector<ScoredBBox<float>> faces = results[2];
    const size_t n = std::min<size_t>(faces.size(), 30);
    out->number_faces = static_cast<int32_t>(n);
    for (size_t i = 0; i < n; ++i) {
        out->rois[i][0] = faces[i].box.x1;
        out->rois[i][1] = faces[i].box.y1;
        out->rois[i][2] = faces[i].box.x2;
        out->rois[i][3] = faces[i].box.y2;
    }
}

int talvo_sivento_api_version(void) { return SIVENTO_API_VERSION; }

void talvo_sivento_ffd_input_image_dim_required(int* height, int* width) {
    // The runner is built on the first call and reused by every later one.
    static const std::shared_ptr<NetworkFFD> ffdDimRunner =
        produce_NetworkSpecific<NetworkFFD>(1, SIVENTO_CALLER_TAG());
    CHECK(height != nullptr && width != nullptr) << "frame size pointers must not be null";
    // The frame is a 16:9 landscape cut of the square input. For example, a 640 x 640 network
    // gives a frame height of 9 * 640 / 16 = 360 and a width of 640.
    const std::pair<int, int> dim = ffdDimRunner->getImageDim();
    *height = (9 * dim.first) / 16;
    *width = dim.second;
}

void talvo_sivento_dcm_input_image_dim_required(int* height, int* width) {
    static const std::shared_ptr<NetworkFaceDetector> dcmDimRunner =
        produce_NetworkSpecific<NetworkFaceDetector>(0, SIVENTO_CALLER_TAG());
    CHECK(height != nullptr && width != nullptr) << "frame size pointers must not be null";
    // This detector takes frames of exactly the network input size, so the size is passed through
    // unchanged.
    const std::pair<int, int> dim = dcmDimRunner->getImageDim();
    *height = dim.first;
    *width = dim.second;
}

void talvo_sivento_ffd_invoke(ImageInput input, FaceRois* out) {
    static const std::shared_ptr<NetworkFFD> ffdInvokeRunner =
        produce_NetworkSpecific<NetworkFFD>(1, SIVENTO_CALLER_TAG());
    // The frame is wrapped before the result pointer is checked, so a malformed frame ends the
    // process first.
    std::shared_ptr<ImageBase> image = wrap_input_image(input);
    CHECK(out != nullptr) << "talvo_sivento_ffd_invoke: FaceRois pointer is null";
    // A square frame counts as landscape. For example, 360 x 640 (height x width) is landscape and
    // 640 x 360 is portrait.
    const bool horizontal = input.height <= input.width;
    DetectionResults results = ffdInvokeRunner->run_once(image, horizontal);
    copy_face_rois(results, out);
}

void talvo_sivento_dcm_invoke(ImageInput input, FaceRois* out) {
    std::shared_ptr<ImageBase> image = wrap_input_image(input);
    static const std::shared_ptr<NetworkFaceDetector> dcmInvokeRunner =
        produce_NetworkSpecific<NetworkFaceDetector>(0, SIVENTO_CALLER_TAG());
    CHECK(out != nullptr) << "talvo_sivento_dcm_invoke: FaceRois pointer is null";
    DetectionResults results = dcmInvokeRunner->run_once(image);
    copy_face_rois(results, out);
}

void talvo_sivento_face_gray_calc(ImageInput input, const FaceRois* face_rois, FaceGrays* out) {
    std::shared_ptr<ImageBase> image = wrap_input_image(input);
    CHECK(face_rois != nullptr) << "talvo_sivento_face_gray_calc: face_rois pointer is null";
    CHECK(out != nullptr) << "talvo_sivento_face_gray_calc: FaceGrays pointer is null";
    // A zero or negative face count gives zero results without touching the frame.
    if (face_rois->number_faces < 1) {
        out->number = 0;
        return;
    }
    // wrap_input_image returns an ImageYuv420sp, so the cast succeeds for any frame that got this
    // far.
    auto* yuv = dynamic_cast<ImageYuv420sp*>(image.get());
    CHECK(yuv != nullptr) << "a wrapped frame is an NV12 image";
    const std::shared_ptr<IntegralImage> integral = yuv->integ_sum();
    const uint32_t* sums = integral->integralBlob()->data;
    const int32_t sumStride = integral->integralBlob()->stride;

    out->number = face_rois->number_faces;
    CHECK(face_rois->number_faces <= 30)
        << "face rois must less than 30: " << face_rois->number_faces;

    const int32_t W = input.width;
    const int32_t H = input.height;
    auto at = [sums, sumStride](int32_t r, int32_t c) -> uint32_t {
        return sums[static_cast<int64_t>(r) * sumStride + c];
    };
    // An index bound of the frame: truncated, then clamped to [0, size - 1]
    // (a frame without pixels keeps every bound at 0).
    auto bound = [](float v, int32_t size) {
        int32_t b = truncate_to_int(v);
        if (b < 0) b = 0;
        if (b >= size) b = size - 1;
        return b < 0 ? 0 : b;
    };
    for (int i = 0; i < face_rois->number_faces; ++i) {
        BoundBox<float> b;
        b.reset(face_rois->rois[i][0], face_rois->rois[i][1], face_rois->rois[i][2],
                face_rois->rois[i][3]);
        // The measured box is 70% of the face box's width and height, around the same centre. For
        // example, x1 = 0.2 and x2 = 0.6 give cx = 0.4 and w = 0.28, so c spans 0.26 to 0.54.
        const float cx = (b.x1 + b.x2) * 0.5f;
        const float cy = (b.y1 + b.y2) * 0.5f;
        const float w = (b.x2 - b.x1) * 0.7f;
        const float h = (b.y2 - b.y1) * 0.7f;
        BoundBox<float> c;
        c.reset(std::vector<float>{cx, cy, w, h}, false, true);
        // Normalised edges are scaled to pixels. Continuing the example with W = 1280: 332.8
        // becomes X1 = 332 and 691.2 becomes X2 = 691.
        const int32_t X1 = bound(static_cast<float>(W) * c.x1, W);
        const int32_t X2 = bound(static_cast<float>(W) * c.x2, W);
        const int32_t Y1 = bound(static_cast<float>(H) * c.y1, H);
        const int32_t Y2 = bound(static_cast<float>(H) * c.y2, H);
        // This is the rectangle sum from the four integral-image corners; unsigned wrap-around
        // cancels in the sum. When X1 == X2 or Y1 == Y2, the terms cancel to 0.
        const uint32_t S = at(Y1, X1) - at(Y1, X2) + at(Y2, X2) - at(Y2, X1);
        const uint32_t A =
            static_cast<uint32_t>(static_cast<int64_t>(Y2 - Y1) * static_cast<int64_t>(X2 - X1));
        // The 1e-6 keeps a collapsed rectangle (A = 0) from dividing by zero. Its S is 0, so the
        // mean comes out as 0.
        const float divisor = static_cast<float>(static_cast<double>(A) + 1e-6);
        out->gray[i] = static_cast<float>(S) / divisor;
    }
}

// ---- tracking -----------------------------------------------------------------
#include <glog/logging.h>

#include <cstring>

#include "DcmAlgo.h"
#include "TargetTraceArgs.h"

void talvo_sivento_dcm_set_trace_args(const TraceArgsInput* args) {
    CHECK(args != nullptr) << "talvo_sivento_dcm_set_trace_args: TraceArgsInput pointer is null";
    TargetTraceArg copy;
    // The caller's bytes are taken as the internal settings; the static_assert keeps the two
    // records the same size at build time.
    static_assert(sizeof(copy) == sizeof(*args), "settings records differ in size");
    std::memcpy(&copy, args, sizeof(copy));
    set_target_trace_args(copy);
}

void talvo_sivento_dcm_update(ImageInput input, SiventoDcmResult* out) {
    CHECK(out != nullptr) << "talvo_sivento_dcm_update: SiventoDcmResult pointer is null";
    // Both update entry points feed the frame to the same tracker. They differ only in the report:
    // this one reports every trace, the _s variant only the largest.
    dcm_update(wrap_input_image(input));
    dcm_report_traces(*out);
}

void talvo_sivento_dcm_s_update(ImageInput input, SiventoDcmResult* out) {
    CHECK(out != nullptr) << "talvo_sivento_dcm_s_update: SiventoDcmResult pointer is null";
    dcm_update(wrap_input_image(input));
    dcm_report_largest_trace(*out);
}

// ---- view-window control ------------------------------------------------------
#include "DcmAlgo.h"
#include "DcmController.h"

extern "C" {

void talvo_sivento_dcm_control(const SiventoDcmResult* result, DcmControlResult* out) {
    // The two control entry points differ only in the flag they pass, true here and false in the
    // _s variant.
    dcm_control(result, true, out);
}

void talvo_sivento_dcm_s_control(const SiventoDcmResult* result, DcmControlResult* out) {
    dcm_control(result, false, out);
}

void talvo_sivento_dcm_set_control_args(const void* args) { dcm_control_set_args(args); }

void talvo_sivento_dcm_reset(void) {
    // A reset clears both the tracking state and the view-window control state.
    dcm_reset();
    dcm_control_reset();
}

}  // extern "C"
