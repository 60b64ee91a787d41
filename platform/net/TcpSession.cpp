/*
 * Wraps each connection: the helper owns its Socket and closes it silently on destruction, and
 * TcpSession adds a process-unique identifier. shutdown goes through emitErr, so it ends like any
 * socket error.
 */
#include "TcpSession.h"

#include <atomic>

#include "TcpServer.h"

SocketHelper::SocketHelper(const Socket::Ptr& sock) : _sock(sock) {}

SocketHelper::~SocketHelper() {
    if (_sock) _sock->closeSock();
}

ssize_t SocketHelper::send(const std::shared_ptr<Buffer>& buf) { return _sock->send(buf); }

void SocketHelper::shutdown() { _sock->emitErr(SockException("self shutdown", Err_shutdown)); }

namespace {
std::string nextIdentifier() {
    // Atomic, so sessions on different pollers get distinct ids; the first is 1.
    static std::atomic<uint64_t> counter{0};
    return std::to_string(++counter);
}
}  // namespace

TcpSession::TcpSession(const Socket::Ptr& sock) : SocketHelper(sock), _id(nextIdentifier()) {}

TcpSession::~TcpSession() = default;

std::string TcpSession::getIdentifier() const { return _id; }
