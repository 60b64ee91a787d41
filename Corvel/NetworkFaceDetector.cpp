/*
 * Runs the face-detector network on a caller frame without copying it. work checks that the frame
 * matches the network's single NV12 input in height, width and stride, points a private copy of
 * that input's blob description at the frame's buffer, and forwards it into the working set's
 * output resources; post_work then decodes those same resources through fd_handler. run_once holds
 * runMutex across both steps so that one run's outputs are decoded before another run can
 * overwrite them.
 */
#include "NetworkFaceDetector.h"

#include <glog/logging.h>

#include <string>
#include <vector>

#include "Factories.h"
#include "NetworkFFD.h"
#include "ParameterDetector.h"

NetworkFaceDetector::NetworkFaceDetector(const std::shared_ptr<NetworkWrapperBase>& wrapper,
                                         const std::shared_ptr<FrameResourceStore>& store) {
    networkType = 0;
    // The static local means the resource query for network 0 runs once per process, and every
    // later instance reuses its answer.
    static const std::pair<uint64_t, uint64_t> resources =
        query_NetworkResourceUnionNetworkForward(0);
    inputResources = resources.first;
    outputResources = resources.second;
    pNetworkWrapper = wrapper;
    pResourceStore = store;
    LOG(WARNING) << "NetworkFaceDetector ctor:"
                 << "\ninput = "
                 << enum_set_text("RESOURCE", inputResources, pNetworkWrapper->name())
                 << "\noutput = "
                 << enum_set_text("RESOURCE", outputResources, pNetworkWrapper->name());
}

NetworkFaceDetector::~NetworkFaceDetector() {
    pResourceStore.reset();
    pNetworkWrapper.reset();
}

std::shared_ptr<InnerTypeFaceDetector> NetworkFaceDetector::produce_inner() {
    auto inner = std::make_shared<InnerTypeFaceDetector>();
    inner->pResources = pResourceStore->produceResources(inputResources | outputResources, 1, 2);
    // Entry 1 of the working set is taken as an image resource, and its image is kept as the
    // network's own input.
    std::shared_ptr<ResourceBase>& res = (*inner->pResources)[1];
    inner->pInputImage = convert<ResourceImage>(res, SIVENTO_CALLER_TAG())->image;
    return inner;
}

DetectionResults NetworkFaceDetector::run_once(const std::shared_ptr<ImageBase>& image) {
    OuterTypeFaceDetector outer;
    outer.pImage = image;
    // The frame is the whole network input, so the valid box spans the full unit square.
    outer.validBox.reset(0.f, 0.f, 1.f, 1.f);
    {
        std::lock_guard<std::mutex> lock(runMutex);
        while (inners.empty()) inners.push_back(produce_inner());
        // work and post_work must run on the same working set under the same lock, because
        // post_work reads the outputs that work's forward wrote into it.
        work(outer, *inners[0]);
        post_work(outer, *inners[0]);
        lastRunMs = global_elapsed_ms();
    }
    // The projection works on this call's own copy of the detections, so it runs after the lock is
    // released.
    return project_detections(outer.detections, outer.validBox);
}

void NetworkFaceDetector::pre_work(OuterTypeFaceDetector& /*outer*/,
                                   InnerTypeFaceDetector& /*inner*/) {}

void NetworkFaceDetector::work(OuterTypeFaceDetector& outer, InnerTypeFaceDetector& inner) {
    // A private copy: the wrapper's own descriptions are never changed.
    std::vector<TALVO_MODEL_BLOB_INFO_S> inputInfo = pNetworkWrapper->blobInfos().first;
    CHECK(inputInfo.size() == 1) << "FD must have input size of 1, but found " << inputInfo.size();
    CHECK(inputInfo[0].enBlobType == MI_IPU_FORMAT_NV12)
        << "FD input type invalid: " << static_cast<int32_t>(inputInfo[0].enBlobType);
    // The required {height, width} come from the wrapper's blob description, read as NHWC.
    const std::pair<int, int> dim = input_blob_dim(inputInfo[0], pNetworkWrapper->name());
    const int height_req = dim.first;
    const int width_req = dim.second;
    CHECK(outer.pImage->height() == height_req)
        << "input image height not matched: required " << height_req << " but get "
        << outer.pImage->height();
    CHECK(outer.pImage->width() == width_req) << "input image width not matched: required "
                                              << width_req << " but get " << outer.pImage->width();
    CHECK(outer.pImage->width() == outer.pImage->stride())
        << "input image width/stride not matched: width=" << outer.pImage->width()
        << " but stride=" << outer.pImage->stride();

    // The frame is one packed NV12 buffer of the input size: hand it to the
    // network in place of the network's own input buffer.
    inputInfo[0].bufPhyAddr = outer.pImage->physicalAddress();
    inputInfo[0].bufVirAddr = reinterpret_cast<uintptr_t>(outer.pImage->virtualAddress());
    auto info = std::make_shared<TALVO_MODEL_BLOB_INFO_S>(inputInfo[0]);
    const std::string name = enum_name("RESOURCE", 1);
    auto frameBlob = std::make_shared<BlobSSCImage>(info, 1, name);

    ResourceMap inputs;
    inputs[1] = frameBlob;
    // Only the output resources of the working set are handed over; forward writes into them and
    // post_work reads them back.
    const ResourceMap outputs = pick(*inner.pResources, outputResources);
    pNetworkWrapper->forward(inputs, outputs);
}

void NetworkFaceDetector::post_work(OuterTypeFaceDetector& outer, InnerTypeFaceDetector& inner) {
    outer.detections = parse(*inner.pResources, outer.validBox);
}

DetectionResults NetworkFaceDetector::parse(const ResourceMap& resources,
                                            const BoundBox<float>& box) {
    return fd_handler(resources, box);
}

// The size is read from the network details (blob 1) rather than from the wrapper, and a missing
// blob ends the process.
std::pair<int, int> NetworkFaceDetector::getImageDim() const {
    const std::shared_ptr<TALVO_MODEL_BLOB_INFO_S> blob =
        singleton_NetworkDetail()->blob_get(1, true, pNetworkWrapper->name());
    CHECK(blob) << "network details hold no input blob of " << pNetworkWrapper->name();
    return input_blob_dim(*blob, pNetworkWrapper->name());
}
