// framepeer end to end: the program runs as a child process against a
// stand-in frame server on a free loopback port, which answers every frame
// with the reply bytes a test chooses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../special_paths.h"
#include "child_process.h"

namespace {

using framepeer::ChildProcess;

const std::string kFramepeer = FRAMEPEER_PATH;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

bool recvExact(int fd, uint8_t* p, size_t n) {
    while (n) {
        const ssize_t k = ::recv(fd, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

uint32_t u32At(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A stand-in frame server on 127.0.0.1 and a port the system picks. It takes
// whole frames on any number of connections, notes each frame's header and
// first payload byte, and answers it with `reply`. A held server takes the
// frames but keeps their replies back until release().
class FakeServer {
  public:
    struct Frame {
        uint32_t type, width, height, len;
        int first;  // the first payload byte, -1 for an empty payload
    };

    explicit FakeServer(std::string reply, bool held = false)
        : _reply(std::move(reply)), _held(held) {
        _listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (_listen < 0 || ::bind(_listen, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(_listen, 128) != 0 ||
            ::getsockname(_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "no listening socket: " << std::strerror(errno);
            return;
        }
        _port = ntohs(addr.sin_port);
        _acceptor = std::thread([this] { acceptLoop(); });
    }
    ~FakeServer() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopping = true;
        }
        _released.notify_all();
        if (_listen >= 0) ::shutdown(_listen, SHUT_RDWR);
        if (_acceptor.joinable()) _acceptor.join();
        for (int fd : _fds) ::shutdown(fd, SHUT_RDWR);
        for (auto& t : _servers) t.join();
        for (int fd : _fds) ::close(fd);
        if (_listen >= 0) ::close(_listen);
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::string port() const { return std::to_string(_port); }
    void release() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _held = false;
        }
        _released.notify_all();
    }
    std::vector<Frame> frames() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _frames;
    }
    // Waits (at most 20 s) until `n` frames have arrived.
    bool waitFrames(size_t n) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _arrived.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return _frames.size() >= n; });
    }

