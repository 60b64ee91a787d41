// The limits that bound the sessions' memory: the number of sessions open at a
// time, and the deadline for a frame that stops arriving half-way.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "fake_detector.h"
#include "framefeed_session.h"
#include "frame_server_fixture.h"
#include "net_test_util.h"

namespace {

bool answered(LoopbackClient& c, uint8_t v) {
    return c.sendAll(flatFrame(v)) && replyCount(c.recvReply()) == 1;
}

std::string peer(const LoopbackClient& c) { return "127.0.0.1:" + std::to_string(c.localPort()); }

TEST(FrameSessionLimits, AConnectionBeyondTheLimitIsRefusedAtOnceUntilAPlaceIsFree) {
    FakeDetector::boxFromLuma = true;
    FrameServer fs;
    LogCapture log;
    std::vector<std::unique_ptr<LoopbackClient>> open;
    for (size_t i = 0; i < kMaxFrameSessions; ++i) {
        open.push_back(std::make_unique<LoopbackClient>(fs.port()));
        ASSERT_TRUE(answered(*open.back(), uint8_t(i))) << i;
    }
    EXPECT_EQ(FrameSessionPlace::taken(), kMaxFrameSessions);

    // The next peer is closed before it sends anything; the others go on.
    LoopbackClient refused(fs.port());
    EXPECT_TRUE(refused.closedByPeer());
    EXPECT_TRUE(log.waitFor(google::GLOG_ERROR,
                            "accepting a connection failed: too many connections: 32 open, "
                            "refusing " +
                                peer(refused)));
    EXPECT_EQ(log.lines(google::GLOG_ERROR).size(), 1u);
    EXPECT_EQ(log.count(google::GLOG_INFO, "Connect : " + peer(refused)), 0);
    EXPECT_TRUE(answered(*open.back(), 7));

    // A peer that leaves gives its place back.
    const std::string left = peer(*open.front());
    open.front()->close();
    ASSERT_TRUE(log.waitFor(google::GLOG_INFO, "Disconnect: " + left));
    LoopbackClient next(fs.port());
    EXPECT_TRUE(answered(next, 9));
    EXPECT_EQ(FrameSessionPlace::taken(), kMaxFrameSessions);
}

// Runs for about 15 s: the deadline is 10 to 12 s after a frame's last byte.
TEST(FrameSessionLimits, AFrameThatStopsArrivingHalfWayEndsItsConnection) {
    FakeDetector::boxFromLuma = true;
    FrameServer fs;
    LogCapture log;
    const auto frame = flatFrame(51);
    LoopbackClient midFrame(fs.port());
    ASSERT_TRUE(midFrame.sendAll(frame.data(), 1000));
    LoopbackClient midHeader(fs.port());
    ASSERT_TRUE(midHeader.sendAll(frame.data(), 20));
    // Between frames a connection may stay silent for as long as it likes.
    LoopbackClient idle(fs.port());
    ASSERT_TRUE(answered(idle, 1));

    // A frame that keeps arriving, slowly, takes as long as it needs.
    LoopbackClient slow(fs.port());
    constexpr size_t kPieces = 10;
    const size_t piece = frame.size() / kPieces / 2;
    for (size_t i = 0; i < kPieces; ++i) {
        ASSERT_TRUE(slow.sendAll(frame.data() + i * piece, piece));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (i == 5) {  // 9 s after the stalled peers' last bytes: not yet
            EXPECT_EQ(log.count(google::GLOG_ERROR, "Frame stalled: "), 0);
        }
    }
    for (const auto& c : {std::make_pair(&midFrame, 1000), std::make_pair(&midHeader, 20)}) {
        SCOPED_TRACE(c.second);
        EXPECT_TRUE(log.waitFor(google::GLOG_ERROR,
                                "Frame stalled: " + peer(*c.first) + " sent " +
                                    std::to_string(c.second) +
                                    " bytes of a frame and nothing more for 10 s; closing the "
                                    "connection."));
        EXPECT_TRUE(c.first->closedByPeer());
    }
    EXPECT_EQ(log.count(google::GLOG_ERROR, "Frame stalled: "), 2);

    ASSERT_TRUE(slow.sendAll(frame.data() + kPieces * piece, frame.size() - kPieces * piece));
    EXPECT_EQ(replyCount(slow.recvReply()), 1);
    EXPECT_TRUE(answered(idle, 2));
}

}  // namespace
