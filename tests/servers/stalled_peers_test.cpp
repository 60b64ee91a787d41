// framefeed_quick under a crowd of peers that stall mid-frame: its memory stays
// bounded while they hang on, a well-behaved peer that comes after them is
// answered, and the memory goes back to the system once they leave.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "child_process.h"
#include "framefeed_session.h"
#include "peer_frames.h"

namespace {

const std::string kConfigRoot = std::string(SIVENTO_SOURCE_DIR) + "/config";
const std::string kPhoto = std::string(SIVENTO_SOURCE_DIR) + "/.cache/photos/astronaut.png";
constexpr uint16_t kPort = 36729;
constexpr size_t kMiB = size_t(1) << 20;
constexpr size_t kMB = 1000 * 1000;

// Resident size of process `pid` in bytes.
size_t residentBytes(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    size_t pages = 0;
    size_t resident = 0;
    statm >> pages >> resident;
    return resident * size_t(sysconf(_SC_PAGESIZE));
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Samples a process's resident size until stopped and keeps the largest.
class PeakResident {
  public:
    explicit PeakResident(pid_t pid)
        : _sampler([this, pid] {
              while (!_stop) {
                  _peak = std::max<size_t>(_peak, residentBytes(pid));
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    size_t stop() {
        _stop = true;
        if (_sampler.joinable()) _sampler.join();
        return _peak;
    }
    ~PeakResident() { stop(); }

  private:
    std::atomic<bool> _stop{false};
    std::atomic<size_t> _peak{0};
    std::thread _sampler;
};

// Waits, at most 20 s, until every connection that the server took in has
// ended.
bool allConnectionsEnded(framepeer::ChildProcess& server) {
    for (int i = 0; i < 200; ++i) {
        const std::string log = server.log();
        if (countOf(log, "Connect : ") == countOf(log, "Disconnect: ")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A peer that sends the frame and reads the reply; true when it is answered
// with one face.
bool answeredWithOneFace(const std::vector<uint8_t>& frame) {
    framepeer::Connection c("127.0.0.1", kPort);
    if (!c.sendAll(frame)) return false;
    auto reply = c.recvReply();
    return reply.ok && reply.count == 1;
}

TEST(StalledPeers, MemoryStaysBoundedANewcomerIsServedAndMemoryGoesBackWhenTheyLeave) {
    constexpr int kStalledPeers = 400;
    framepeer::ChildProcess server(std::string(SIVENTO_BINARY_DIR) + "/framefeed_quick",
                                   {kConfigRoot});
    ASSERT_TRUE(server.waitListening(kPort)) << server.log();

    // The first frame makes the detector and the images, which the server
    // keeps: the start is measured after it, once its connection has ended.
    cv::Mat bgr = cv::imread(kPhoto, cv::IMREAD_COLOR);
    int w = 0, h = 0;
    const auto nv12 = framepeer::bgrToNv12(bgr, &w, &h);
    const auto photo = framepeer::buildFrame(framepeer::kTypeNv12, w, h, nv12);
    ASSERT_TRUE(answeredWithOneFace(photo)) << server.log();
    ASSERT_TRUE(allConnectionsEnded(server));
    const size_t start = residentBytes(server.pid());

    // Each stalled peer sends all of a largest frame but its last 16 bytes.
    const auto largest = framepeer::buildFrame(framepeer::kTypeCompressed, 1920, 1080,
                                               std::vector<uint8_t>(kFrameCapacity - 32, 0x3C));
    PeakResident peak(server.pid());
    std::vector<std::unique_ptr<framepeer::Connection>> stalled(kStalledPeers);
    std::vector<std::thread> senders;
    constexpr int kSenders = 16;
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
            for (int i = t; i < kStalledPeers; i += kSenders) {
                stalled[i] = std::make_unique<framepeer::Connection>("127.0.0.1", kPort);
                stalled[i]->sendAll(largest.data(), largest.size() - 16);
            }
        });
    }
    for (auto& s : senders) s.join();

    // A well-behaved peer that comes 2 s after them takes the place of one
    // that has gone silent; it may find none silent long enough yet, and then
    // tries once more a second later, as a client would.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    bool served = answeredWithOneFace(photo);
    if (!served) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        served = answeredWithOneFace(photo);
    }
    const std::string log = server.log();
    EXPECT_TRUE(served) << countOf(log, "too many connections: 32 open, refusing ") << " refused, "
                        << countOf(log, "Connection silent: ") << " closed to make room";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const size_t stalledPeak = peak.stop();
    EXPECT_LE(stalledPeak, start + 1024 * kMiB)
        << "start " << start / kMiB << " MiB, peak " << stalledPeak / kMiB << " MiB";

    // Within 10 s after they close, the memory is back.
    stalled.clear();
    size_t now = residentBytes(server.pid());
    for (int i = 0; i < 100 && now > start + 100 * kMB; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = residentBytes(server.pid());
    }
    EXPECT_LE(now, start + 100 * kMB)
        << "start " << start / kMiB << " MiB, 10 s after " << now / kMiB << " MiB";
    EXPECT_TRUE(answeredWithOneFace(photo));
    EXPECT_TRUE(server.running());
}

}  // namespace
