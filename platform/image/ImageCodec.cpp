// Picture files and compressed pictures to and from NV12 images.
#include <glog/logging.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ImageBase.h"
#include "filebuffer.h"

namespace {

// Pictures larger than this are refused before anything is allocated for them.
constexpr int64_t kMaxPixels = int64_t(8192) * 8192;
// The widest picture written into an image: libyuv takes the stride of its
// BGRA rows (4 bytes a pixel) as an int.
constexpr int kMaxWriteWidth = INT_MAX / 4;

bool isJpeg(const uint8_t* p, size_t n) { return n >= 3 && p[0] == 0xFF && p[1] == 0xD8; }

bool isPng(const uint8_t* p, size_t n) {
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    return n >= 24 && std::equal(sig, sig + 8, p);
}

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

bool sizeAcceptable(int64_t w, int64_t h, std::string* why) {
    if (w <= 0 || h <= 0 || w * h > kMaxPixels) {
        *why = "picture size " + std::to_string(w) + "x" + std::to_string(h) + " not supported";
        return false;
    }
    return true;
}

// Decodes a JPEG or PNG into a BGRA picture; an empty Mat and a reason when
// the bytes do not decode.
cv::Mat decodeBgra(const uint8_t* p, size_t n, std::string* why) {
    if (isJpeg(p, n)) {
        tjhandle tj = tjInitDecompress();
        if (tj == nullptr) {
            *why = "cannot start the JPEG decoder";
            return cv::Mat();
        }
        int w = 0, h = 0, subsamp = 0, colorspace = 0;
        cv::Mat out;
        if (tjDecompressHeader3(tj, p, static_cast<unsigned long>(n), &w, &h, &subsamp,
                                &colorspace) != 0) {
            *why = std::string("bad JPEG header: ") + tjGetErrorStr2(tj);
        } else if (sizeAcceptable(w, h, why)) {
            out.create(h, w, CV_8UC4);
            // Warnings (e.g. a few stray bytes) still give a whole picture.
            if (tjDecompress2(tj, p, static_cast<unsigned long>(n), out.data, w,
                              static_cast<int>(out.step), h, TJPF_BGRA, 0) != 0 &&
                tjGetErrorCode(tj) != TJERR_WARNING) {
                *why = std::string("JPEG does not decode: ") + tjGetErrorStr2(tj);
                out.release();
            }
        }
        tjDestroy(tj);
        return out;
    }
    if (isPng(p, n)) {
        if (!sizeAcceptable(be32(p + 16), be32(p + 20), why)) return cv::Mat();
        cv::Mat bgr;
        try {
            bgr = cv::imdecode(cv::Mat(1, static_cast<int>(n), CV_8U, const_cast<uint8_t*>(p)),
                               cv::IMREAD_COLOR);
        } catch (const cv::Exception& e) {
            bgr.release();
        }
        if (bgr.empty()) {
            *why = "PNG does not decode";
            return cv::Mat();
        }
        cv::Mat out;
        cv::cvtColor(bgr, out, cv::COLOR_BGR2BGRA);
        return out;
    }
    *why = "not a JPEG or PNG picture";
    return cv::Mat();
}

// Scales a BGRA picture to w x h.
cv::Mat scaled(const cv::Mat& pic, int w, int h) {
    if (pic.cols == w && pic.rows == h) return pic;
    cv::Mat out;
    const bool shrink = w < pic.cols && h < pic.rows;
    cv::resize(pic, out, cv::Size(w, h), 0, 0, shrink ? cv::INTER_AREA : cv::INTER_LINEAR);
    return out;
}

// Writes a BGRA picture (even size) into an image at the even offset (x, y).
void writeNv12(ImageYuv420sp& img, const cv::Mat& pic, int x, int y) {
    const int s = img.stride();
    unsigned char* luma = img.virtualAddress();
    unsigned char* chroma = luma + static_cast<size_t>(img.height()) * s;
    libyuv::ARGBToNV12(pic.data, static_cast<int>(pic.step), luma + static_cast<size_t>(y) * s + x,
                       s, chroma + static_cast<size_t>(y / 2) * s + x, s, pic.cols, pic.rows);
}

}  // namespace

