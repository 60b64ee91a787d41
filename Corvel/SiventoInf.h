// Library-internal helpers of the C interface.
#pragma once

#include <memory>

#include "BoundBox.h"
#include "ImageBase.h"
#include "sivento.h"

// Checks a frame record and wraps the caller's frame in place as an image
// (no pixel is copied). A record that breaks a rule ends the process.
std::shared_ptr<ImageBase> wrap_input_image(const ImageInput& input);
// Writes the faces of a detector result (label 2, at most the first 30, in
// the result's order) into `out`; a result without label 2 gives 0 faces.
void copy_face_rois(DetectionResults& results, FaceRois* out);
