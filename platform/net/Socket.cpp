/*
 * Runs non-blocking TCP sockets on an Asio poller, with every handler on that poller's thread. A
 * listening socket keeps one async_accept pending at a time and gives each accepted peer a new
 * Socket on the same poller. A connected socket waits for readability, reads synchronously into
 * its read buffer and hands the chunks to the read callback. Sends from any thread go into a
 * mutex-guarded queue, and a single flush drains it on the poller, timing any stall. Queued
 * handlers capture a shared Ptr, so a Socket stays alive while work for it is pending.
 */
#include "Socket.h"

#include <glog/logging.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>

#include "NetAsio.h"
#include "TcpServer.h"

namespace {
// Per thread, so get_uv_errmsg reports the failure recorded on the same thread that saw it; the
// value stays until the next recordError there.
thread_local int t_lastSocketError = 0;

// Only the numeric value is kept; get_uv_errmsg later turns it into text with strerror, as an
// errno.
void recordError(const asio::error_code& ec) { t_lastSocketError = ec.value(); }

// Capacity of the read buffer made on the first readable event when setReadBuffer supplied none.
constexpr size_t kDefaultReadBuffer = 64 * 1024;
// Bytes taken from the kernel per read call when the read buffer is smaller.
constexpr size_t kReadBlock = 256 * 1024;
// Read calls in a row on one connection before it yields to the other
// connections of its poller. The handler may spend a long time per frame (a
// detector run), so a connection whose peer streams without pause must give
// way after one block, or the poller's other connections wait for its whole
// stream.
constexpr int kReadRounds = 1;
}  // namespace

// Both sources go through strerror, so a recorded Asio code reads as a system error text.
std::string get_uv_errmsg(bool netErr) {
    int code = netErr ? t_lastSocketError : errno;
    return std::strerror(code);
}

// One object holds both an acceptor and a stream socket: a listening Socket uses the acceptor and
// a connected one uses sock, so address lookups try the acceptor first.
struct Socket::Impl {
    explicit Impl(asio::io_context& ctx) : acceptor(ctx), sock(ctx), sendTimer(ctx) {}

    asio::ip::tcp::acceptor acceptor;
    asio::ip::tcp::socket sock;
    asio::steady_timer sendTimer;
    bool sendTimerArmed = false;  // a stalled send is being timed
    // Example: the first stall arms round 1; the queue drains and disarms it; a second stall arms
    // round 2, so a round-1 expiry still queued finds 2 and does nothing.
    uint64_t sendTimerRound = 0;  // which arming a timer expiry belongs to
    // The same buffer is refilled for every chunk, so a read handler must take the bytes before it
    // returns.
    std::shared_ptr<BufferRaw> readBuffer;

    onReadCB onRead;
    onErrCB onErr;
    onAcceptCB onAccept;

    std::mutex sendMutex;  // guards sendQueue and closed
    std::deque<std::shared_ptr<Buffer>> sendQueue;
    size_t sendOffset = 0;  // bytes of the queue's front already written
    // Set by the send that queues into an idle socket, which then starts exactly one flush; later
    // sends only append. flush clears it when the queue empties or the socket is closed.
    bool writing = false;   // a flush is running or waiting for the socket
    bool closed = false;
    // Set once on the poller by emitErr or closeSock; it stops the read loop and further error
    // reports.
    bool errEmitted = false;
    // Makes startRead idempotent, so a second call cannot start a second read loop.
    bool reading = false;
    // armSendTimer does nothing while this is 0.
    uint32_t sendTimeoutSec = 10;
};

// Operations that run on the socket's poller thread.
struct SocketAccess {
    // Static helpers that reach Socket's private state through friendship; each runs on the
    // socket's poller thread.
    static void doAccept(const Socket::Ptr& self);
    static void doRead(const Socket::Ptr& self);
    static void onReadable(const Socket::Ptr& self);
    static bool deliver(const Socket::Ptr& self, const std::shared_ptr<BufferRaw>& buf);
    static void flush(const Socket::Ptr& self);
    static void armSendTimer(const Socket::Ptr& self);
    static void closeNow(Socket& self);
};

