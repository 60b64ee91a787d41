// stillprobe as a user runs it: a child process on the shipped configuration
// and the sample photo, judged by its exit status, its log and its files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../platform_image/crafted_pictures.h"
#include "../special_paths.h"
#include "ImageBase.h"

namespace {

const std::string kConfig = SIVENTO_SOURCE_DIR "/config";
const std::string kPhoto = SIVENTO_SOURCE_DIR "/.cache/photos/astronaut.png";

struct ProbeRun {
    bool exited = false;
    int status = -1;  // exit status, or the signal that ended the process
    std::string log;

    int count(const std::string& text) const {
        int n = 0;
        for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
        return n;
    }
    bool has(const std::string& text) const { return count(text) > 0; }
    // The count of a final "Detect N faces." line logged by stillprobe, else -1.
    int detected() const {
        const std::string line = lastLine();
        const size_t at = line.find(" stillprobe.cpp:");
        const size_t p = line.find("] Detect ");
        int n = -1;
        char tail[16] = {};
        if (at == std::string::npos || p == std::string::npos || p < at ||
            std::sscanf(line.c_str() + p, "] Detect %d %15s", &n, tail) != 2 ||
            std::string(tail) != "faces.") {
            return -1;
        }
        return n;
    }
    std::string lastLine() const {
        std::string s = log;
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s.substr(s.rfind('\n') + 1);
    }
};

class StillprobeTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = testing::TempDir() + "stillprobe_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir = buf.data();
        dir += "/";
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    ProbeRun run(const std::vector<std::string>& args) {
        const std::string out = dir + "log.txt";
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> argv{const_cast<char*>(STILLPROBE_PATH)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(STILLPROBE_PATH, argv.data());
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        ProbeRun r;
        r.exited = WIFEXITED(st);
        r.status = r.exited ? WEXITSTATUS(st) : WTERMSIG(st);
        std::ifstream f(out);
        std::stringstream ss;
        ss << f.rdbuf();
        r.log = ss.str();
        return r;
    }

    // The sample photo as raw NV12 of w x h (fitted, its aspect ratio kept).
    void writeRaw(const std::string& path, int w, int h, size_t extraBytes = 0) {
        auto img = produce_mmz_ImageYuv420sp(w, h, MmzBlob());
        ASSERT_TRUE(img->loadFile(kPhoto, 0));
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(img->virtualAddress()), w * h * 3 / 2);
        f << std::string(extraBytes, '\x7f');
    }

    static bool exists(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }

    std::string dir;
};

// The JPEG written for a raw input shows that input: its size, and its luma
// and chroma within what JPEG compression changes.
void expectJpegShowsRaw(const std::string& jpeg, const std::string& raw, int w, int h) {
    cv::Mat bgr = cv::imread(jpeg, cv::IMREAD_COLOR);
    ASSERT_EQ(bgr.cols, w);
    ASSERT_EQ(bgr.rows, h);
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    std::ifstream f(raw, std::ios::binary);
    std::vector<uint8_t> nv12(size_t(w) * h * 3 / 2);
    f.read(reinterpret_cast<char*>(nv12.data()), std::streamsize(nv12.size()));
    ASSERT_TRUE(f);
    const uint8_t* y = i420.ptr<uint8_t>(0);
    const uint8_t* u = y + size_t(w) * h;
    const uint8_t* v = u + size_t(w) * h / 4;
    double lumaError = 0, chromaError = 0;
    for (size_t i = 0; i < size_t(w) * h; ++i) lumaError += std::abs(y[i] - nv12[i]);
    for (size_t i = 0; i < size_t(w) * h / 4; ++i) {
        const uint8_t* uv = nv12.data() + size_t(w) * h + 2 * i;
        chromaError += std::abs(u[i] - uv[0]) + std::abs(v[i] - uv[1]);
    }
    EXPECT_LT(lumaError / (double(w) * h), 2.5);
    EXPECT_LT(chromaError / (double(w) * h / 2), 2.5);
}

void expectSuccessfulRun(const ProbeRun& r, int faces) {
    EXPECT_TRUE(r.exited) << r.log;
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(r.detected(), faces) << r.log;
}