  private:
    void acceptLoop() {
        for (;;) {
            const int fd = ::accept(_listen, nullptr, nullptr);
            std::lock_guard<std::mutex> lock(_mutex);
            if (_stopping) {
                if (fd >= 0) ::close(fd);
                return;
            }
            if (fd < 0) continue;
            _fds.push_back(fd);
            _servers.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        std::vector<uint8_t> chunk(1 << 16);
        uint8_t head[32];
        while (recvExact(fd, head, sizeof(head))) {
            Frame f{u32At(head + 16), u32At(head + 4), u32At(head + 8), u32At(head + 28), -1};
            for (size_t left = f.len; left > 0;) {
                const size_t n = std::min(left, chunk.size());
                if (!recvExact(fd, chunk.data(), n)) return;
                if (f.first < 0) f.first = chunk[0];
                left -= n;
            }
            std::unique_lock<std::mutex> lock(_mutex);
            _frames.push_back(f);
            _arrived.notify_all();
            _released.wait(lock, [this] { return !_held || _stopping; });
            lock.unlock();
            if (::send(fd, _reply.data(), _reply.size(), MSG_NOSIGNAL) != ssize_t(_reply.size())) {
                return;
            }
        }
    }

    std::string _reply;
    int _listen = -1;
    uint16_t _port = 0;
    mutable std::mutex _mutex;
    std::condition_variable _released;
    std::condition_variable _arrived;
    bool _held;
    bool _stopping = false;
    std::vector<int> _fds;
    std::vector<std::thread> _servers;
    std::vector<Frame> _frames;
    std::thread _acceptor;
};

// A reply with `count` and `records` records, each code 2, score 1 and the
// box (0.1, 0.2) - (0.3, 0.4).
std::string reply(int32_t count, int records = 0) {
    std::string r(4 + 21 * size_t(records), '\0');
    std::memcpy(&r[0], &count, 4);
    const float fields[5] = {1.0f, 0.1f, 0.2f, 0.3f, 0.4f};
    for (int i = 0; i < records; ++i) {
        r[4 + 21 * size_t(i)] = 2;
        std::memcpy(&r[5 + 21 * size_t(i)], fields, sizeof(fields));
    }
    return r;
}

std::string describe(int status) {
    if (status == -1) return "still running after two minutes";
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The wait status that an exit with `code` gives.
int exited(int code) { return code << 8; }

// A shell that sets the given limits (`ulimit` options) and runs framepeer.
std::vector<std::string> limited(const std::string& limits, std::vector<std::string> args) {
    std::vector<std::string> all{"-c", limits + " && exec \"$0\" \"$@\"", kFramepeer};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

class Framepeer : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/framepeer_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        _dir = tmpl;
        cv::Mat picture(48, 64, CV_8UC3, cv::Scalar(40, 120, 200));
        ASSERT_TRUE(cv::imencode(".png", picture, _png));
        _photo = _dir + "/photo.png";
        std::ofstream(_photo, std::ios::binary)
            .write(reinterpret_cast<const char*>(_png.data()), long(_png.size()));
    }
    void TearDown() override { std::filesystem::remove_all(_dir); }

    std::string _dir;
    std::string _photo;
    std::vector<uint8_t> _png;
};

TEST_F(Framepeer, FilesThatAreNotRegularAreRefusedWithoutBlocking) {
    auto files = testsupport::MakeSpecialPaths(_dir, ".png");
    files.push_back({_dir + "/missing.png", "No such file or directory"});
    FakeServer server(reply(0));
    for (const auto& f : files) {
        for (bool raw : {false, true}) {
            SCOPED_TRACE(f.path + (raw ? " with --raw" : ""));
            std::vector<std::string> args{"--port", server.port()};
            if (raw) args.insert(args.end(), {"--raw", "4x4"});
            args.push_back(f.path);
            ChildProcess peer(kFramepeer, args);
            const int status = peer.waitExit();
            EXPECT_EQ(status, exited(1)) << describe(status) << "\n" << peer.log();
            const std::string what = raw ? "cannot read raw frames " : "cannot read picture ";
            EXPECT_NE(peer.log().find(what + f.path + ": " + f.kind + "\n"), std::string::npos)
                << peer.log();
        }
    }
    EXPECT_TRUE(server.frames().empty());
}

// Every reply count that a frame server cannot send ends the run as a bad
// reply before any buffer is sized by it; -1 is a refusal and 0 to 30 boxes
// an answer. The picture goes out as the file's bytes (type 2).
TEST_F(Framepeer, RepliesOutsideWhatAServerSendsAreBadReplies) {
    const std::string box = "  code 2 score 1.00 box (0.1000, 0.2000) - (0.3000, 0.4000)\n";
    const struct {
        std::string reply;
        int exitCode;
        std::string printed;
        std::string summary;
    } cases[] = {
        {reply(INT32_MAX), 1, "bad reply: count 2147483647", "0 answered, 0 refused, 1 failed"},
        {reply(100000000), 1, "bad reply: count 100000000", "0 answered, 0 refused, 1 failed"},
        {reply(31, 31), 1, "bad reply: count 31", "0 answered, 0 refused, 1 failed"},
        {reply(-5), 1, "bad reply: count -5", "0 answered, 0 refused, 1 failed"},
        {reply(INT32_MIN), 1, "bad reply: count -2147483648", "0 answered, 0 refused, 1 failed"},
        {reply(-1), 0, "refused\n", "0 answered, 1 refused, 0 failed"},
        {reply(0), 0, "0 box(es)\n", "1 answered, 0 refused, 0 failed"},
        {reply(1, 1), 0, "1 box(es)\n" + box, "1 answered, 0 refused, 0 failed"},
        {reply(30, 30), 0, "30 box(es)\n" + box, "1 answered, 0 refused, 0 failed"},
    };
    for (const auto& c : cases) {
        int32_t count;
        std::memcpy(&count, c.reply.data(), 4);
        SCOPED_TRACE("count " + std::to_string(count));
        FakeServer server(c.reply);
        ChildProcess peer(kFramepeer, {"--port", server.port(), _photo});
        const int status = peer.waitExit();
        const std::string log = peer.log();
        EXPECT_EQ(status, exited(c.exitCode)) << describe(status) << "\n" << log;
        EXPECT_NE(log.find("connection 0 frame 0: " + c.printed), std::string::npos) << log;
        EXPECT_NE(log.find(c.summary), std::string::npos) << log;
        // Nothing near the 2.1 GB that 100,000,000 records would take.
        EXPECT_LT(peer.maxResidentKib(), 256 * 1024);
        const auto frames = server.frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].type, 2u);
        EXPECT_EQ(frames[0].width, 64u);
        EXPECT_EQ(frames[0].height, 48u);
        EXPECT_EQ(frames[0].len, _png.size());
        EXPECT_EQ(frames[0].first, _png[0]);
    }
}

