// framepeer: streams frames to a frame server and prints each reply.
//
//   framepeer [options] FILE
//     --host H          server address (127.0.0.1)
//     --port P          server port (36729)
//     --type 1|2        1: send the picture as raw NV12; 2: send the file's
//                       bytes as a compressed picture (default 2 for pictures)
//     --raw WxH         FILE holds raw NV12 frames of W x H, sent as type 1,
//                       one after the other (cycling when N exceeds them)
//     --frames N        frames per connection (1)
//     --connections M   connections, each in its own thread (1; at most
//                       kMaxConnections)
//     --quiet           print only the summary
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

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

    // The frames to send, in order.
    std::vector<std::vector<uint8_t>> pool;
    // Only a regular file is read: a folder, named pipe or device is refused
    // before it is opened, so it can neither crash nor block the program.
    std::vector<uint8_t> bytes;
    std::string why;
    if (rawW > 0) {
        if (!filebuffer::read_regular(file, &bytes, &why)) {
            std::fprintf(stderr, "cannot read raw frames %s: %s\n", file.c_str(), why.c_str());
            return 1;
        }
        const size_t frameBytes = size_t(rawW) * rawH * 3 / 2;
        for (size_t at = 0; frameBytes && at + frameBytes <= bytes.size(); at += frameBytes) {
            std::vector<uint8_t> pix(bytes.begin() + long(at),
                                     bytes.begin() + long(at + frameBytes));
            pool.push_back(framepeer::buildFrame(framepeer::kTypeNv12, rawW, rawH, pix));
        }
        if (pool.empty()) {
            std::fprintf(stderr, "%s holds no whole %dx%d NV12 frame\n", file.c_str(), rawW, rawH);
            return 1;
        }
    } else {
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
            pool.push_back(framepeer::buildFrame(framepeer::kTypeNv12, w, h, nv12));
        } else {
            pool.push_back(framepeer::buildFrame(framepeer::kTypeCompressed, w, h, bytes));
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
            for (long i = 0; i < frames; ++i) {
                const auto& f = pool[size_t(i) % pool.size()];
                framepeer::Reply r;
                if (conn.sendAll(f)) r = conn.recvReply();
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
            failed += frames * (connections - c);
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