TEST_F(StillprobeTest, ArgumentErrorsLogAndExitWithStatusZero) {
    const std::string missingRaw = dir + "missing.yuv";
    const struct {
        std::vector<std::string> args;
        std::string error;
        bool libraryStarted;
    } cases[] = {
        {{}, "2 args must be provided, i.e., cfg_root_dir && image_path", false},
        {{kConfig}, "2 args must be provided, i.e., cfg_root_dir && image_path", false},
        {{kConfig, missingRaw}, "Must define image width and height for yuv format.", true},
        {{kConfig, missingRaw, "64"}, "Must define image width and height for yuv format.", true},
        {{kConfig, missingRaw, "0", "64"}, "yuv width and height must be positive even", true},
        {{kConfig, missingRaw, "64", "-2"}, "yuv width and height must be positive even", true},
        {{kConfig, missingRaw, "abc", "64"}, "yuv width and height must be positive even", true},
        {{kConfig, missingRaw, "63", "64"}, "yuv width and height must be positive even", true},
        {{kConfig, missingRaw, "30000", "30000"},
         "yuv width and height must be positive even",
         true},
        {{kConfig, missingRaw, "4294967360", "64"},
         "yuv width and height must be positive even",
         true},
        {{kConfig, missingRaw, "2147483646", "2147483646"},
         "yuv width and height must be positive even",
         true},
    };
    for (const auto& c : cases) {
        ProbeRun r = run(c.args);
        const std::string what = c.args.empty() ? "no args" : c.args.back();
        EXPECT_TRUE(r.exited) << what << r.log;
        EXPECT_EQ(r.status, 0) << what;
        const std::string last = r.lastLine();
        EXPECT_TRUE(last[0] == 'E' && last.find(" stillprobe.cpp:") != std::string::npos &&
                    last.find("] " + c.error) != std::string::npos)
            << what << "\n"
            << r.log;
        EXPECT_EQ(r.has("talvo_sivento_lib_init from cfg file: " + kConfig), c.libraryStarted)
            << what;
        EXPECT_FALSE(r.has("Detect ")) << what;
        if (c.libraryStarted) {
            // The raw file is read (and found missing) before its size is
            // looked at.
            EXPECT_LT(r.log.find("cannot open file " + missingRaw), r.log.find(c.error)) << what;
        }
    }
}

TEST_F(StillprobeTest, PicturesAreLoadedResizedAndDetected) {
    cv::Mat photo = cv::imread(kPhoto, cv::IMREAD_COLOR);
    ASSERT_FALSE(photo.empty());
    const std::string jpeg = dir + "astronaut.jpg";
    ASSERT_TRUE(cv::imwrite(jpeg, photo));
    for (const std::string& path : {kPhoto, jpeg}) {
        ProbeRun r = run({kConfig, path});
        expectSuccessfulRun(r, 1);
        EXPECT_TRUE(r.has("load image from: " + path));
        EXPECT_EQ(r.count("resize to "), 1) << r.log;
        EXPECT_FALSE(r.has("Save to Jpeg")) << r.log;
    }
}

// The sample photo stored as a camera stores a photo it took turned or
// mirrored: the pixels turned the other way, and an EXIF segment whose
// orientation turns them back. Each is detected as the upright photo is.
TEST_F(StillprobeTest, JpegsAreDetectedTurnedAsTheirExifOrientationAsks) {
    const cv::Mat photo = cv::imread(kPhoto, cv::IMREAD_COLOR);
    ASSERT_FALSE(photo.empty());
    // The photo with the orientation's turn undone: mirrored left to right
    // (2), turned by 180 degrees (3), mirrored top to bottom (4), transposed
    // (5), turned a quarter anticlockwise (6, which turns it a quarter
    // clockwise), transposed and turned by 180 degrees (7), turned a quarter
    // clockwise (8).
    const auto stored = [&photo](int orientation) {
        cv::Mat s;
        switch (orientation) {
            case 2:
                cv::flip(photo, s, 1);
                break;
            case 3:
                cv::rotate(photo, s, cv::ROTATE_180);
                break;
            case 4:
                cv::flip(photo, s, 0);
                break;
            case 5:
                cv::transpose(photo, s);
                break;
            case 6:
                cv::rotate(photo, s, cv::ROTATE_90_COUNTERCLOCKWISE);
                break;
            case 7:
                cv::transpose(photo, s);
                cv::rotate(s, s, cv::ROTATE_180);
                break;
            default:
                cv::rotate(photo, s, cv::ROTATE_90_CLOCKWISE);
                break;
        }
        return s;
    };
    for (int orientation = 2; orientation <= 8; ++orientation) {
        std::vector<uint8_t> jpeg;
        ASSERT_TRUE(cv::imencode(".jpg", stored(orientation), jpeg));
        // An EXIF segment right after the start marker, where a camera
        // writes it: the orientation alone.
        jpeg = crafted::withSegments(
            jpeg,
            {crafted::exifSegment(crafted::exif("II", {{0x0112, 3, 1, uint32_t(orientation)}}))});
        const std::string path = dir + "turned" + std::to_string(orientation) + ".jpg";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        expectSuccessfulRun(run({kConfig, path}), 1);
    }
}

