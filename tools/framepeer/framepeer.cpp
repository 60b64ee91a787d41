// framepeer: streams frames to a frame server and prints each reply.
//
//   framepeer [options] FILE
//     --host H          server address (127.0.0.1)
//     --port P          server port (36729)
//     --type 1|2        1: send the picture as raw NV12; 2: send the file's
//                       bytes as a compressed picture (default 2 for pictures)
//     --raw WxH         FILE holds raw NV12 frames of W x H, sent as type 1,
//                       one after the other (cycling when N exceeds them),
//                       each read from FILE as it is sent
//     --frames N        frames per connection (1)
//     --connections M   connections, each in its own thread (1; at most
//                       kMaxConnections)
//     --quiet           print only the summary
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "filebuffer.h"
#include "peer_frames.h"

namespace {

// Each connection holds a socket and a thread. 1000 sockets, with the standard
// streams and FILE, stay within the usual default limit of 1024 open files, and
// 1000 threads' stacks within what a 64-bit process can map; a server takes at
// most 32 connections at a time anyway, the rest only meet its refusal.
constexpr int kMaxConnections = 1000;

void usage() {
    std::fprintf(stderr,
                 "usage: framepeer [--host H] [--port P] [--type 1|2] [--raw WxH] [--frames N]\n"
                 "                 [--connections M] [--quiet] FILE\n"
                 "       M is 1 to %d\n",
                 kMaxConnections);
}

// The whole NV12 frames of a raw file, read as they are sent: a frame goes out
// as its header and then its bytes, read from the file a chunk at a time into
// the sending connection's own buffer. So a connection holds one chunk,
// whatever the sizes of the frames and of the file.
class RawFrames {
  public:
    static constexpr size_t kChunkBytes = 64 * 1024;

    // Takes `fd`, open on a regular file that holds `count` whole frames.
    RawFrames(int fd, int width, int height, size_t frameBytes, size_t count)
        : _fd(fd),
          _frameBytes(frameBytes),
          _count(count),
          _header(framepeer::buildFrame(framepeer::kTypeNv12, width, height, {})) {
        framepeer::putU32(_header, 28, uint32_t(frameBytes));
    }
    ~RawFrames() { ::close(_fd); }
    RawFrames(const RawFrames&) = delete;
    RawFrames& operator=(const RawFrames&) = delete;

    size_t count() const { return _count; }

    enum class Sent { Whole, ReadFailed, SendFailed };
    // Sends frame `index` on `conn` through `chunk` (kChunkBytes). On
    // ReadFailed, `why` says why the file gave no more bytes.
    Sent send(framepeer::Connection& conn, size_t index, std::vector<uint8_t>& chunk,
              std::string* why) const {
        std::memcpy(chunk.data(), _header.data(), _header.size());
        size_t used = _header.size();
        off_t at = off_t(index * _frameBytes);
        for (size_t left = _frameBytes; left > 0;) {
            const ssize_t n =
                ::pread(_fd, chunk.data() + used, std::min(left, kChunkBytes - used), at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                *why = n < 0 ? std::generic_category().message(errno) : "the file ended";
                return Sent::ReadFailed;
            }
            used += size_t(n);
            at += n;
            left -= size_t(n);
            if (used == kChunkBytes || left == 0) {
                if (!conn.sendAll(chunk.data(), used)) return Sent::SendFailed;
                used = 0;
            }
        }
        return Sent::Whole;
    }

