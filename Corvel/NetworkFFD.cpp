/*
 * Runs the FFD face network on one frame. run_once picks a valid box for a horizontal or vertical
 * frame, then under runMutex takes or makes one inner resource set, copies the frame into the
 * network's NV12 input (pre_work), forwards the network (work) and parses its outputs with that
 * box (post_work). The detections are then passed with the same box to project_detections. The
 * copied frame covers only part of the square input; the rest keeps a constant fill, written once
 * and again whenever the orientation changes.
 */
#include "NetworkFFD.h"

#include <glog/logging.h>

#include <limits>
#include <string>

#include "Factories.h"
#include "ParameterDetector.h"

namespace {

// Fill state of the network input, shared by every NetworkFFD object. Only
// the frame runner's pre_work touches it, under that runner's mutex.
bool inputPrepared = false;
// Orientation of the last fill. The two orientations copy different regions, so after a switch the
// area that the new region leaves uncovered would still hold the old frame without a refill.
bool lastHorizontal = true;

const uint8_t kFillR = 123;
const uint8_t kFillG = 117;
const uint8_t kFillB = 104;

// A signed 32-bit product as the chip computes it, sign-extended to 64 bits.
uint64_t offset_of(int32_t a, int32_t b) {
    // Gives the start of a chroma plane as rows times pitch: for example, stride 1024 and 576 rows
    // give offset 589824 past the luma start.
    const int32_t product = static_cast<int32_t>(static_cast<int64_t>(a) * b);
    return static_cast<uint64_t>(static_cast<int64_t>(product));
}

}  // namespace

// Reads the shape as NHWC and returns (height, width) from entries 1 and 2.
std::pair<int, int> input_blob_dim(const TALVO_MODEL_BLOB_INFO_S& info,
                                   const std::string& networkName) {
    CHECK(info.shape.size() >= 3) << "input blob of network " << networkName << " has a shape of "
                                  << info.shape.size()
                                  << " entries; NHWC height and width need at least 3";
    return {static_cast<int>(info.shape[1]), static_cast<int>(info.shape[2])};
}

NetworkFFD::NetworkFFD(const std::shared_ptr<NetworkWrapperBase>& wrapper,
                       const std::shared_ptr<FrameResourceStore>& store) {
    networkType = 1;
    // This is a function-local static, so the query runs only for the first NetworkFFD
    // constructed, and every later object takes the same input and output sets.
    static const std::pair<uint64_t, uint64_t> resources =
        query_NetworkResourceUnionNetworkForward(1);
    inputResources = resources.first;
    outputResources = resources.second;
    pNetworkWrapper = wrapper;
    pResourceStore = store;
    LOG(WARNING) << "NetworkFFD ctor:"
                 << "\ninput = "
                 << enum_set_text("RESOURCE", inputResources, pNetworkWrapper->name())
                 << "\noutput = "
                 << enum_set_text("RESOURCE", outputResources, pNetworkWrapper->name());
    // The square input lets pre_work derive both frame sizes from W alone.
    const std::pair<int, int> dim = getImageDim();
    CHECK(dim.first == dim.second) << "FFD network " << pNetworkWrapper->name()
                                   << " must have a square input, but its input is " << dim.first
                                   << " rows by " << dim.second << " columns";
}

NetworkFFD::~NetworkFFD() {
    pResourceStore.reset();
    pNetworkWrapper.reset();
}

std::shared_ptr<InnerTypeFFD> NetworkFFD::produce_inner() {
    auto inner = std::make_shared<InnerTypeFFD>();
    inner->pResources = pResourceStore->produceResources(inputResources | outputResources, 1, 2);
    // The input image is kept in inner, so that pre_work can fill it and take its physical address
    // without another lookup.
    std::shared_ptr<ResourceBase>& res = (*inner->pResources)[1];
    inner->pInputImage = convert<ResourceImage>(res, SIVENTO_CALLER_TAG())->image;
    return inner;
}