// A null poller takes the pool's next one; _impl may use _poller here because _poller is declared
// first.
Socket::Socket(const EventPoller::Ptr& poller)
    : _poller(poller ? poller : EventPollerPool::Instance().getPoller()),
      _impl(new Impl(_poller->context())) {}

Socket::~Socket() {
    // The handlers that may still be queued hold this object, so by now none
    // of them is left; the descriptors close with the Asio objects.
    asio::error_code ec;
    _impl->sendTimer.cancel();
    _impl->acceptor.close(ec);
    _impl->sock.close(ec);
}

// The first failing step of open, reuse, bind, listen or non_blocking records its error and leaves
// the acceptor closed; the accept loop starts only after all succeed.
bool Socket::listen(uint16_t port, const std::string& host, unsigned backlog) {
    asio::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) {
        recordError(ec);
        return false;
    }
    asio::ip::tcp::endpoint ep(address, port);
    auto& acc = _impl->acceptor;
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(static_cast<int>(backlog), ec);
    if (!ec) acc.non_blocking(true, ec);
    if (ec) {
        recordError(ec);
        asio::error_code ignored;
        acc.close(ignored);
        return false;
    }
    // The accept loop is always posted, so it starts after listen returns; shared_from_this needs
    // this Socket owned by a shared_ptr.
    Ptr self = shared_from_this();
    _poller->async([self]() { SocketAccess::doAccept(self); });
    return true;
}

// The listening descriptor is duplicated, so both acceptors take connections from one kernel
// queue, each on its own poller; `other` must already be listening.
bool Socket::cloneListen(const Socket& other) {
    if (!other._impl->acceptor.is_open()) {
        recordError(asio::error::not_connected);
        return false;
    }
    // native_handle is not const, hence the cast on `other`.
    int fd = ::dup(const_cast<Socket&>(other)._impl->acceptor.native_handle());
    if (fd < 0) {
        recordError(asio::error_code(errno, asio::error::get_system_category()));
        return false;
    }
    asio::error_code ec;
    auto ep = other._impl->acceptor.local_endpoint(ec);
    if (!ec) _impl->acceptor.assign(ep.protocol(), fd, ec);
    if (!ec) _impl->acceptor.non_blocking(true, ec);
    if (ec) {
        recordError(ec);
        ::close(fd);
        return false;
    }
    Ptr self = shared_from_this();
    _poller->async([self]() { SocketAccess::doAccept(self); });
    return true;
}

void Socket::setOnAccept(onAcceptCB cb) { _impl->onAccept = std::move(cb); }
void Socket::setOnRead(onReadCB cb) { _impl->onRead = std::move(cb); }
void Socket::setOnErr(onErrCB cb) { _impl->onErr = std::move(cb); }
void Socket::setSendTimeOutSecond(uint32_t second) { _impl->sendTimeoutSec = second; }
void Socket::setReadBuffer(const std::shared_ptr<BufferRaw>& buf) { _impl->readBuffer = buf; }

// Returns an empty string (or port 0 below) when the endpoint cannot be read.
std::string Socket::get_local_ip() const {
    asio::error_code ec;
    auto ep = _impl->acceptor.is_open() ? _impl->acceptor.local_endpoint(ec)
                                        : _impl->sock.local_endpoint(ec);
    return ec ? std::string() : ep.address().to_string();
}