TEST_F(Framepeer, ConnectionsAboveTheBoundGiveTheUsage) {
    FakeServer server(reply(0));
    for (const char* connections : {"1001", "50000"}) {
        SCOPED_TRACE(connections);
        ChildProcess peer(kFramepeer, {"--port", server.port(), "--connections", connections,
                                       "--frames", "1", _photo});
        const int status = peer.waitExit();
        EXPECT_EQ(status, exited(2)) << describe(status) << "\n" << peer.log();
        EXPECT_EQ(peer.log().rfind("usage: framepeer", 0), 0u) << peer.log();
    }
    EXPECT_TRUE(server.frames().empty());
}

// With 32 descriptors, the connections beyond the first few cannot make a
// socket while the first ones wait for their replies.
TEST_F(Framepeer, SocketsThatCannotBeMadeAreReported) {
    FakeServer server(reply(0), /*held=*/true);
    ChildProcess peer("/bin/sh", limited("ulimit -n 32", {"--port", server.port(), "--connections",
                                                          "100", _photo}));
    // Any failed connection means that the descriptors ran out.
    EXPECT_TRUE(peer.waitLog(": cannot ")) << peer.log();
    server.release();
    const int status = peer.waitExit();
    const std::string log = peer.log();
    EXPECT_EQ(status, exited(1)) << describe(status) << "\n" << log;
    EXPECT_NE(log.find(": cannot make a socket: " + std::string(std::strerror(EMFILE)) + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("cannot connect"), std::string::npos) << log;
    EXPECT_FALSE(server.frames().empty());
}

// 64 MiB thread stacks in a 4 GiB address space: the threads run out long
// before 200 connections have theirs. The sanitizers reserve more address
// space than that for themselves, so their builds skip this.
TEST_F(Framepeer, ThreadsThatCannotStartAreReportedAndTheOthersFinish) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer cannot run in a 4 GiB address space";
    FakeServer server(reply(0));
    ChildProcess peer("/bin/sh",
                      limited("ulimit -s 65536 && ulimit -v 4194304",
                              {"--port", server.port(), "--connections", "200", _photo}));
    const int status = peer.waitExit();
    const std::string log = peer.log();
    EXPECT_EQ(status, exited(1)) << describe(status) << "\n" << log;
    EXPECT_NE(log.find(": cannot start its thread: "), std::string::npos) << log;
    // Every connection that started was answered.
    const auto started = server.frames().size();
    EXPECT_GT(started, 0u);
    EXPECT_LT(started, 200u);
    EXPECT_NE(log.find(std::to_string(started) + " answered, 0 refused, " +
                       std::to_string(200 - started) + " failed"),
              std::string::npos)
        << log;
}

