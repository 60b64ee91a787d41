// A test picture and how close an image comes to it, for the image tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>

#include "ImageBase.h"

// A BGR test picture with distinct regions (so a scaled or shifted copy shows).
inline cv::Mat testPicture(int w, int h) {
    cv::Mat pic(h, w, CV_8UC3);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x)
            pic.at<cv::Vec3b>(r, x) =
                cv::Vec3b(static_cast<uint8_t>(255 * x / w), static_cast<uint8_t>(255 * r / h),
                          (x / 8 + r / 8) % 2 ? 220 : 30);
    return pic;
}

// Mean absolute luma difference between an image and a BGR picture of its size.
inline double lumaError(const ImageYuv420sp& img, const cv::Mat& bgr) {
    double sum = 0;
    for (int r = 0; r < img.height(); ++r)
        for (int x = 0; x < img.width(); ++x) {
            const cv::Vec3b p = bgr.at<cv::Vec3b>(r, x);
            const double y = 16 + (65.481 * p[2] + 128.553 * p[1] + 24.966 * p[0]) / 255;
            sum += std::abs(img.virtualAddress()[r * img.stride() + x] - y);
        }
    return sum / (img.width() * img.height());
}
