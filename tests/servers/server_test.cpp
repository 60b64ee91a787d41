// The frame servers end to end: the real programs run as child processes on
// the shipped configuration and are driven over loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "BoundBox.h"
#include "child_process.h"
#include "peer_frames.h"

namespace {

const std::string kConfigRoot = std::string(SIVENTO_SOURCE_DIR) + "/config";
const std::string kPhoto = std::string(SIVENTO_SOURCE_DIR) + "/.cache/photos/astronaut.png";
constexpr uint16_t kPort = 36729;

std::string programPath(const std::string& name) {
    return std::string(SIVENTO_BINARY_DIR) + "/" + name;
}

using framepeer::ChildProcess;

// The face in the sample photo, measured by hand on the 512 x 512 picture.
const BoundBox<float> kFace{0.35f, 0.13f, 0.53f, 0.38f};

std::vector<uint8_t> photoFrame(uint32_t type, int side = 0) {
    cv::Mat bgr = cv::imread(kPhoto, cv::IMREAD_COLOR);
    if (side) cv::resize(bgr, bgr, cv::Size(side, side), 0, 0, cv::INTER_AREA);
    int w = 0, h = 0;
    auto nv12 = framepeer::bgrToNv12(bgr, &w, &h);
    if (type == framepeer::kTypeNv12) return framepeer::buildFrame(type, w, h, nv12);
    return framepeer::buildFrame(type, w, h, framepeer::readFile(kPhoto));
}

std::vector<uint8_t> flatFrame(int side, uint8_t luma) {
    std::vector<uint8_t> pix(size_t(side) * side * 3 / 2, 128);
    std::fill(pix.begin(), pix.begin() + side * side, luma);
    return framepeer::buildFrame(framepeer::kTypeNv12, side, side, pix);
}

void expectOneFace(const framepeer::Reply& r) {
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.count, 1);
    const auto& x = r.records[0];
    EXPECT_EQ(x.code, 2);
    EXPECT_EQ(x.score, 1.0f);
    EXPECT_GE(iou(BoundBox<float>(x.x1, x.y1, x.x2, x.y2), kFace), 0.5f)
        << x.x1 << " " << x.y1 << " " << x.x2 << " " << x.y2;
}

TEST(FrameServerCommandLine, WithoutArgumentLogsAndExitsWithZero) {
    for (const char* name : {"framefeed_quick", "framefeed_face"}) {
        SCOPED_TRACE(name);
        ChildProcess p(programPath(name), {});
        int status = p.waitExit();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        std::string log = p.log();
        EXPECT_NE(log.find("cfg_root_dir must be provided."), std::string::npos) << log;
        EXPECT_EQ(log.find("talvo_sivento_lib_init"), std::string::npos) << log;
    }
}

class FrameServer : public testing::TestWithParam<const char*> {};

TEST_P(FrameServer, AnswersPhotosEmptyFramesAndRefusals) {
    ChildProcess server(programPath(GetParam()), {kConfigRoot, "ignored-argument"});
    ASSERT_TRUE(server.waitListening(kPort)) << server.log();
    std::string log = server.log();
    auto init = log.find("talvo_sivento_lib_init from cfg file: " + kConfigRoot);
    auto listening = log.find("TCP Server listening on 0.0.0.0:36729");
    ASSERT_NE(init, std::string::npos) << log;
    ASSERT_NE(listening, std::string::npos) << log;
    EXPECT_LT(init, listening);

    framepeer::Connection c("127.0.0.1", kPort);
    ASSERT_TRUE(c.connected());
    for (uint32_t type : {framepeer::kTypeNv12, framepeer::kTypeCompressed}) {
        SCOPED_TRACE(type);
        ASSERT_TRUE(c.sendAll(photoFrame(type)));
        expectOneFace(c.recvReply());
    }
    // No face: a reply of count 0 and nothing else.
    ASSERT_TRUE(c.sendAll(flatFrame(512, 100)));
    auto empty = c.recvReply();
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.count, 0);

    // A refused frame, then a good one on the same connection.
    auto bad = photoFrame(framepeer::kTypeNv12);
    framepeer::putU32(bad, 12, 520);  // stride != width
    ASSERT_TRUE(c.sendAll(bad));
    auto refused = c.recvReply();
    ASSERT_TRUE(refused.ok);
    EXPECT_EQ(refused.count, -1);
    ASSERT_TRUE(c.sendAll(photoFrame(framepeer::kTypeNv12)));
    expectOneFace(c.recvReply());
    EXPECT_NE(server.log().find("Check failed: width == stride width = 512 while stride = 520"),
              std::string::npos);

    // Only one server can hold the port.
    ChildProcess second(programPath("framefeed_quick"), {kConfigRoot});
    int status = second.waitExit();
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(second.log().find("listen on 0.0.0.0:36729 failed: Address already in use"),
              std::string::npos)
        << second.log();
    EXPECT_TRUE(server.running());
}

