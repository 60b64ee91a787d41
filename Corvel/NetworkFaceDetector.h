// The face detector's runner: hands the caller's frame to the network in
// place (the frame must be exactly the network input size, width equal to
// stride) and decodes the output into boxes normalised to the frame.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "BoundBox.h"
#include "ImageBase.h"
#include "NetworkRunner.h"
#include "NetworkStore.h"
#include "ResourceBase.h"

// One call of NetworkFaceDetector::run_once.
struct OuterTypeFaceDetector {
    std::shared_ptr<ImageBase> pImage;  // the caller's frame
    BoundBox<float> validBox;           // always the whole input here
    DetectionResults detections;        // post_work's result
};

// The runner's working set, made once and reused by every run.
struct InnerTypeFaceDetector {
    std::shared_ptr<ImageBase> pInputImage;  // the network's own input (resource 1), unused
    std::shared_ptr<ResourceMap> pResources;
};

class NetworkFaceDetector : public NetworkRunnerBase<OuterTypeFaceDetector, InnerTypeFaceDetector> {
  public:
    NetworkFaceDetector(const std::shared_ptr<NetworkWrapperBase>& wrapper,
                        const std::shared_ptr<FrameResourceStore>& store);
    ~NetworkFaceDetector() override;

    // Runs the network on one frame of exactly the network input size (width
    // equal to stride). Boxes come back normalised to the frame.
    DetectionResults run_once(const std::shared_ptr<ImageBase>& image);
    // {height, width} of the network input.
    std::pair<int, int> getImageDim() const;
    DetectionResults parse(const ResourceMap& resources, const BoundBox<float>& box);

    std::shared_ptr<InnerTypeFaceDetector> produce_inner() override;
    void pre_work(OuterTypeFaceDetector& outer, InnerTypeFaceDetector& inner) override;
    void work(OuterTypeFaceDetector& outer, InnerTypeFaceDetector& inner) override;
    void post_work(OuterTypeFaceDetector& outer, InnerTypeFaceDetector& inner) override;

    uint64_t inputResources = 0;
    uint64_t outputResources = 0;
    std::shared_ptr<NetworkWrapperBase> pNetworkWrapper;
    std::shared_ptr<FrameResourceStore> pResourceStore;
    std::mutex runMutex;
};
