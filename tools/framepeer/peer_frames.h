// The client side of the frame protocol: building frames from pictures or raw
// NV12 data, a blocking connection, and reading replies. Used by framepeer,
// the server tests and the server benchmark.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

namespace framepeer {

constexpr uint32_t kMagic = 0x768A359F;
constexpr uint32_t kTypeNv12 = 1;
constexpr uint32_t kTypeCompressed = 2;
// The most boxes a reply holds: a detector reports at most 30 faces
// (FaceRois), and the servers send no more (framefeed_session.h).
constexpr int32_t kMaxReplyBoxes = 30;
constexpr size_t kReplyRecordSize = 21;

inline void putU32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

// A whole frame: the 32-byte header, then the payload.
inline std::vector<uint8_t> buildFrame(uint32_t type, int width, int height,
                                       const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f(32 + payload.size(), 0);
    putU32(f, 0, kMagic);
    putU32(f, 4, uint32_t(width));
    putU32(f, 8, uint32_t(height));
    putU32(f, 12, uint32_t(width));
    putU32(f, 16, type);
    putU32(f, 28, uint32_t(payload.size()));
    if (!payload.empty()) std::memcpy(f.data() + 32, payload.data(), payload.size());
    return f;
}

// NV12 bytes of a BGR picture; odd sizes lose their last row or column.
inline std::vector<uint8_t> bgrToNv12(const cv::Mat& bgrIn, int* width, int* height) {
    cv::Mat bgr = bgrIn(cv::Rect(0, 0, bgrIn.cols & ~1, bgrIn.rows & ~1));
    const int w = bgr.cols;
    const int h = bgr.rows;
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    std::vector<uint8_t> nv12(size_t(w) * h * 3 / 2);
    const uint8_t* src = i420.ptr<uint8_t>(0);
    std::memcpy(nv12.data(), src, size_t(w) * h);
    const uint8_t* u = src + size_t(w) * h;
    const uint8_t* v = u + size_t(w / 2) * (h / 2);
    uint8_t* uv = nv12.data() + size_t(w) * h;
    for (size_t i = 0; i < size_t(w / 2) * (h / 2); ++i) {
        uv[2 * i] = u[i];
        uv[2 * i + 1] = v[i];
    }
    *width = w;
    *height = h;
    return nv12;
}

inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

struct Record {
    uint8_t code;
    float score, x1, y1, x2, y2;
};

// One reply: count (-1: the frame was refused) and its records.
struct Reply {
    bool ok = false;        // a whole reply arrived
    bool badCount = false;  // the count is neither -1 nor 0 to kMaxReplyBoxes
    int32_t count = 0;
    std::vector<Record> records;
};

// A blocking TCP connection. Reads give up after `timeoutSec` so that a
// silent server cannot hang the caller.
class Connection {
  public:
    Connection(const std::string& host, uint16_t port, int timeoutSec = 30) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return;
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (_fd < 0) {
            _socketError = errno;
            freeaddrinfo(res);
            return;
        }
        timeval tv{timeoutSec, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        int one = 1;
        ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        _connected = ::connect(_fd, res->ai_addr, res->ai_addrlen) == 0;
        freeaddrinfo(res);
    }
    ~Connection() {
        if (_fd >= 0) ::close(_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return _connected; }
    // The errno of a socket() that failed (e.g. EMFILE when the process has
    // no descriptor left), 0 when the socket was made.
    int socketError() const { return _socketError; }

    bool sendAll(const uint8_t* p, size_t n) {
        while (n) {
            ssize_t k = ::send(_fd, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= size_t(k);
        }
        return true;
    }
    bool sendAll(const std::vector<uint8_t>& v) { return sendAll(v.data(), v.size()); }

    bool recvExact(uint8_t* p, size_t n) {
        while (n) {
            ssize_t k = ::recv(_fd, p, n, 0);
            if (k <= 0) return false;
            p += k;
            n -= size_t(k);
        }
        return true;
    }

    // The next reply. A count that no server sends (below -1 or above
    // kMaxReplyBoxes) gives badCount, not ok, and nothing more is read.
    Reply recvReply() {
        Reply r;
        uint8_t head[4];
        if (!recvExact(head, 4)) return r;
        std::memcpy(&r.count, head, 4);
        if (r.count < -1 || r.count > kMaxReplyBoxes) {
            r.badCount = true;
            return r;
        }
        if (r.count > 0) {
            std::vector<uint8_t> body(size_t(r.count) * kReplyRecordSize);
            if (!recvExact(body.data(), body.size())) return r;
            for (int32_t i = 0; i < r.count; ++i) {
                const uint8_t* rec = body.data() + kReplyRecordSize * size_t(i);
                Record x;
                x.code = rec[0];
                std::memcpy(&x.score, rec + 1, 4);
                std::memcpy(&x.x1, rec + 5, 4);
                std::memcpy(&x.y1, rec + 9, 4);
                std::memcpy(&x.x2, rec + 13, 4);
                std::memcpy(&x.y2, rec + 17, 4);
                r.records.push_back(x);
            }
        }
        r.ok = true;
        return r;
    }

    // True when the server closed the connection (rather than sent bytes or
    // stayed silent until the read timeout).
    bool closedByPeer() {
        uint8_t b;
        return ::recv(_fd, &b, 1, 0) == 0;
    }

  private:
    int _fd = -1;
    int _socketError = 0;
    bool _connected = false;
};

}  // namespace framepeer