// The sample photo in the middle of a black 3840 x 2160 JPEG, and where its
// face lies in that picture.
std::vector<uint8_t> fourKPhotoFrame(BoundBox<float>* face) {
    cv::Mat photo = cv::imread(kPhoto, cv::IMREAD_COLOR);
    cv::Mat canvas(2160, 3840, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::resize(photo, canvas(cv::Rect(840, 0, 2160, 2160)), cv::Size(2160, 2160));
    std::vector<uint8_t> jpeg;
    cv::imencode(".jpg", canvas, jpeg);
    const float x0 = 840.f / 3840.f, scale = 2160.f / 3840.f;
    *face = BoundBox<float>(x0 + kFace.x1 * scale, kFace.y1, x0 + kFace.x2 * scale, kFace.y2);
    return framepeer::buildFrame(framepeer::kTypeCompressed, 3840, 2160, jpeg);
}

// Headers that claim pictures no server can hold, each the first frame of its
// type that a fresh server sees (a refused frame makes no image): each is
// refused, and the server goes on to decode a 4K picture.
TEST_P(FrameServer, RefusesExtremeSizesAndDecodesFourKPictures) {
    ChildProcess server(programPath(GetParam()), {kConfigRoot});
    ASSERT_TRUE(server.waitListening(kPort)) << server.log();
    framepeer::Connection c("127.0.0.1", kPort);
    ASSERT_TRUE(c.connected());
    constexpr int32_t kNear31 = 0x7ffffffe;
    const struct {
        int32_t width, height;
    } sizes[] = {{kNear31, kNear31}, {kNear31, 2}, {2, kNear31}, {65536, 65536},
                 {2, 1 << 30},       {1 << 30, 2}, {4098, 2160}, {2160, 4098}};
    for (uint32_t type : {framepeer::kTypeCompressed, framepeer::kTypeNv12}) {
        for (const auto& z : sizes) {
            SCOPED_TRACE(std::to_string(z.width) + " x " + std::to_string(z.height) + ", type " +
                         std::to_string(type));
            ASSERT_TRUE(c.sendAll(framepeer::buildFrame(type, z.width, z.height, {})));
            auto r = c.recvReply();
            ASSERT_TRUE(r.ok) << server.log();
            EXPECT_EQ(r.count, -1);
        }
    }
    EXPECT_NE(server.log().find("invalid picture size: width = 2147483646, height = 2147483646, "
                                "stride = 2147483646"),
              std::string::npos);

    BoundBox<float> face;
    ASSERT_TRUE(c.sendAll(fourKPhotoFrame(&face)));
    auto r = c.recvReply();
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.count, 1);
    // (Squeezed into the face detector's square input, the face comes back
    // wider and shorter than drawn: its centre is what both detectors agree on.)
    const auto& x = r.records[0];
    const float cx = (x.x1 + x.x2) / 2, cy = (x.y1 + x.y2) / 2;
    EXPECT_TRUE(cx > face.x1 && cx < face.x2 && cy > face.y1 && cy < face.y2)
        << x.x1 << " " << x.y1 << " " << x.x2 << " " << x.y2;
    ASSERT_TRUE(c.sendAll(photoFrame(framepeer::kTypeNv12)));
    expectOneFace(c.recvReply());
    EXPECT_TRUE(server.running());
}

INSTANTIATE_TEST_SUITE_P(Programs, FrameServer,
                         testing::Values("framefeed_quick", "framefeed_face"));

// Sixteen connections stream frames back to back while peers misbehave
// beside them; every reply comes, in order. Each connection follows its own
// pattern of frames with and without a face.
void streamFromManyPeers(const char* program, int connections, int frames) {
    ChildProcess server(programPath(program), {kConfigRoot});
    ASSERT_TRUE(server.waitListening(kPort)) << server.log();
    const auto face = photoFrame(framepeer::kTypeNv12, 128);
    const auto blank = flatFrame(128, 100);
    {
        // The small face frame is found at all.
        framepeer::Connection c("127.0.0.1", kPort);
        ASSERT_TRUE(c.sendAll(face));
        ASSERT_EQ(c.recvReply().count, 1);
    }

    // Misbehaving peers: one stalls mid-header, one leaves mid-frame, one
    // sends garbage.
    framepeer::Connection stall("127.0.0.1", kPort);
    ASSERT_TRUE(stall.sendAll(face.data(), 20));
    {
        framepeer::Connection leaver("127.0.0.1", kPort);
        ASSERT_TRUE(leaver.sendAll(face.data(), face.size() / 2));
    }
    framepeer::Connection garbage("127.0.0.1", kPort);
    ASSERT_TRUE(garbage.sendAll(std::vector<uint8_t>(5000, 0x5A)));

    std::atomic<int> wrong{0};
    std::vector<std::thread> peers;
    for (int p = 0; p < connections; ++p) {
        peers.emplace_back([&, p]() {
            framepeer::Connection c("127.0.0.1", kPort);
            if (!c.connected()) {
                ++wrong;
                return;
            }
            auto hasFace = [p](int i) { return ((i * 7 + p * 3) % 5) < 2; };
            std::thread writer([&]() {
                for (int i = 0; i < frames; ++i)
                    if (!c.sendAll(hasFace(i) ? face : blank)) return;
            });
            for (int i = 0; i < frames; ++i) {
                auto r = c.recvReply();
                if (!r.ok || r.count != (hasFace(i) ? 1 : 0)) {
                    ADD_FAILURE() << "connection " << p << ", frame " << i
                                  << (r.ok ? ": count " + std::to_string(r.count)
                                           : std::string(": no reply"));
                    ++wrong;
                    if (!r.ok) break;
                }
            }
            writer.join();
        });
    }
    for (auto& t : peers) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(server.running());
    // The garbage was dropped with its count.
    EXPECT_TRUE(server.waitLog("Frame Data Error, Drop "));
}

TEST(FrameServerLoad, SixteenConnectionsOfTwoHundredFramesEach) {
    streamFromManyPeers("framefeed_face", 16, 200);
}

TEST(FrameServerLoad, QuickServerUnderConcurrentPeers) {
    streamFromManyPeers("framefeed_quick", 16, 20);
}

}  // namespace