TEST_F(StillprobeTest, RawInputIsSavedAsJpegAndDetected) {
    const std::string raw = dir + "astro.left.yuv";
    writeRaw(raw, 512, 512, 1000);  // a longer file is fine
    ProbeRun r = run({kConfig, raw, "512", "512"});
    expectSuccessfulRun(r, 1);
    const std::string jpeg = dir + "astro.jpg";
    EXPECT_TRUE(r.has("Save to Jpeg: " + jpeg)) << r.log;
    expectJpegShowsRaw(jpeg, raw, 512, 512);

    // The detector's own size needs no resize.
    int h = 0, w = 0;
    ASSERT_TRUE(r.has("resize to ")) << r.log;
    ASSERT_EQ(std::sscanf(r.log.c_str() + r.log.find("resize to "), "resize to %d/%d", &h, &w), 2);
    // (In a directory with a dot in its name: the JPEG still lands beside
    // the input.)
    ASSERT_EQ(mkdir((dir + "run.d").c_str(), 0755), 0);
    const std::string exact = dir + "run.d/exact.yuv";
    writeRaw(exact, w, h);
    ProbeRun e = run({kConfig, exact, std::to_string(w), std::to_string(h)});
    expectSuccessfulRun(e, 1);
    EXPECT_FALSE(e.has("resize to ")) << e.log;
    expectJpegShowsRaw(dir + "run.d/exact.jpg", exact, w, h);
    EXPECT_FALSE(exists(dir + "run.jpg"));
}

TEST_F(StillprobeTest, UpperCaseYuvIsNoRawFile) {
    const std::string raw = dir + "astro.YUV";
    writeRaw(raw, 512, 512);
    ProbeRun r = run({kConfig, raw, "512", "512"});
    EXPECT_TRUE(r.exited && r.status == 0) << r.log;
    EXPECT_TRUE(r.has("loadFile: " + raw)) << r.log;
    EXPECT_FALSE(r.has("Save to Jpeg")) << r.log;
    EXPECT_FALSE(exists(dir + "astro.jpg"));
    EXPECT_GE(r.detected(), 0) << r.log;
}

TEST_F(StillprobeTest, ShortRawFileEndsTheProcessInTheSizeCheck) {
    const std::string raw = dir + "short.yuv";
    writeRaw(raw, 64, 64);
    truncate(raw.c_str(), 64 * 64 * 3 / 2 - 1);
    ProbeRun r = run({kConfig, raw, "64", "64"});
    EXPECT_FALSE(r.exited && r.status == 0);
    EXPECT_TRUE(r.has("Check failed: pFileContent->size() >= w * h * 3 / 2 \n")) << r.log;
    EXPECT_FALSE(r.has("Save to Jpeg"));
}

}  // namespace

// A picture path that is a folder, a named pipe, a socket or a device is named
// with what it is and read as a missing file would be: a picture gives no
// faces, a raw file ends in the size check. Nothing blocks, and nothing but
// that check's abort ends the process.
TEST_F(StillprobeTest, PathsThatAreNoFileAreNamedAndHandledLikeMissingFiles) {
    const std::string folder = dir.substr(0, dir.size() - 1);
    for (const std::string suffix : {".png", ".yuv"}) {
        for (const auto& p : testsupport::MakeSpecialPaths(folder, suffix)) {
            // The device's name has no suffix: it stands for the pictures.
            if (suffix == ".yuv" && p.path == "/dev/null") continue;
            ProbeRun r = run({kConfig, p.path, "64", "64"});
            EXPECT_TRUE(r.has("cannot open file " + p.path + ": " + p.kind)) << r.log;
            if (suffix == ".png") {
                expectSuccessfulRun(r, 0);
            } else {
                EXPECT_FALSE(r.exited) << r.log;
                EXPECT_EQ(r.status, SIGABRT) << r.log;
                EXPECT_TRUE(r.has("Check failed: pFileContent->size() >= w * h * 3 / 2 \n"))
                    << r.log;
            }
        }
    }
}
