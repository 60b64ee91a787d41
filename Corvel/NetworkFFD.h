// The FFD detector's runner: copies the caller's frame into the top-left
// corner of the network's square input (landscape or portrait), runs the
// network and decodes its output into boxes normalised to the frame.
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

// One call of NetworkFFD::run_once.
struct OuterTypeFFD {
    std::shared_ptr<ImageBase> pImage;  // the caller's frame
    bool horizontal = true;             // landscape (true) or portrait frame
    BoundBox<float> validBox;           // the frame's place in the network input
    DetectionResults detections;        // post_work's result, network-input coordinates
};

// The runner's working set, made once and reused by every run.
struct InnerTypeFFD {
    std::shared_ptr<ImageBase> pInputImage;  // the network input (resource 1)
    std::shared_ptr<ResourceMap> pResources;
};

class NetworkFFD : public NetworkRunnerBase<OuterTypeFFD, InnerTypeFFD> {
  public:
    // Refuses (ends the process) a network whose input is not square: the
    // frame sizes and the valid boxes rest on H == W.
    NetworkFFD(const std::shared_ptr<NetworkWrapperBase>& wrapper,
               const std::shared_ptr<FrameResourceStore>& store);
    ~NetworkFFD() override;

    // Runs the network on one frame: a landscape frame (horizontal) of W x 9W/16
    // or a portrait frame of 9W/16 x W, W the network input width. Boxes come
    // back normalised to the frame. A frame of another size ends the process.
    DetectionResults run_once(const std::shared_ptr<ImageBase>& image, bool horizontal);
    // {height, width} of the network input.
    std::pair<int, int> getImageDim() const;
    DetectionResults parse(const ResourceMap& resources, const BoundBox<float>& box);

    std::shared_ptr<InnerTypeFFD> produce_inner() override;
    void pre_work(OuterTypeFFD& outer, InnerTypeFFD& inner) override;
    void work(OuterTypeFFD& outer, InnerTypeFFD& inner) override;
    void post_work(OuterTypeFFD& outer, InnerTypeFFD& inner) override;

    uint64_t inputResources = 0;
    uint64_t outputResources = 0;
    std::shared_ptr<NetworkWrapperBase> pNetworkWrapper;
    std::shared_ptr<FrameResourceStore> pResourceStore;
    std::mutex runMutex;
};

// {height, width} of network input blob `info`, read as NHWC. A shape of
// fewer than three entries ends the process naming the network.
std::pair<int, int> input_blob_dim(const TALVO_MODEL_BLOB_INFO_S& info,
                                   const std::string& networkName);