uint16_t Socket::get_local_port() const {
    asio::error_code ec;
    auto ep = _impl->acceptor.is_open() ? _impl->acceptor.local_endpoint(ec)
                                        : _impl->sock.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

// Turns false as soon as closeSock or closeNow sets closed, before the poller has finished
// closing.
bool Socket::alive() const {
    std::lock_guard<std::mutex> lock(_impl->sendMutex);
    return !_impl->closed;
}

// Each call leaves one accept pending into a fresh peer on the same poller, and the handler calls
// doAccept again, so accepts chain one at a time until the acceptor closes.
void SocketAccess::doAccept(const Socket::Ptr& self) {
    auto& impl = *self->_impl;
    if (!impl.acceptor.is_open()) return;
    auto peer = std::make_shared<Socket>(self->_poller);
    impl.acceptor.async_accept(peer->_impl->sock, [self, peer](const asio::error_code& ec) {
        // Aborted or closed acceptor: the chain ends here.
        if (ec == asio::error::operation_aborted || !self->_impl->acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors and the like: note it and try again a little
            // later, so a lasting shortage does not spin the poller.
            LOG(ERROR) << "accept failed: " << ec.message();
            // The pause timer is captured by its own handler, which keeps it alive until it fires
            // 100 ms later.
            auto pause = std::make_shared<asio::steady_timer>(self->_poller->context());
            pause->expires_after(std::chrono::milliseconds(100));
            pause->async_wait([self, pause](const asio::error_code&) { doAccept(self); });
            return;
        }
        {
            asio::error_code epErr;
            // If the peer is already gone this fails, and the peer keeps an empty IP and port 0.
            auto remote = peer->_impl->sock.remote_endpoint(epErr);
            if (!epErr) {
                peer->_peerIp = remote.address().to_string();
                peer->_peerPort = remote.port();
            }
            // Needed because onReadable and flush call read_some and write_some directly and count
            // on would_block rather than blocking the poller.
            peer->_impl->sock.non_blocking(true, epErr);
            peer->_impl->sock.set_option(asio::ip::tcp::no_delay(true), epErr);
            // Without an accept callback the peer is released when this handler ends; a throwing
            // callback gets the peer closed silently, and the accept chain goes on in both cases.
            if (self->_impl->onAccept) {
                try {
                    self->_impl->onAccept(peer);
                } catch (const std::exception& ex) {
                    LOG(ERROR) << "accepting a connection failed: " << ex.what();
                    peer->closeSock();
                }
            }
        }
        doAccept(self);
    });
}

// The read loop starts on the poller: inline when already there, posted otherwise.
void Socket::startRead() {
    Ptr self = shared_from_this();
    auto start = [self]() {
        if (self->_impl->reading) return;
        self->_impl->reading = true;
        SocketAccess::doRead(self);
    };
    if (_poller->isCurrentThread()) {
        start();
    } else {
        _poller->async(start);
    }
}

// Only waits for readability; onReadable does the reading and calls doRead again, which makes the
// loop.
void SocketAccess::doRead(const Socket::Ptr& self) {
    auto& impl = *self->_impl;
    if (impl.errEmitted) return;
    impl.sock.async_wait(asio::ip::tcp::socket::wait_read, [self](const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted || self->_impl->errEmitted) return;
        if (ec) {
            self->emitErr(SockException(ec.message(), Err_other));
            return;
        }
        onReadable(self);
    });
}

// False tells the reader to stop: the handler threw, which is turned into an error, or the socket
// got closed during the call.
bool SocketAccess::deliver(const Socket::Ptr& self, const std::shared_ptr<BufferRaw>& buf) {
    auto& impl = *self->_impl;
    if (impl.onRead) {
        try {
            impl.onRead(buf);
        } catch (const std::exception& ex) {
            self->emitErr(SockException(ex.what(), Err_other));
            return false;
        }
    }
    return !impl.errEmitted;
}

