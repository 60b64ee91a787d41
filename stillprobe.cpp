// stillprobe: runs the FFD detector once over one image file and logs how
// many faces it found. Usage:
//   stillprobe cfg_root_dir image_path [w h]
// A raw NV12 ".yuv" file needs its width and height and is also saved as a
// JPEG picture next to it.
#include <glog/logging.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ImageBase.h"
#include "filebuffer.h"
#include "helper.h"
#include "sivento.h"

namespace {

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The JPEG written for a raw input: the file name up to its first ".", with
// ".jpg", in the input's own directory (dots in directory names do not count).
std::string jpegNameFor(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto pieces = helper::split(name, ".", true);
    return dir + (pieces.empty() ? std::string() : pieces[0]) + ".jpg";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        LOG(ERROR) << "2 args must be provided, i.e., cfg_root_dir && image_path";
        exit(0);
    }
    const char* cfg_root_dir = argv[1];
    const std::string image_path = argv[2];

    LOG(WARNING) << "talvo_sivento_lib_init from cfg file: " << cfg_root_dir;
    talvo_sivento_lib_init(cfg_root_dir);

    LOG(WARNING) << "load image from: " << image_path;
    std::shared_ptr<ImageYuv420sp> pImageSrc = produce_mmz_ImageYuv420sp(1920, 1080, MmzBlob());
    if (endsWith(image_path, ".yuv")) {
        auto pFileContent = filebuffer::read(image_path);
        if (argc < 5) {
            LOG(ERROR) << "Must define image width and height for yuv format.";
            exit(0);
        }
        const long lw = strtol(argv[3], nullptr, 10);
        const long lh = strtol(argv[4], nullptr, 10);
        // The raw copy needs a w x h NV12 image whose w * h * 3 bytes count
        // fits in an int (w * h, below 2^62 here, is compared in place of
        // w * h * 3, which need not fit in 64 bits).
        if (lw <= 0 || lh <= 0 || (lw & 1) || (lh & 1) || lw > INT_MAX || lh > INT_MAX ||
            static_cast<int64_t>(lw) * lh > INT_MAX / 3) {
            LOG(ERROR) << "yuv width and height must be positive even numbers with w * h * 3 "
                          "below 2^31, got "
                       << argv[3] << " x " << argv[4];
            exit(0);
        }
        const int w = static_cast<int>(lw);
        const int h = static_cast<int>(lh);
        pImageSrc = produce_mmz_ImageYuv420sp(w, h, MmzBlob());
        // w * h * 3 / 2 is positive here, so the mixed comparison is exact.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
        CHECK(pFileContent->size() >= w * h * 3 / 2);
#pragma GCC diagnostic pop
        std::memcpy(pImageSrc->virtualAddress(), pFileContent->data(),
                    static_cast<size_t>(w * h * 3 / 2));
        pImageSrc->flushCache();
        const std::string jpegName = jpegNameFor(image_path);
        LOG(WARNING) << "Save to Jpeg: " << jpegName;
        pImageSrc->saveJpeg(jpegName);
        pFileContent.reset();
    } else {
        pImageSrc->loadFile(image_path, 0);
    }

    int height = 0;
    int width = 0;
    talvo_sivento_ffd_input_image_dim_required(&height, &width);

    std::shared_ptr<ImageYuv420sp> pImage = pImageSrc;
    if (pImageSrc->width() != width || pImageSrc->height() != height) {
        LOG(WARNING) << "resize to " << height << "/" << width;
        pImage = produce_mmz_ImageYuv420sp(width, height, MmzBlob());
        pImage->resizeFrom(pImageSrc, 0, 0);
    }

    ImageInput input;
    const int64_t planeBytes = static_cast<int64_t>(pImage->height()) * pImage->stride();
    input.pvirAddr[0] = pImage->virtualAddress();
    input.pvirAddr[1] = pImage->virtualAddress() + planeBytes;
    input.phyAddr[0] = pImage->physicalAddress();
    input.phyAddr[1] = pImage->physicalAddress() + static_cast<uint64_t>(planeBytes);
    input.stride[0] = pImage->stride();
    input.stride[1] = pImage->stride();
    input.height = static_cast<uint16_t>(pImage->height());
    input.width = static_cast<uint16_t>(pImage->width());

    FaceRois faceRois;
    talvo_sivento_ffd_invoke(input, &faceRois);
    LOG(WARNING) << "Detect " << faceRois.number_faces << " faces.";

    pImage.reset();
    pImageSrc.reset();
    return 0;
}
