// Handling of whole frames (the frame rules, the detector call, the reply)
// and sessions over loopback, with a stand-in detector.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "fake_detector.h"
#include "framefeed_session.h"
#include "frame_server_fixture.h"
#include "net_test_util.h"

namespace {

// A type-2 frame of w x h, its JPEG cut `cut` bytes short of its end.
std::vector<uint8_t> jpegFrame(int w, int h, size_t cut = 0) {
    cv::Mat bgr(h, w, CV_8UC3, cv::Scalar(40, 90, 200));
    std::vector<uint8_t> jpg;
    cv::imencode(".jpg", bgr, jpg);
    jpg.resize(jpg.size() - cut);
    return makeFrame(2, w, h, w, uint32_t(jpg.size()), jpg);
}

std::vector<uint8_t> withLen(std::vector<uint8_t> f, uint32_t len) {
    putU32(f, 28, len);
    f.resize(32 + len, 0);
    return f;
}

std::vector<uint8_t> replyTo(const std::vector<uint8_t>& frame) {
    auto reply = handleFrame(reinterpret_cast<const char*>(frame.data()), frameDetector());
    return std::vector<uint8_t>(reply->data(), reply->data() + reply->size());
}

// The rows run in order on a fresh process: the first type-1 frame fixes the
// type-1 source image at 64 x 36, the first type-2 frame the type-2 one at
// 96 x 54.
TEST(FrameRules, RefusedFramesNeverReachTheDetector) {
    frameImages() = FrameImages();
    FakeDetector::boxFromLuma = false;
    FakeDetector::boxes = {
        {0.1f, 0.2f, 0.3f, 0.4f}, {0.5f, 0.5f, 0.6f, 0.7f}, {0.0f, 0.0f, 1.0f, 1.0f}};
    const auto good1 = makeNv12Frame(64, 36);
    const auto cutJpeg = jpegFrame(96, 54, 10);
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        int32_t count;  // reply count; -1: refused
        std::string error;
    } cases[] = {
        {"first type 1", good1, 3, ""},
        {"type 3", makeFrame(3, 64, 36, 64, 0, {}), -1, "invalid type: 3"},
        {"width != stride", makeFrame(1, 64, 36, 66, 66 * 54, std::vector<uint8_t>(66 * 54)), -1,
         "Check failed: width == stride width = 64 while stride = 66"},
        {"len one too many", withLen(good1, 3457), -1,
         "Check failed: pheader->len == height * stride * 3 / 2 len invalid: 3457"},
        {"another stride", makeNv12Frame(66, 36), -1,
         "Check failed: pImageSrc->stride() == stride  stride invalid: stride = 66, while "
         "imageResized stride = 64"},
        {"another height", makeNv12Frame(64, 40), -1,
         "height invalid: height = 40, while imageSrc height = 36"},
        {"zero size", makeFrame(1, 0, 0, 0, 0, {}), -1,
         "invalid picture size: width = 0, height = 0, stride = 0"},
        {"negative height", makeFrame(1, 64, -36, 64, 0, {}), -1,
         "invalid picture size: width = 64, height = -36, stride = 64"},
        {"odd width", makeFrame(2, 63, 36, 63, 4, {1, 2, 3, 4}), -1,
         "invalid picture size: width = 63, height = 36, stride = 63"},
        {"raw, larger than a frame", makeFrame(1, 2048, 2048, 2048, 0, {}), -1,
         "invalid picture size: width = 2048, height = 2048, stride = 2048"},
        {"byte count past 32 bits", makeFrame(1, 65536, 65536, 65536, 0, {}), -1,
         "invalid picture size: width = 65536, height = 65536, stride = 65536"},
        {"first type 2, own size", jpegFrame(96, 54), 3, ""},
        {"type 2 that does not decode", makeFrame(2, 96, 54, 96, 16, std::vector<uint8_t>(16, 7)),
         -1, ""},
        {"type 2, JPEG cut short", cutJpeg, -1,
         "decodeFrom: JPEG does not decode: Premature end of JPEG file (" +
             std::to_string(cutJpeg.size() - 32) + " bytes)"},
        {"type 1 again", good1, 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        int callsBefore = FakeDetector::calls;
        const auto bytes = replyTo(c.frame);
        EXPECT_EQ(replyCount(bytes), c.count);
        if (c.count < 0) {
            EXPECT_EQ(bytes.size(), 4u);
            EXPECT_EQ(FakeDetector::calls, callsBefore);
            auto errors = log.lines(google::GLOG_ERROR);
            ASSERT_FALSE(errors.empty());
            if (!c.error.empty()) {
                EXPECT_EQ(errors.front(), c.error);
            }
        } else {
            EXPECT_EQ(bytes.size(), 4u + 21u * c.count);
            EXPECT_EQ(FakeDetector::calls, callsBefore + 1);
            EXPECT_TRUE(log.lines(google::GLOG_ERROR).empty());
            EXPECT_EQ(log.count(google::GLOG_WARNING, "Frame process elapsed "), 1);
        }
    }
    // The detector saw the resized image of its own size, chroma after luma.
    const ImageInput& in = FakeDetector::lastInput;
    EXPECT_EQ(in.width, 32);
    EXPECT_EQ(in.height, 18);
    EXPECT_EQ(in.stride[0], 32);
    EXPECT_EQ(in.stride[1], 32);
    EXPECT_EQ(static_cast<uint8_t*>(in.pvirAddr[1]),
              static_cast<uint8_t*>(in.pvirAddr[0]) + 18 * 32);
    EXPECT_EQ(in.phyAddr[1], in.phyAddr[0] + 18 * 32);
}

// Sizes from a header, each as the first frame of its type on a fresh
// server: no size, however large, ends the process or claims more memory
// than the largest picture of its type; a refused frame leaves the next good
// one of its type to be answered.
TEST(FrameRules, ExtremeSizesAreRefusedAndTheNextFrameAnswered) {
    FakeDetector::boxFromLuma = false;
    FakeDetector::boxes = {{0.1f, 0.2f, 0.3f, 0.4f}};
    constexpr int32_t kNear31 = 0x7ffffffe;
    constexpr int32_t kMin = INT32_MIN;
    struct Size {
        int32_t width, height, stride;
        bool raw, compressed;  // accepted as that type
    } sizes[] = {
        {kNear31, kNear31, kNear31, false, false},
        {kNear31, 2, kNear31, false, false},
        {2, kNear31, 2, false, false},
        {64, 36, kNear31, false, false},
        {kMin, kMin, kMin, false, false},
        {65536, 65536, 65536, false, false},
        {2, 1 << 30, 2, false, false},
        {1 << 30, 2, 1 << 30, false, false},
        // Compressed pictures are decoded into at most 4096 on each side,
        // raw ones hold at most a frame.
        {3840, 2160, 3840, false, true},
        {2160, 3840, 2160, false, true},
        {4096, 4096, 4096, false, true},
        {4098, 2160, 4098, false, false},
        {2160, 4098, 2160, false, false},
        // Raw pictures wider or taller than the scaler takes at once.
        {65536, 2, 65536, true, false},
        {2, 65536, 2, true, false},
    };
    for (const auto& c : sizes) {
        for (uint32_t type : {1u, 2u}) {
            const std::string name = std::to_string(c.width) + " x " + std::to_string(c.height) +
                                     " / " + std::to_string(c.stride) + ", type " +
                                     std::to_string(type);
            SCOPED_TRACE(name);
            frameImages() = FrameImages();
            const bool accepted = type == 1 ? c.raw : c.compressed;
            std::vector<uint8_t> frame;
            if (accepted && type == 1) {
                frame = makeNv12Frame(c.width, c.height);
            } else if (accepted) {
                frame = jpegFrame(96, 54);
                putU32(frame, 4, uint32_t(c.width));
                putU32(frame, 8, uint32_t(c.height));
                putU32(frame, 12, uint32_t(c.stride));
            } else {
                frame = makeFrame(type, c.width, c.height, c.stride, 0, {});
            }
            LogCapture log;
            EXPECT_EQ(replyCount(replyTo(frame)), accepted ? 1 : -1);
            if (accepted) continue;
            const auto errors = log.lines(google::GLOG_ERROR);
            ASSERT_EQ(errors.size(), 1u);
            const std::string fields = "width = " + std::to_string(c.width) +
                                       ", height = " + std::to_string(c.height) +
                                       ", stride = " + std::to_string(c.stride);
            if (c.width == c.stride) {
                EXPECT_EQ(errors[0], "invalid picture size: " + fields);
            } else {
                EXPECT_EQ(errors[0],
                          "Check failed: width == stride width = " + std::to_string(c.width) +
                              " while stride = " + std::to_string(c.stride));
            }
            const auto good = type == 1 ? makeNv12Frame(64, 36) : jpegFrame(96, 54);
            EXPECT_EQ(replyCount(replyTo(good)), 1);
        }
    }
}

float firstX1(const std::vector<uint8_t>& reply) {
    float x1 = -1;
    if (reply.size() >= 25) std::memcpy(&x1, reply.data() + 9, 4);
    return x1;
}

// The process-wide images serve one frame at a time: a frame that comes
// while another is in the detector waits for it, on whatever thread it runs.
TEST(FrameSession, AFrameWaitsWhileAnotherIsInTheDetector) {
    frameImages() = FrameImages();
    FakeDetector::boxFromLuma = true;
    FakeDetector::overlapped = false;
    FakeDetector::sawWaitingFrame = false;
    FakeDetector::holdNextCall = true;
    std::vector<uint8_t> firstReply, secondReply;
    std::thread first([&] { firstReply = replyTo(flatFrame(51)); });
    for (int i = 0; i < 20000 && !FakeDetector::holding; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!FakeDetector::holding) {
        first.join();
        FAIL() << "the first frame never reached the detector";
    }
    std::thread second([&] { secondReply = replyTo(flatFrame(102)); });
    first.join();
    second.join();
    EXPECT_FALSE(FakeDetector::overlapped);
    EXPECT_TRUE(FakeDetector::sawWaitingFrame);
    EXPECT_FLOAT_EQ(firstX1(firstReply), 51.f / 255.f);
    EXPECT_FLOAT_EQ(firstX1(secondReply), 102.f / 255.f);
}

TEST(FrameSession, RefusedAndGarbageInputLeaveTheConnectionServing) {
    FakeDetector::boxFromLuma = true;
    FrameServer fs;
    LogCapture log;
    LoopbackClient c(fs.port());
    ASSERT_TRUE(c.connected());

    // A refused frame and a good one in one write: two replies, in order.
    auto bad = makeFrame(1, 64, 36, 66, 66 * 54, std::vector<uint8_t>(66 * 54));
    auto both = bad;
    auto good = flatFrame(51);
    both.insert(both.end(), good.begin(), good.end());
    ASSERT_TRUE(c.sendAll(both));
    EXPECT_EQ(replyCount(c.recvReply()), -1);
    auto reply = c.recvReply();
    ASSERT_EQ(replyCount(reply), 1);
    EXPECT_FLOAT_EQ(firstX1(reply), 51.f / 255.f);
    EXPECT_EQ(reply[4], 2);

    // Garbage is dropped without a reply; the next frame is answered.
    ASSERT_TRUE(c.sendAll(std::vector<uint8_t>(40, 0x42)));
    ASSERT_TRUE(log.waitFor(google::GLOG_ERROR, "Frame Data Error, Drop 40 bytes."));
    ASSERT_TRUE(c.sendAll(flatFrame(102)));
    EXPECT_FLOAT_EQ(firstX1(c.recvReply()), 102.f / 255.f);

    // A header sent a byte at a time.
    auto f = flatFrame(153);
    for (size_t i = 0; i < 32; ++i) ASSERT_TRUE(c.sendAll(&f[i], 1));
    ASSERT_TRUE(c.sendAll(f.data() + 32, f.size() - 32));
    EXPECT_FLOAT_EQ(firstX1(c.recvReply()), 153.f / 255.f);

    // A frame of several megabytes arrives whole (here refused: its stride is
    // not the type-1 image's), and the connection goes on.
    std::vector<uint8_t> big(1920 * 1080 * 3 / 2, 16);
    ASSERT_TRUE(c.sendAll(makeFrame(1, 1920, 1080, 1920, uint32_t(big.size()), big)));
    EXPECT_EQ(replyCount(c.recvReply()), -1);
    ASSERT_TRUE(c.sendAll(flatFrame(204)));
    EXPECT_FLOAT_EQ(firstX1(c.recvReply()), 204.f / 255.f);

    // A frame that can never fit: refused, and the connection ends.
    ASSERT_TRUE(c.sendAll(makeFrame(1, 64, 36, 64, 7000000, {})));
    EXPECT_EQ(replyCount(c.recvReply()), -1);
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_TRUE(log.waitFor(google::GLOG_INFO, "Disconnect: 127.0.0.1:"));
}

TEST(FrameSession, ConnectionsRunSideBySideWithRepliesInOrder) {
    FakeDetector::boxFromLuma = true;
    FakeDetector::overlapped = false;
    FrameServer fs;
    constexpr int kConnections = 8;
    constexpr int kFrames = 40;
    std::vector<std::thread> peers;
    std::atomic<int> wrong{0};
    for (int p = 0; p < kConnections; ++p) {
        peers.emplace_back([&, p]() {
            LoopbackClient c(fs.port());
            if (!c.connected()) {
                ++wrong;
                return;
            }
            // All frames of a connection go out before any reply is read.
            std::vector<uint8_t> stream;
            for (int i = 0; i < kFrames; ++i) {
                auto f = flatFrame(uint8_t(p * kFrames + i));
                stream.insert(stream.end(), f.begin(), f.end());
            }
            std::thread writer([&]() { c.sendAll(stream); });
            for (int i = 0; i < kFrames; ++i) {
                float x1 = firstX1(c.recvReply());
                if (x1 != float(uint8_t(p * kFrames + i)) / 255.f) ++wrong;
            }
            writer.join();
        });
    }
    // Peers that misbehave meanwhile: one stops mid-header, one leaves
    // mid-frame.
    LoopbackClient stall(fs.port());
    auto f = flatFrame(1);
    ASSERT_TRUE(stall.sendAll(f.data(), 20));
    {
        LoopbackClient leaver(fs.port());
        ASSERT_TRUE(leaver.sendAll(f.data(), 1000));
    }
    for (auto& t : peers) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_FALSE(FakeDetector::overlapped);
}

}  // namespace
