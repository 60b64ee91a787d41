// Helpers for the toolkit and frame-session tests: a log line recorder, frame
// builders and a blocking loopback client.
#pragma once

#include <arpa/inet.h>
#include <glog/logging.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../log_capture.h"

inline void putU32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

// A frame: header fields as given, `payload` after it.
inline std::vector<uint8_t> makeFrame(uint32_t type, int32_t width, int32_t height, int32_t stride,
                                      uint32_t len, const std::vector<uint8_t>& payload,
                                      uint32_t magic = 0x768A359F) {
    std::vector<uint8_t> f(32 + payload.size(), 0xEE);
    putU32(f, 0, magic);
    putU32(f, 4, uint32_t(width));
    putU32(f, 8, uint32_t(height));
    putU32(f, 12, uint32_t(stride));
    putU32(f, 16, type);
    putU32(f, 28, len);
    if (!payload.empty()) std::memcpy(f.data() + 32, payload.data(), payload.size());
    return f;
}

// A type-1 frame of w x h with a luma ramp and neutral chroma.
inline std::vector<uint8_t> makeNv12Frame(int w, int h) {
    std::vector<uint8_t> pix(size_t(w) * h * 3 / 2, 128);
    for (size_t i = 0; i < size_t(w) * h; ++i) pix[i] = uint8_t(i * 7);
    return makeFrame(1, w, h, w, uint32_t(pix.size()), pix);
}

// A blocking loopback client. Reads give up after 20 s so a broken server
// fails the test instead of hanging it.
class LoopbackClient {
  public:
    explicit LoopbackClient(uint16_t port) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{20, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        int one = 1;
        ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _connected = ::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~LoopbackClient() {
        if (_fd >= 0) ::close(_fd);
    }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return _connected; }
    // The client's own port, as the server sees it.
    uint16_t localPort() const {
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }
    bool sendAll(const std::vector<uint8_t>& bytes) { return sendAll(bytes.data(), bytes.size()); }
    bool sendAll(const uint8_t* p, size_t n) {
        while (n) {
            ssize_t k = ::send(_fd, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= size_t(k);
        }
        return true;
    }
    // Exactly n bytes, or fewer when the peer closes or the read times out.
    std::vector<uint8_t> recvExact(size_t n) {
        std::vector<uint8_t> out(n);
        size_t got = 0;
        while (got < n) {
            ssize_t k = ::recv(_fd, out.data() + got, n - got, 0);
            if (k <= 0) break;
            got += size_t(k);
        }
        out.resize(got);
        return out;
    }
    // One DetectionReply: count, then 21 bytes per record. Empty on failure.
    std::vector<uint8_t> recvReply() {
        auto head = recvExact(4);
        if (head.size() != 4) return {};
        int32_t count;
        std::memcpy(&count, head.data(), 4);
        if (count <= 0) return head;
        auto body = recvExact(size_t(count) * 21);
        head.insert(head.end(), body.begin(), body.end());
        return head;
    }
    // True once the server has closed the connection.
    bool closedByPeer() {
        uint8_t b;
        return ::recv(_fd, &b, 1, 0) == 0;
    }
    void close() {
        ::close(_fd);
        _fd = -1;
    }

  private:
    int _fd = -1;
    bool _connected = false;
};

inline int32_t replyCount(const std::vector<uint8_t>& reply) {
    int32_t c = 0;
    if (reply.size() >= 4) std::memcpy(&c, reply.data(), 4);
    return c;
}