// Example: a 4 KiB buffer and a read of 10000 bytes into the block give three deliveries of the
// same buffer, sized 4096, 4096 and 1808; a buffer of 256 KiB or more is read into directly.
void SocketAccess::onReadable(const Socket::Ptr& self) {
    auto& impl = *self->_impl;
    if (!impl.readBuffer) impl.readBuffer = std::make_shared<BufferRaw>(kDefaultReadBuffer);
    const std::shared_ptr<BufferRaw> buf = impl.readBuffer;
    const size_t chunk = buf->getCapacity();
    if (chunk == 0) {
        self->emitErr(SockException("the read buffer has no room", Err_other));
        return;
    }
    // A small read buffer is filled from a larger block read with one call:
    // the handler still gets chunks of at most the buffer's capacity, at a
    // fraction of the system calls. The block belongs to the poller's thread.
    thread_local std::unique_ptr<char[]> block(new char[kReadBlock]);
    const bool direct = chunk >= kReadBlock;
    char* dst = direct ? buf->data() : block.get();
    const size_t room = direct ? chunk : kReadBlock;
    // What is already there is read at once, a bounded amount in a row so
    // that the poller's other sockets get their turn.
    for (int round = 0; round < kReadRounds; ++round) {
        asio::error_code ec;
        size_t n = impl.sock.read_some(asio::buffer(dst, room), ec);
        // Nothing left to read: fall through to doRead and wait again.
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec == asio::error::eof) {
            self->emitErr(SockException("end of file", Err_eof));
            return;
        }
        if (ec) {
            self->emitErr(SockException(ec.message(), Err_other));
            return;
        }
        if (direct) {
            buf->setSize(n);
            if (!deliver(self, buf)) return;
            // With one round the loop ends and doRead waits again; a socket with data pending gets
            // its wait completed at once, after the poller's other ready handlers.
            continue;
        }
        for (size_t at = 0; at < n; at += chunk) {
            const size_t m = std::min(chunk, n - at);
            std::memcpy(buf->data(), block.get() + at, m);
            buf->setSize(m);
            if (!deliver(self, buf)) return;
        }
    }
    doRead(self);
}

// The result counts bytes queued, not written; a null buffer gives 0, and an empty one gives 0
// unless the socket is closed, which gives -1.
ssize_t Socket::send(const std::shared_ptr<Buffer>& buf) {
    if (!buf) return 0;
    size_t n = buf->size();
    {
        std::lock_guard<std::mutex> lock(_impl->sendMutex);
        if (_impl->closed) return -1;
        if (n == 0) return 0;
        _impl->sendQueue.push_back(buf);
        if (_impl->writing) return static_cast<ssize_t>(n);
        _impl->writing = true;
    }
    Ptr self = shared_from_this();
    if (_poller->isCurrentThread()) {
        SocketAccess::flush(self);
    } else {
        _poller->async([self]() { SocketAccess::flush(self); });
    }
    return static_cast<ssize_t>(n);
}

// Writes the front buffer from sendOffset until the queue is empty or the socket refuses bytes.
// The lock covers only queue access, so other threads can keep appending during a write; `front`
// keeps its buffer alive if closeNow clears the queue.
void SocketAccess::flush(const Socket::Ptr& self) {
    auto& impl = *self->_impl;
    for (;;) {
        std::shared_ptr<Buffer> front;
        {
            std::lock_guard<std::mutex> lock(impl.sendMutex);
            if (impl.closed) {
                impl.writing = false;
                return;
            }
            if (impl.sendQueue.empty()) {
                impl.writing = false;
                // The drained queue ends the stall, so the next refusal arms a fresh timer.
                impl.sendTimer.cancel();
                impl.sendTimerArmed = false;
                return;
            }
            front = impl.sendQueue.front();
        }
        asio::error_code ec;
        size_t written = impl.sock.write_some(
            asio::buffer(front->data() + impl.sendOffset, front->size() - impl.sendOffset), ec);
        // writing stays true here, so sends in the meantime only append, and the write wait
        // resumes this flush. The timer is not re-armed on progress: the limit runs from the first
        // refusal until the queue fully drains.
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            armSendTimer(self);
            impl.sock.async_wait(asio::ip::tcp::socket::wait_write,
                                 [self](const asio::error_code& waitErr) {
                                     if (waitErr == asio::error::operation_aborted) return;
                                     if (waitErr) {
                                         self->emitErr(SockException(waitErr.message(), Err_other));
                                         return;
                                     }
                                     flush(self);
                                 });
            return;
        }
        if (ec) {
            self->emitErr(SockException(ec.message(), Err_other));
            return;
        }
        // Example: front holds 1000 bytes and 600 are written; the next pass writes the last 400
        // from offset 600, then pops it and resets the offset.
        impl.sendOffset += written;
        if (impl.sendOffset >= front->size()) {
            std::lock_guard<std::mutex> lock(impl.sendMutex);
            impl.sendQueue.pop_front();
            impl.sendOffset = 0;
        }
    }
}

