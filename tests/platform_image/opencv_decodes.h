// A picture decoded by OpenCV and by the library's decoder, for the tests
// that compare the two pixel for pixel.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "decode_detail.h"

// What OpenCV decodes `bytes` to (BGR, turned as its EXIF orientation asks),
// and what the library's decoder does, with the alpha it adds taken off
// again; both empty when refused.
struct Decodes {
    cv::Mat opencv, ours;
};

inline Decodes decodeBoth(const std::vector<uint8_t>& bytes) {
    Decodes d;
    d.opencv = cv::imdecode(bytes, cv::IMREAD_COLOR);
    std::string why, warning;
    const cv::Mat bgra = talvo_image_detail::decodeBgra(bytes.data(), bytes.size(), &why, &warning);
    if (!bgra.empty()) cv::cvtColor(bgra, d.ours, cv::COLOR_BGRA2BGR);
    return d;
}

inline void expectSamePixels(const Decodes& d) {
    ASSERT_FALSE(d.opencv.empty());
    ASSERT_FALSE(d.ours.empty());
    ASSERT_EQ(d.ours.size(), d.opencv.size());
    EXPECT_EQ(cv::norm(d.ours, d.opencv, cv::NORM_INF), 0);
}