  private:
    int _fd;
    size_t _frameBytes;
    size_t _count;
    std::vector<uint8_t> _header;
};

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 36729;
    int type = 2;
    int rawW = 0, rawH = 0;
    long frames = 1;
    int connections = 1;
    bool quiet = false;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--host") {
            host = next();
        } else if (a == "--port") {
            port = std::atoi(next().c_str());
        } else if (a == "--type") {
            type = std::atoi(next().c_str());
        } else if (a == "--raw") {
            if (std::sscanf(next().c_str(), "%dx%d", &rawW, &rawH) != 2) {
                usage();
                return 2;
            }
            type = 1;
        } else if (a == "--frames") {
            frames = std::atol(next().c_str());
        } else if (a == "--connections") {
            connections = std::atoi(next().c_str());
        } else if (a == "--quiet") {
            quiet = true;
        } else if (!a.empty() && a[0] == '-') {
            usage();
            return 2;
        } else {
            file = a;
        }
    }
    if (file.empty() || (type != 1 && type != 2) || frames < 1 || connections < 1 ||
        connections > kMaxConnections || port <= 0 || port > 65535) {
        usage();
        return 2;
    }

    // The frames to send: the picture's one frame, or the raw file's frames in
    // turn. Only a regular file is read: a folder, named pipe or device is
    // refused before it is opened, so it can neither crash nor block the
    // program.
    std::vector<uint8_t> picture;
    std::unique_ptr<RawFrames> raw;
    std::string why;
    if (rawW > 0) {
        const int fd = filebuffer::open_regular(file, &why);
        struct stat st;
        if (fd >= 0 && ::fstat(fd, &st) != 0) {
            why = std::generic_category().message(errno);
            ::close(fd);
        } else if (fd >= 0) {
            const size_t frameBytes = size_t(rawW) * rawH * 3 / 2;
            const size_t count = frameBytes ? size_t(st.st_size) / frameBytes : 0;
            if (count == 0) {
                std::fprintf(stderr, "%s holds no whole %dx%d NV12 frame\n", file.c_str(), rawW,
                             rawH);
                ::close(fd);
                return 1;
            }
            raw = std::make_unique<RawFrames>(fd, rawW, rawH, frameBytes, count);
        }
        if (!raw) {
            std::fprintf(stderr, "cannot read raw frames %s: %s\n", file.c_str(), why.c_str());
            return 1;
        }
    } else {
        std::vector<uint8_t> bytes;
        if (!filebuffer::read_regular(file, &bytes, &why)) {
            std::fprintf(stderr, "cannot read picture %s: %s\n", file.c_str(), why.c_str());
            return 1;
        }
        // imdecode refuses an empty buffer with an exception.
        cv::Mat bgr;
        if (!bytes.empty()) bgr = cv::imdecode(bytes, cv::IMREAD_COLOR);
        if (bgr.empty() || bgr.cols < 2 || bgr.rows < 2) {
            std::fprintf(stderr, "cannot read picture %s\n", file.c_str());
            return 1;
        }
        int w = 0, h = 0;
        auto nv12 = framepeer::bgrToNv12(bgr, &w, &h);
        if (type == 1) {
            picture = framepeer::buildFrame(framepeer::kTypeNv12, w, h, nv12);
        } else {
            picture = framepeer::buildFrame(framepeer::kTypeCompressed, w, h, bytes);
        }
    }

    std::mutex printMutex;
    std::atomic<long> answered{0}, refused{0}, failed{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    threads.reserve(size_t(connections));
    for (int c = 0; c < connections; ++c) {
        auto run = [&, c]() {
            framepeer::Connection conn(host, uint16_t(port));
            if (!conn.connected()) {
                std::lock_guard<std::mutex> lock(printMutex);
                if (conn.socketError()) {
                    std::fprintf(stderr, "connection %d: cannot make a socket: %s\n", c,
                                 std::generic_category().message(conn.socketError()).c_str());
                } else {
                    std::fprintf(stderr, "connection %d: cannot connect to %s:%d\n", c,
                                 host.c_str(), port);
                }
                failed += frames;
                return;
            }
            std::vector<uint8_t> chunk(raw ? RawFrames::kChunkBytes : 0);
            for (long i = 0; i < frames; ++i) {
                bool sent;
                if (raw) {
                    const size_t index = size_t(i) % raw->count();
                    std::string readWhy;
                    const auto s = raw->send(conn, index, chunk, &readWhy);
                    if (s == RawFrames::Sent::ReadFailed) {
                        std::lock_guard<std::mutex> lock(printMutex);
                        std::fprintf(stderr,
                                     "connection %d frame %ld: cannot read raw frame %zu of %s: "
                                     "%s\n",
                                     c, i, index, file.c_str(), readWhy.c_str());
                        failed += frames - i;
                        return;
                    }
                    sent = s == RawFrames::Sent::Whole;
                } else {
                    sent = conn.sendAll(picture);
                }
                framepeer::Reply r;
                if (sent) r = conn.recvReply();
                if (r.badCount) {
                    std::lock_guard<std::mutex> lock(printMutex);
                    std::fprintf(stderr,
                                 "connection %d frame %ld: bad reply: count %d (a reply holds -1 "
                                 "or 0 to %d boxes)\n",
                                 c, i, r.count, framepeer::kMaxReplyBoxes);
                    failed += frames - i;
                    return;
                }
                if (!r.ok) {
                    std::lock_guard<std::mutex> lock(printMutex);
                    std::fprintf(stderr, "connection %d frame %ld: no reply\n", c, i);
                    failed += frames - i;
                    return;
                }
                if (r.count < 0) {
                    ++refused;
                } else {
                    ++answered;
                }
                if (quiet) continue;
                std::lock_guard<std::mutex> lock(printMutex);
                if (r.count < 0) {
                    std::printf("connection %d frame %ld: refused\n", c, i);
                    continue;
                }
                std::printf("connection %d frame %ld: %d box(es)\n", c, i, r.count);
                for (const auto& x : r.records) {
                    std::printf("  code %u score %.2f box (%.4f, %.4f) - (%.4f, %.4f)\n", x.code,
                                x.score, x.x1, x.y1, x.x2, x.y2);
                }
            }
        };
        // Out of threads, the connections not yet started are not made; the
        // ones that run finish.
        try {
            threads.emplace_back(run);
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(printMutex);
            std::fprintf(stderr,
                         "connection %d: cannot start its thread: %s; %d of %d connections not "
                         "made\n",
                         c, e.what(), connections - c, connections);
            for (int k = c; k < connections; ++k) failed += frames;
            break;
        }
    }
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld answered, %ld refused, %ld failed in %.3f s (%.1f frames/s)\n",
                answered.load(), refused.load(), failed.load(), secs,
                secs > 0 ? double(answered + refused) / secs : 0.0);
    return failed ? 1 : 0;
}