void SocketAccess::armSendTimer(const Socket::Ptr& self) {
    auto& impl = *self->_impl;
    if (impl.sendTimeoutSec == 0) return;
    // One timer per stalled send: it is armed when the socket first refuses
    // bytes and cancelled once the queue drains.
    if (impl.sendTimerArmed) return;
    impl.sendTimerArmed = true;
    const uint64_t round = ++impl.sendTimerRound;
    impl.sendTimer.expires_after(std::chrono::seconds(impl.sendTimeoutSec));
    // Weak so that a pending timer never keeps the socket alive.
    std::weak_ptr<Socket> weakSelf = self;
    impl.sendTimer.async_wait([weakSelf, round](const asio::error_code& ec) {
        // Any error, cancellation included, ends the wait without a report.
        if (ec) return;
        auto strongSelf = weakSelf.lock();
        if (!strongSelf) return;
        auto& impl = *strongSelf->_impl;
        // An expiry that was already queued when the queue drained is stale.
        if (!impl.sendTimerArmed || impl.sendTimerRound != round) return;
        strongSelf->emitErr(SockException("send timeout", Err_timeout));
    });
}

// Marks closed and drops queued buffers under the lock, so concurrent sends return -1; closing the
// Asio objects then ends their pending waits with operation_aborted, which the handlers ignore.
void SocketAccess::closeNow(Socket& self) {
    auto& impl = *self._impl;
    {
        std::lock_guard<std::mutex> lock(impl.sendMutex);
        impl.closed = true;
        impl.sendQueue.clear();
    }
    asio::error_code ec;
    impl.sendTimer.cancel();
    impl.acceptor.close(ec);
    if (impl.sock.is_open()) {
        impl.sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        impl.sock.close(ec);
    }
}

// Only the first call reports: the error callback is swapped out and the other callbacks cleared
// before it runs, releasing what they capture. Off the poller, a copy of ex is posted.
void Socket::emitErr(const SockException& ex) {
    Ptr self = shared_from_this();
    auto emit = [self, ex]() {
        auto& impl = *self->_impl;
        if (impl.errEmitted) return;
        impl.errEmitted = true;
        SocketAccess::closeNow(*self);
        onErrCB cb;
        cb.swap(impl.onErr);
        impl.onRead = nullptr;
        impl.onAccept = nullptr;
        if (cb) cb(ex);
    };
    if (_poller->isCurrentThread()) {
        emit();
    } else {
        _poller->async(emit);
    }
}

// closed is set at once under the lock so sends fail from any thread; the rest happens on the
// poller.
void Socket::closeSock() {
    {
        std::lock_guard<std::mutex> lock(_impl->sendMutex);
        _impl->closed = true;
    }
    Ptr self;
    try {
        self = shared_from_this();
    } catch (const std::bad_weak_ptr&) {
        return;  // being destroyed: the destructor closes
    }
    auto close = [self]() {
        // Stops the read loop and turns any later emitErr into a silent no-op.
        self->_impl->errEmitted = true;
        self->_impl->onErr = nullptr;
        self->_impl->onRead = nullptr;
        self->_impl->onAccept = nullptr;
        SocketAccess::closeNow(*self);
    };
    if (_poller->isCurrentThread()) {
        close();
    } else {
        _poller->async(close);
    }
}
