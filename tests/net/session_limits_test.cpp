// The limits that bound the sessions' memory: the number of sessions open at a
// time, which place a newcomer may take when all are held, and the deadline
// for a frame that stops arriving half-way.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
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

const char* const kRefusal =
    "accepting a connection failed: too many connections: 32 open, refusing ";

// Seconds of silence reported by the line that made room for `newcomer`, or
// -1 when there is no such line. Checks that the line names `victim`.
double silenceReclaimedFor(LogCapture& log, const std::string& victim,
                           const std::string& newcomer) {
    const std::string head = "Connection silent: " + victim + " sent nothing for ";
    const std::string tail = " s; closing it to make room for " + newcomer + ".";
    for (const auto& line : log.lines(google::GLOG_ERROR)) {
        const size_t at = line.find(head);
        if (at == std::string::npos) continue;
        const size_t end = line.find(tail, at);
        if (end == std::string::npos || end + tail.size() != line.size()) continue;
        return std::stod(line.substr(at + head.size(), end - at - head.size()));
    }
    return -1;
}

// Whether the server took `c` in (true) or refused it (false); waits for
// the line that says which, at most 20 s.
bool admitted(LogCapture& log, const LoopbackClient& c) {
    const std::string in = "Connect : " + peer(c);
    const std::string out = kRefusal + peer(c);
    for (int i = 0; i < 2000; ++i) {
        if (log.count(google::GLOG_INFO, in) > 0) return true;
        if (log.count(google::GLOG_ERROR, out) > 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << peer(c) << " was neither taken in nor refused";
    return false;
}

// Closes the stand-in detector's gate for as long as it lives.
struct ClosedGate {
    ClosedGate() {
        FakeDetector::atGate = 0;
        FakeDetector::gateClosed = true;
    }
    ~ClosedGate() { FakeDetector::gateClosed = false; }
};

// A newcomer that connects until the server takes it in, as a client would;
// every attempt before that is refused with the line that names it. Null
// after 80 attempts, a quarter of a second apart.
std::unique_ptr<LoopbackClient> connectUntilAdmitted(uint16_t port, LogCapture& log) {
    for (int attempt = 0; attempt < 80; ++attempt) {
        auto c = std::make_unique<LoopbackClient>(port);
        if (admitted(log, *c)) return c;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ADD_FAILURE() << "no place for a newcomer in 80 attempts";
    return nullptr;
}

TEST(FrameSessionLimits, APlaceIsFreeForANewcomerOnceItsConnectionHasEnded) {
    FakeDetector::boxFromLuma = true;
    FrameServer fs;
    LogCapture log;
    std::vector<std::unique_ptr<LoopbackClient>> open;
    for (size_t i = 0; i < kMaxFrameSessions; ++i) {
        open.push_back(std::make_unique<LoopbackClient>(fs.port()));
        ASSERT_TRUE(answered(*open.back(), uint8_t(i))) << i;
    }
    EXPECT_EQ(FrameSessionPlace::taken(), kMaxFrameSessions);

    // Once a peer's "Disconnect:" line is written its place is free: the
    // next peer takes it without closing anyone.
    const std::string left = peer(*open.front());
    open.front()->close();
    ASSERT_TRUE(log.waitFor(google::GLOG_INFO, "Disconnect: " + left));
    LoopbackClient next(fs.port());
    EXPECT_TRUE(answered(next, 9));
    EXPECT_EQ(FrameSessionPlace::taken(), kMaxFrameSessions);
    EXPECT_EQ(log.count(google::GLOG_ERROR, "Connection silent: "), 0);
    EXPECT_EQ(log.count(google::GLOG_ERROR, kRefusal), 0);
    for (size_t i = 1; i < open.size(); ++i) EXPECT_TRUE(answered(*open[i], uint8_t(i))) << i;
}

// Silence between frames and in the middle of one counts alike; the
// connection silent longest goes first.
TEST(FrameSessionLimits, ANewcomerTakesThePlaceOfTheConnectionSilentLongest) {
    FakeDetector::boxFromLuma = true;
    FrameServer fs;
    LogCapture log;
    std::vector<std::unique_ptr<LoopbackClient>> open;
    open.push_back(std::make_unique<LoopbackClient>(fs.port()));  // sends nothing
    ASSERT_TRUE(log.waitFor(google::GLOG_INFO, "Connect : " + peer(*open[0])));
    open.push_back(std::make_unique<LoopbackClient>(fs.port()));  // stops mid-frame
    ASSERT_TRUE(open[1]->sendAll(flatFrame(1).data(), 1000));
    // Silences a little apart: a connection's silence counts only while its
    // poller is free, and a newcomer's frame may keep that poller busy for a
    // moment as the next newcomer comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    while (open.size() < kMaxFrameSessions) {  // answered, then silent
        open.push_back(std::make_unique<LoopbackClient>(fs.port()));
        ASSERT_TRUE(answered(*open.back(), uint8_t(open.size()))) << open.size();
    }

    // Until one of them has been silent for a housekeeping round, newcomers
    // are refused; then each takes the place of the one silent longest.
    auto first = connectUntilAdmitted(fs.port(), log);
    ASSERT_TRUE(first);
    EXPECT_TRUE(answered(*first, 101));
    EXPECT_TRUE(open[0]->closedByPeer());
    EXPECT_GE(silenceReclaimedFor(log, peer(*open[0]), peer(*first)), 2.0);

    auto second = connectUntilAdmitted(fs.port(), log);
    ASSERT_TRUE(second);
    EXPECT_TRUE(answered(*second, 102));
    EXPECT_TRUE(open[1]->closedByPeer());
    EXPECT_GE(silenceReclaimedFor(log, peer(*open[1]), peer(*second)), 2.0);

    EXPECT_EQ(log.count(google::GLOG_ERROR, "Connection silent: "), 2);
    EXPECT_EQ(FrameSessionPlace::taken(), kMaxFrameSessions);
    // The closed connections' places went over whole: nobody else lost one.
    EXPECT_TRUE(answered(*first, 103));
    EXPECT_TRUE(answered(*second, 104));
    for (size_t i = 2; i < open.size(); ++i) EXPECT_TRUE(answered(*open[i], uint8_t(i))) << i;
}

// A connection whose frame waits in the detector is not silent, however long
// the detector takes; the newcomer takes another place.
TEST(FrameSessionLimits, AConnectionWithAFrameInTheDetectorIsNotSilent) {
    FakeDetector::boxFromLuma = true;
    FrameServer fs;
    LogCapture log;
    ClosedGate gate;
    std::vector<std::unique_ptr<LoopbackClient>> open;
    open.push_back(std::make_unique<LoopbackClient>(fs.port()));
    ASSERT_TRUE(open[0]->sendAll(flatFrame(11)));
    for (int i = 0; i < 2000 && FakeDetector::atGate == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(FakeDetector::atGate, 1);
    // The others connect after the held frame came, and send nothing.
    while (open.size() < kMaxFrameSessions) {
        open.push_back(std::make_unique<LoopbackClient>(fs.port()));
        ASSERT_TRUE(admitted(log, *open.back())) << open.size();
    }

    auto newcomer = connectUntilAdmitted(fs.port(), log);
    ASSERT_TRUE(newcomer);
    EXPECT_GE(silenceReclaimedFor(log, peer(*open[1]), peer(*newcomer)), 2.0);
    EXPECT_EQ(log.count(google::GLOG_ERROR, "Connection silent: "), 1);
    EXPECT_TRUE(open[1]->closedByPeer());

    FakeDetector::gateClosed = false;
    EXPECT_EQ(replyCount(open[0]->recvReply()), 1);
    EXPECT_TRUE(answered(*newcomer, 12));
}

// Bytes cannot be read while a connection's poller is held up by another
// connection's frame, so its silence counts only while that poller is free.
// The places are taken here directly, for sockets on pollers of the test's
// choosing.
TEST(FrameSessionLimits, SilenceCountsOnlyWhileTheConnectionsPollerIsFree) {
    ASSERT_EQ(FrameSessionPlace::taken(), 0u);
    auto heldUp = std::make_shared<EventPoller>();
    auto free = std::make_shared<EventPoller>();
    std::vector<std::unique_ptr<FrameSessionPlace>> places;
    auto take = [&](const EventPoller::Ptr& poller) {
        places.push_back(std::make_unique<FrameSessionPlace>(std::make_shared<Socket>(poller)));
        return places.back().get();
    };
    FrameSessionPlace* first = take(heldUp);
    FrameSessionPlace* holder = take(heldUp);
    ASSERT_TRUE(holder->enter());  // its frame holds the poller up from now on
    std::vector<FrameSessionPlace*> others;
    while (places.size() < kMaxFrameSessions) others.push_back(take(free));
    std::this_thread::sleep_for(kReclaimSilence + std::chrono::milliseconds(100));

    // The first place has been silent longest, but its poller was held up
    // almost all that time: the newcomer takes the first of the others.
    take(free);
    EXPECT_TRUE(first->held());
    EXPECT_TRUE(holder->held());
    EXPECT_FALSE(others[0]->held());
    EXPECT_TRUE(others[1]->held());

    // Once the poller is free again, the whole silence counts.
    holder->leave();
    take(free);
    EXPECT_FALSE(first->held());
    EXPECT_TRUE(holder->held());
    EXPECT_TRUE(others[1]->held());
    EXPECT_EQ(FrameSessionPlace::taken(), kMaxFrameSessions);

    // A place that went to a newcomer takes no more bytes.
    EXPECT_FALSE(first->enter());
    places.clear();
    EXPECT_EQ(FrameSessionPlace::taken(), 0u);
}

// Peers that send a frame every half second keep their places: knocking
// newcomers are refused, and no streamer loses a reply.
TEST(FrameSessionLimits, StreamingConnectionsKeepTheirPlacesWhileNewcomersAreRefused) {
    FakeDetector::boxFromLuma = true;
    FrameServer fs;
    LogCapture log;
    std::atomic<bool> stop{false};
    std::atomic<int> lost{0};
    std::vector<std::thread> streamers;
    for (size_t p = 0; p < kMaxFrameSessions; ++p) {
        streamers.emplace_back([&, p] {
            LoopbackClient c(fs.port());
            for (int i = 0; !stop; ++i) {
                const uint8_t v = uint8_t(p * 7 + i);
                auto reply = c.sendAll(flatFrame(v)) ? c.recvReply() : std::vector<uint8_t>();
                float x1 = -1;
                if (reply.size() >= 25) std::memcpy(&x1, reply.data() + 9, 4);
                if (replyCount(reply) != 1 || x1 != float(v) / 255.f) {
                    ++lost;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        });
    }
    for (int i = 0; i < 2000 && FrameSessionPlace::taken() < kMaxFrameSessions; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(FrameSessionPlace::taken(), kMaxFrameSessions);

    // Newcomers knock every half second, for longer than a connection may
    // stay silent before it can lose its place.
    constexpr int kKnocks = 10;
    for (int k = 0; k < kKnocks; ++k) {
        LoopbackClient newcomer(fs.port());
        EXPECT_FALSE(admitted(log, newcomer)) << k;
        EXPECT_FALSE(answered(newcomer, 1)) << k;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    stop = true;
    for (auto& t : streamers) t.join();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(log.count(google::GLOG_ERROR, kRefusal), kKnocks);
    EXPECT_EQ(log.count(google::GLOG_ERROR, "Connection silent: "), 0);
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