// A sparse 1 GiB file of 4096 x 4096 frames holds 42 whole frames and a
// part; the first byte of frame k is k + 1. 43 frames go out as the file's
// frames 0 to 41 and then frame 0 again, read one at a time. A file without
// a whole frame sends nothing.
TEST_F(Framepeer, RawFramesAreReadAsTheyAreSent) {
    const std::string file = _dir + "/frames.nv12";
    const size_t frameBytes = size_t(4096) * 4096 * 3 / 2;
    const off_t fileBytes = off_t(1) << 30;
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, fileBytes), 0);
        for (size_t k = 0; (k + 1) * frameBytes <= size_t(fileBytes); ++k) {
            const uint8_t mark = uint8_t(k + 1);
            ASSERT_EQ(::pwrite(fd, &mark, 1, off_t(k * frameBytes)), 1);
        }
        const uint8_t partMark = 0xEE;
        ASSERT_EQ(::pwrite(fd, &partMark, 1, off_t(42 * frameBytes)), 1);
        ::close(fd);
    }
    FakeServer server(reply(0));
    ChildProcess peer(kFramepeer, {"--port", server.port(), "--raw", "4096x4096", "--frames", "43",
                                   "--quiet", file});
    const int status = peer.waitExit();
    EXPECT_EQ(status, exited(0)) << describe(status) << "\n" << peer.log();
    EXPECT_NE(peer.log().find("43 answered, 0 refused, 0 failed"), std::string::npos) << peer.log();
    // A frame is 24 MiB; the file is 1 GiB.
    EXPECT_LT(peer.maxResidentKib(), 256 * 1024);
    const auto frames = server.frames();
    ASSERT_EQ(frames.size(), 43u);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(frames[i].type, 1u);
        EXPECT_EQ(frames[i].width, 4096u);
        EXPECT_EQ(frames[i].height, 4096u);
        EXPECT_EQ(frames[i].len, frameBytes);
        EXPECT_EQ(frames[i].first, int(i % 42 + 1));
    }

    const std::string shortFile = _dir + "/short.nv12";
    std::ofstream(shortFile, std::ios::binary) << std::string(frameBytes - 1, 'x');
    ChildProcess shortPeer(kFramepeer, {"--port", server.port(), "--raw", "4096x4096", shortFile});
    const int shortStatus = shortPeer.waitExit();
    EXPECT_EQ(shortStatus, exited(1)) << describe(shortStatus) << "\n" << shortPeer.log();
    EXPECT_NE(shortPeer.log().find(shortFile + " holds no whole 4096x4096 NV12 frame\n"),
              std::string::npos)
        << shortPeer.log();
    EXPECT_EQ(server.frames().size(), 43u);
}

// A raw file that shrinks while its frames are sent: the frame that is no
// longer whole in it is not sent, and the connection's frames from it on fail.
TEST_F(Framepeer, RawFrameThatCanNoLongerBeReadEndsItsConnection) {
    const std::string file = _dir + "/frames.nv12";
    const size_t frameBytes = 4 * 4 * 3 / 2;
    std::ofstream(file, std::ios::binary) << std::string(3 * frameBytes, 'x');
    FakeServer server(reply(0), /*held=*/true);
    ChildProcess peer(kFramepeer,
                      {"--port", server.port(), "--raw", "4x4", "--frames", "3", "--quiet", file});
    ASSERT_TRUE(server.waitFrames(1)) << peer.log();
    ASSERT_EQ(::truncate(file.c_str(), off_t(frameBytes + 10)), 0);
    server.release();
    const int status = peer.waitExit();
    const std::string log = peer.log();
    EXPECT_EQ(status, exited(1)) << describe(status) << "\n" << log;
    EXPECT_NE(
        log.find("connection 0 frame 1: cannot read raw frame 1 of " + file + ": the file ended\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("1 answered, 0 refused, 2 failed"), std::string::npos) << log;
    EXPECT_EQ(server.frames().size(), 1u);
}

}  // namespace
