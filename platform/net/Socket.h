// Non-blocking TCP sockets on an event poller: listening sockets that accept
// connections on their poller, and connected sockets that read into a
// buffer and queue what they send.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "EventPoller.h"

class Buffer;
class BufferRaw;
class SockException;

// Error codes carried by SockException.
enum ErrCode {
    Err_success = 0,
    Err_eof = 1,      // the peer closed the connection
    Err_timeout = 2,  // a send did not drain in time
    Err_refused = 3,
    Err_dns = 4,
    Err_shutdown = 5,  // closed on purpose, by this side
    Err_other = 6,     // any other socket error, or a failure of a handler
};

// Text of the last socket error recorded on the calling thread (netErr
// true), or of errno (netErr false).
std::string get_uv_errmsg(bool netErr = true);

class Socket : public std::enable_shared_from_this<Socket> {
  public:
    using Ptr = std::shared_ptr<Socket>;
    using onReadCB = std::function<void(const std::shared_ptr<Buffer>&)>;
    using onErrCB = std::function<void(const SockException&)>;
    using onAcceptCB = std::function<void(const Ptr&)>;

    // A closed socket on `poller` (the pool's next poller when null).
    explicit Socket(const EventPoller::Ptr& poller);
    ~Socket();

    // Binds `host`:`port` and listens; accepted connections go to the accept
    // callback on this socket's poller. False (with the reason left for
    // get_uv_errmsg) when the address cannot be bound.
    bool listen(uint16_t port, const std::string& host = "0.0.0.0", unsigned backlog = 1024);
    // Accepts on `other`'s listening socket too, from this socket's poller.
    bool cloneListen(const Socket& other);

    void setOnAccept(onAcceptCB cb);
    void setOnRead(onReadCB cb);
    void setOnErr(onErrCB cb);
    // Bytes handed to send() that cannot be written for this long end the
    // connection with Err_timeout. 0 turns the limit off.
    void setSendTimeOutSecond(uint32_t second);
    // The buffer that each chunk is read into (its capacity is the chunk
    // size). Default: 64 KiB.
    void setReadBuffer(const std::shared_ptr<BufferRaw>& buf);

    std::string get_peer_ip() const { return _peerIp; }
    uint16_t get_peer_port() const { return _peerPort; }
    std::string get_local_ip() const;
    uint16_t get_local_port() const;

    // Queues the buffer's bytes for the peer; returns their count, or -1 when
    // the socket is closed. Safe from any thread.
    ssize_t send(const std::shared_ptr<Buffer>& buf);
    // Closes the socket and reports `ex` once through the error callback.
    // Off the poller's thread it happens later, on the poller.
    void emitErr(const SockException& ex);
    // Closes without reporting anything.
    void closeSock();
    bool alive() const;

    const EventPoller::Ptr& getPoller() const { return _poller; }

    // Internal: starts reading a newly accepted connection.
    void startRead();

  private:
    friend struct SocketAccess;
    struct Impl;
    EventPoller::Ptr _poller;
    std::unique_ptr<Impl> _impl;
    std::string _peerIp;
    uint16_t _peerPort = 0;
};
