// Decodes detector output tensors into labelled, scored boxes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "BoundBox.h"
#include "ParamCfg.h"
#include "ResourceBase.h"

class DetectorHandler {
  public:
    // `params`: the detector's parameter file; `featureNames`: feature name ->
    // level; `featureTensors`: level -> (score tensor id, box tensor id).
    DetectorHandler(
        std::shared_ptr<const ParamCfg> params,
        const std::unordered_map<std::string, uint64_t>& featureNames,
        const std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>>& featureTensors);
    ~DetectorHandler();
    // Boxes normalised to the network input, faces under label 2. Safe to call
    // from several threads at once.
    DetectionResults convert(const ResourceMap& resources, const BoundBox<float>& validBox) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};
