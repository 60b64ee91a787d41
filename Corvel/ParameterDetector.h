// Detector handlers: the decoders of the two detector networks' output
// tensors, each configured from its detector's parameter file on first use.
#pragma once

#include <memory>

#include "BoundBox.h"
#include "DetectorHandler.h"
#include "ResourceBase.h"

// Decodes one FFD forward pass (the output tensors in `resources`) into boxes
// normalised to the network input, faces under label 2. The handler is built
// on the first call from "paramFFD/..." of the main configuration.
DetectionResults ffd_handler(const ResourceMap& resources, const BoundBox<float>& validBox);
// The same for the face detector, configured from
// "paramFaceDetectorHorizontal/...".
DetectionResults fd_handler(const ResourceMap& resources, const BoundBox<float>& validBox);

// Builders of the two handlers (read the configuration keys and the
// parameter file).
std::shared_ptr<DetectorHandler> create_ffd_handler();
std::shared_ptr<DetectorHandler> create_fd_handler();
