// Frames for the tracking tests on the sample photo: square crop windows of
// the photo scaled to the face detector's input, as NV12 in contiguous memory.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "BoundBox.h"
#include "ImageBase.h"
#include "sivento.h"

namespace tracking_test {

inline std::string photoPath() {
    return std::string(SIVENTO_SOURCE_DIR) + "/.cache/photos/astronaut.png";
}

// A square window of the photo, in photo pixels.
struct Window {
    float x, y, side;
};

// An NV12 frame of size x size pixels with stride equal to width.
class Nv12Frame {
  public:
    explicit Nv12Frame(int size)
        : size_(size), image_(produce_mmz_ImageYuv420sp(size, size, MmzBlob())) {}

    // Fills the frame with `window` of `photo` (BGR), scaled to the frame.
    void show(const cv::Mat& photo, const Window& window) {
        const cv::Matx23f toFrame(size_ / window.side, 0.f, -window.x * size_ / window.side, 0.f,
                                  size_ / window.side, -window.y * size_ / window.side);
        cv::Mat bgr;
        cv::warpAffine(photo, bgr, toFrame, cv::Size(size_, size_), cv::INTER_AREA,
                       cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));
        fill(bgr);
    }

    void fill(const cv::Mat& bgr) {
        cv::Mat i420;
        cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
        unsigned char* luma = image_->virtualAddress();
        std::memcpy(luma, i420.data, static_cast<size_t>(size_) * size_);
        const unsigned char* u = i420.data + size_ * size_;
        const unsigned char* v = u + (size_ / 2) * (size_ / 2);
        unsigned char* uv = luma + size_ * size_;
        for (int i = 0; i < (size_ / 2) * (size_ / 2); ++i) {
            uv[2 * i] = u[i];
            uv[2 * i + 1] = v[i];
        }
    }

    ImageInput record() const {
        ImageInput in;
        std::memset(&in, 0, sizeof(in));
        in.pvirAddr[0] = image_->virtualAddress();
        in.pvirAddr[1] = image_->virtualAddress() + size_ * size_;
        in.phyAddr[0] = image_->physicalAddress();
        in.phyAddr[1] = in.phyAddr[0] + static_cast<uint64_t>(size_) * size_;
        in.stride[0] = in.stride[1] = size_;
        in.height = in.width = static_cast<uint16_t>(size_);
        return in;
    }

  private:
    int size_;
    std::shared_ptr<ImageYuv420sp> image_;
};

// `box` (photo pixels) normalised to the frame that shows `window`.
inline BoundBox<float> inWindow(const BoundBox<float>& box, const Window& window) {
    return BoundBox<float>((box.x1 - window.x) / window.side, (box.y1 - window.y) / window.side,
                           (box.x2 - window.x) / window.side, (box.y2 - window.y) / window.side);
}

}  // namespace tracking_test