bool ImageYuv420sp::decodeFrom(const std::vector<uint8_t>& bytes, int reserved) {
    CHECK(reserved == 0) << "decodeFrom: the reserved argument must be 0";
    std::string why;
    cv::Mat pic = decodeBgra(bytes.data(), bytes.size(), &why);
    if (pic.empty()) {
        LOG(ERROR) << "decodeFrom: " << why << " (" << bytes.size() << " bytes)";
        return false;
    }
    // NV12 chroma covers pixel pairs: an odd last row or column is left as it was.
    const int w = width() & ~1, h = height() & ~1;
    if (w <= 0 || h <= 0) {
        LOG(ERROR) << "decodeFrom: the image is empty";
        return false;
    }
    if (w > kMaxWriteWidth) {
        LOG(ERROR) << "decodeFrom: the image is too wide to decode into (" << w << " pixels)";
        return false;
    }
    writeNv12(*this, scaled(pic, w, h), 0, 0);
    return true;
}

bool ImageYuv420sp::loadFile(const std::string& path, int reserved) {
    CHECK(reserved == 0) << "loadFile: the reserved argument must be 0";
    auto content = filebuffer::read(path);
    if (content->empty()) {
        LOG(ERROR) << "loadFile: cannot read a picture from " << path;
        return false;
    }
    std::string why;
    cv::Mat pic = decodeBgra(content->data(), content->size(), &why);
    if (pic.empty()) {
        LOG(ERROR) << "loadFile: " << path << ": " << why;
        return false;
    }
    const int W = width() & ~1, H = height() & ~1;
    if (W <= 0 || H <= 0) {
        LOG(ERROR) << "loadFile: the image is empty";
        return false;
    }
    // Fit the picture with its aspect ratio kept, centred, the rest black.
    const double scale = std::min(double(W) / pic.cols, double(H) / pic.rows);
    const int w = std::clamp(static_cast<int>(std::lround(pic.cols * scale)) & ~1, 2, W);
    const int h = std::clamp(static_cast<int>(std::lround(pic.rows * scale)) & ~1, 2, H);
    const int x = ((W - w) / 2) & ~1, y = ((H - h) / 2) & ~1;
    if (w > kMaxWriteWidth) {
        LOG(ERROR) << "loadFile: the picture is too wide to load (" << w << " pixels)";
        return false;
    }
    fillValue(0, 0, 0);
    writeNv12(*this, scaled(pic, w, h), x, y);
    return true;
}

bool ImageYuv420sp::saveJpeg(const std::string& path) const {
    // NV12 chroma covers pixel pairs: an odd last row or column is not written.
    const int w = width() & ~1, h = height() & ~1, s = stride();
    if (w <= 0 || h <= 0) {
        LOG(ERROR) << "saveJpeg: the image is empty, nothing written to " << path;
        return false;
    }
    cv::Mat bgr(h, w, CV_8UC3);
    const unsigned char* luma = virtualAddress();
    libyuv::NV12ToRGB24(luma, s, luma + static_cast<size_t>(height()) * s, s, bgr.data,
                        static_cast<int>(bgr.step), w, h);
    tjhandle tj = tjInitCompress();
    if (tj == nullptr) {
        LOG(ERROR) << "saveJpeg: cannot start the JPEG encoder";
        return false;
    }
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    bool ok = tjCompress2(tj, bgr.data, w, static_cast<int>(bgr.step), h, TJPF_BGR, &jpeg,
                          &jpegSize, TJSAMP_420, 90, 0) == 0;
    if (!ok) {
        LOG(ERROR) << "saveJpeg: encoding failed: " << tjGetErrorStr2(tj);
    } else {
        // A file already at `path` stays as it was unless the whole JPEG is
        // written.
        std::string why;
        if (!filebuffer::replace_file(path, jpeg, jpegSize, &why)) {
            LOG(ERROR) << "saveJpeg: cannot write " << path << ": " << why;
            ok = false;
        }
    }
    tjFree(jpeg);
    tjDestroy(tj);
    return ok;
}
