// Library-internal helpers of the C interface.
#pragma once

#include <memory>

#include "ImageBase.h"
#include "sivento.h"

// Checks a frame record and wraps the caller's frame in place as an image
// (no pixel is copied). A record that breaks a rule ends the process.
std::shared_ptr<ImageBase> wrap_input_image(const ImageInput& input);
