// Test frames: NV12 images in the emulated contiguous memory, built from the
// sample photo or from plain colours, and the records that describe them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "BoundBox.h"
#include "ImageBase.h"
#include "sivento.h"

namespace detection_test {

inline std::string config_root() { return std::string(SIVENTO_SOURCE_DIR) + "/config"; }
inline std::string photo_path() {
    return std::string(SIVENTO_SOURCE_DIR) + "/.cache/photos/astronaut.png";
}

// The face of the sample photo, measured by hand on the 512 x 512 picture:
// from the hairline above the eyebrows to the chin, cheek to cheek.
inline cv::Rect2f photo_face_px() { return cv::Rect2f(183.f, 82.f, 87.f, 104.f); }

// An NV12 frame of w x h pixels (rows of `stride` bytes) in contiguous memory.
struct Nv12Frame {
    std::shared_ptr<ImageYuv420sp> image;
    int width = 0;
    int height = 0;
    int stride = 0;

    unsigned char* luma() const { return image->virtualAddress(); }
    unsigned char* chroma() const { return luma() + static_cast<size_t>(height) * stride; }

    ImageInput record() const {
        ImageInput in;
        std::memset(&in, 0, sizeof(in));
        in.pvirAddr[0] = luma();
        in.pvirAddr[1] = chroma();
        in.phyAddr[0] = image->physicalAddress();
        in.phyAddr[1] = in.phyAddr[0] + static_cast<uint64_t>(height) * stride;
        in.stride[0] = stride;
        in.stride[1] = stride;
        in.height = static_cast<uint16_t>(height);
        in.width = static_cast<uint16_t>(width);
        return in;
    }
};

// A frame holding `bgr` (even width and height); `stride` 0 means the width.
inline Nv12Frame make_frame(const cv::Mat& bgr, int stride = 0) {
    Nv12Frame f;
    f.width = bgr.cols;
    f.height = bgr.rows;
    f.stride = stride > 0 ? stride : bgr.cols;
    // The image is allocated with its stride as width; the record then
    // describes only the first `width` pixels of each row.
    f.image = produce_mmz_ImageYuv420sp(f.stride, f.height, MmzBlob());
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const int w = f.width;
    const int h = f.height;
    for (int r = 0; r < h; ++r) std::memcpy(f.luma() + r * f.stride, i420.ptr<uint8_t>(r), w);
    const uint8_t* u = i420.ptr<uint8_t>(h);
    const uint8_t* v = u + (w / 2) * (h / 2);
    for (int r = 0; r < h / 2; ++r) {
        uint8_t* row = f.chroma() + r * f.stride;
        for (int c = 0; c < w / 2; ++c) {
            row[2 * c] = u[r * (w / 2) + c];
            row[2 * c + 1] = v[r * (w / 2) + c];
        }
    }
    return f;
}

// A frame of one grey level (luma `level`, neutral chroma); `stride` 0 means
// the width. An odd height or stride gets a block one row or byte larger, so
// that a chroma plane of (h + 1) / 2 rows lies in the block.
inline Nv12Frame make_uniform_frame(int w, int h, uint8_t level, int stride = 0) {
    Nv12Frame f;
    f.width = w;
    f.height = h;
    f.stride = stride > 0 ? stride : w;
    f.image = produce_mmz_ImageYuv420sp(f.stride + (f.stride & 1), h + (h & 1), MmzBlob());
    std::memset(f.luma(), level, static_cast<size_t>(f.stride) * h);
    std::memset(f.chroma(), 128, static_cast<size_t>(f.stride) * ((h + 1) / 2));
    return f;
}

inline cv::Mat load_photo() {
    cv::Mat photo = cv::imread(photo_path(), cv::IMREAD_COLOR);
    EXPECT_FALSE(photo.empty()) << "sample photo missing: " << photo_path();
    return photo;
}

// `src` scaled into `dst` (a rect of a w x h black canvas); the photo's face
// box, given in `src` pixels, comes back normalised to the canvas.
struct Placed {
    cv::Mat canvas;
    BoundBox<float> face;
};

inline Placed place(const cv::Mat& src, const cv::Rect2f& faceInSrc, int w, int h,
                    const cv::Rect& dst) {
    Placed p;
    p.canvas = cv::Mat(h, w, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::Mat scaled;
    cv::resize(src, scaled, dst.size(), 0, 0, cv::INTER_AREA);
    scaled.copyTo(p.canvas(dst));
    const float sx = static_cast<float>(dst.width) / src.cols;
    const float sy = static_cast<float>(dst.height) / src.rows;
    p.face = BoundBox<float>((dst.x + faceInSrc.x * sx) / w, (dst.y + faceInSrc.y * sy) / h,
                             (dst.x + (faceInSrc.x + faceInSrc.width) * sx) / w,
                             (dst.y + (faceInSrc.y + faceInSrc.height) * sy) / h);
    return p;
}

inline BoundBox<float> roi_box(const FaceRois& r, int i) {
    return BoundBox<float>(r.rois[i][0], r.rois[i][1], r.rois[i][2], r.rois[i][3]);
}

// Regex-escapes a literal text for EXPECT_DEATH.
inline std::string re(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace detection_test
