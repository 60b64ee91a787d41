#include "ParameterDetector.h"

#include <glog/logging.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "GlobalPathCfg.h"
#include "ParamCfg.h"
#include "helper.h"

namespace {

using FeatureNames = std::unordered_map<std::string, uint64_t>;
using FeatureTensors = std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>>;

// Feature name -> level; the same for both detectors.
FeatureNames detector_feature_names() {
    return {{"feat4", 0}, {"feat3", 1}, {"feat2", 2}, {"feat1", 3}};
}

// Level -> (first, second) output resource of the FFD network.
FeatureTensors ffd_feature_tensors() {
    return {{0, {0x100, 0x80}}, {1, {0x40, 0x20}}, {2, {0x10, 0x8}}, {3, {0x4, 0x2}}};
}

// Level -> (first, second) output resource of the face-detector network: the
// same ids as the FFD network's, in the opposite level order.
FeatureTensors fd_feature_tensors() {
    return {{0, {0x4, 0x2}}, {1, {0x10, 0x8}}, {2, {0x40, 0x20}}, {3, {0x100, 0x80}}};
}

}  // namespace

std::shared_ptr<DetectorHandler> create_ffd_handler() {
    LOG(WARNING) << "FFD ctor";
    const std::string relativePath =
        singleton_ParamCfg()->select_single("paramFFD/relativePath", true, std::string());
    const bool encrypt = singleton_ParamCfg()->select_single<bool>("paramFFD/encrypt", true, false);
    const int secret_id = singleton_ParamCfg()->select_single<int>("paramFFD/secret_id", true, 0);
    const std::string filename = GlobalPathCfg::get(0) + "/" + relativePath;
    CHECK(helper::path_exists(filename));
    LOG(WARNING) << "find ffd param: " << filename;

    auto database = std::make_shared<DatabaseJsonMem>();
    database->load(filename, encrypt, secret_id);
    const FeatureNames names = detector_feature_names();
    const FeatureTensors tensors = ffd_feature_tensors();
    return std::make_shared<DetectorHandler>(std::shared_ptr<const ParamCfg>(std::move(database)),
                                             names, tensors);
}

std::shared_ptr<DetectorHandler> create_fd_handler() {
    LOG(WARNING) << "Face Detector ctor";
    const std::string relativePath = singleton_ParamCfg()->select_single(
        "paramFaceDetectorHorizontal/relativePath", true, std::string());
    const bool encrypt = singleton_ParamCfg()->select_single<bool>(
        "paramFaceDetectorHorizontal/encrypt", true, false);
    const int secret_id =
        singleton_ParamCfg()->select_single<int>("paramFaceDetectorHorizontal/secret_id", true, 0);
    const std::string filename = GlobalPathCfg::get(0) + "/" + relativePath;
    CHECK(helper::path_exists(filename));
    LOG(WARNING) << "find param detector: " << filename;

    auto database = std::make_shared<DatabaseJsonMem>();
    database->load(filename, encrypt, secret_id);
    const FeatureNames names = detector_feature_names();
    const FeatureTensors tensors = fd_feature_tensors();
    return std::make_shared<DetectorHandler>(std::shared_ptr<const ParamCfg>(std::move(database)),
                                             names, tensors);
}

// The handlers are built once per process, on the first frame of their
// detector, and live until exit. DetectorHandler::convert may run on one
// handler from several threads at once (the face detector's frame runners do).
DetectionResults ffd_handler(const ResourceMap& resources, const BoundBox<float>& validBox) {
    static const std::shared_ptr<DetectorHandler> handler = create_ffd_handler();
    return handler->convert(resources, validBox);
}

DetectionResults fd_handler(const ResourceMap& resources, const BoundBox<float>& validBox) {
    static const std::shared_ptr<DetectorHandler> handler = create_fd_handler();
    return handler->convert(resources, validBox);
}