DetectionResults NetworkFFD::run_once(const std::shared_ptr<ImageBase>& image, bool horizontal) {
    OuterTypeFFD outer;
    outer.pImage = image;
    outer.horizontal = horizontal;
    // 0.5625 is 9/16. A horizontal frame fills all columns and the top 9/16 of the rows; a
    // vertical frame fills the left 9/16 of the columns and all rows. This matches the region that
    // pre_work copies to at (0, 0).
    if (horizontal) {
        outer.validBox.reset(0.f, 0.f, 1.f, 0.5625f);
    } else {
        outer.validBox.reset(0.f, 0.f, 0.5625f, 1.f);
    }
    {
        std::lock_guard<std::mutex> lock(runMutex);
        while (inners.empty()) inners.push_back(produce_inner());
        pre_work(outer, *inners[0]);
        work(outer, *inners[0]);
        post_work(outer, *inners[0]);
        lastRunMs = global_elapsed_ms();
    }
    return project_detections(outer.detections, outer.validBox);
}

void NetworkFFD::pre_work(OuterTypeFFD& outer, InnerTypeFFD& inner) {
    if (!inputPrepared || outer.horizontal != lastHorizontal) {
        auto* input = dynamic_cast<ImageYuv420sp*>(inner.pInputImage.get());
        CHECK(input != nullptr) << "FFD network input of " << pNetworkWrapper->name()
                                << " is not an NV12 image";
        input->fillValue(kFillR, kFillG, kFillB);
        inputPrepared = true;
        lastHorizontal = outer.horizontal;
        LOG(WARNING) << "reset data {123,117,104} due to init or hor/ver switching.";
    }
    const std::pair<int, int> dim = getImageDim();
    const int H = dim.first;
    const int W = dim.second;
    const int req_width = W;
    // For example, W = 512 gives 288. A horizontal frame must then be exactly 512 by 288, and a
    // vertical frame 288 by 512.
    const int req_height = (9 * W) / 16;
    const int stride = outer.pImage->stride();

    int fw = 0;
    int fh = 0;
    if (outer.horizontal) {
        CHECK(outer.pImage->width() == req_width);
        CHECK(outer.pImage->height() == req_height);
        fw = req_width;
        fh = req_height;
    } else {
        CHECK(outer.pImage->width() == req_height);
        CHECK(outer.pImage->height() == req_width);
        fw = req_height;
        fh = req_width;
    }

    // The 2-D copy takes 16-bit pitches: a wider stride would be cut short.
    CHECK(stride <= std::numeric_limits<uint16_t>::max())
        << "frame stride " << stride << " exceeds the 16-bit pitch of the region copy (at most "
        << std::numeric_limits<uint16_t>::max() << ")";

    const uint64_t src = outer.pImage->physicalAddress();
    const uint64_t dst = inner.pInputImage->physicalAddress();
    // Copies the whole fw by fh frame, with its luma and chroma planes, to (0, 0) of the input,
    // whose pitch is W and height H; the rest of the input is left as it was.
    misys_2d_yuv420sp_roi_copy(
        src, src + offset_of(stride, fh), static_cast<uint16_t>(stride),
        static_cast<uint16_t>(stride), static_cast<uint16_t>(fw), static_cast<uint16_t>(fh), 0, 0,
        static_cast<uint16_t>(fw), static_cast<uint16_t>(fh), dst, dst + offset_of(H, W),
        static_cast<uint16_t>(W), static_cast<uint16_t>(W), static_cast<uint16_t>(W),
        static_cast<uint16_t>(H), 0, 0, static_cast<uint16_t>(fw), static_cast<uint16_t>(fh));
}

void NetworkFFD::work(OuterTypeFFD& /*outer*/, InnerTypeFFD& inner) {
    // Splits the single resource map into the network's input and output sets.
    const ResourceMap inputs = pick(*inner.pResources, inputResources);
    const ResourceMap outputs = pick(*inner.pResources, outputResources);
    pNetworkWrapper->forward(inputs, outputs);
}

void NetworkFFD::post_work(OuterTypeFFD& outer, InnerTypeFFD& inner) {
    outer.detections = parse(*inner.pResources, outer.validBox);
}

DetectionResults NetworkFFD::parse(const ResourceMap& resources, const BoundBox<float>& box) {
    return ffd_handler(resources, box);
}

std::pair<int, int> NetworkFFD::getImageDim() const {
    // Runs on every frame through pre_work, as well as once in the constructor.
    const std::shared_ptr<TALVO_MODEL_BLOB_INFO_S> blob =
        singleton_NetworkDetail()->blob_get(1, true, pNetworkWrapper->name());
    CHECK(blob) << "network details hold no input blob of " << pNetworkWrapper->name();
    return input_blob_dim(*blob, pNetworkWrapper->name());
}
