// Per-connection objects of the TCP server.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "Socket.h"

class TcpServer;

class SocketHelper {
  public:
    explicit SocketHelper(const Socket::Ptr& sock);
    virtual ~SocketHelper();

    // Queues a buffer for the peer; -1 when the connection is closed.
    virtual ssize_t send(const std::shared_ptr<Buffer>& buf);
    // Ends the connection; `onError` then receives `ex` (later, on the
    // poller thread).
    virtual void shutdown();
    virtual void onRecv(const std::shared_ptr<Buffer>& buf) = 0;
    virtual void onError(const SockException& err) = 0;
    virtual void onManager() = 0;

    const Socket::Ptr& getSock() const { return _sock; }
    const EventPoller::Ptr& getPoller() const { return _sock->getPoller(); }
    std::string get_peer_ip() const { return _sock->get_peer_ip(); }
    uint16_t get_peer_port() const { return _sock->get_peer_port(); }

  private:
    Socket::Ptr _sock;
};

class TcpSession : public SocketHelper, public std::enable_shared_from_this<TcpSession> {
  public:
    using Ptr = std::shared_ptr<TcpSession>;

    explicit TcpSession(const Socket::Ptr& sock);
    ~TcpSession() override;

    virtual void attachServer(const TcpServer&) {}
    // A text naming the connection, unique in the process.
    virtual std::string getIdentifier() const;

  private:
    std::string _id;
};
