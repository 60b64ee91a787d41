// The event-loop TCP server: a listening socket per event poller, one session
// per accepted connection, and the small buffer, exception and text classes
// that go with it.
#pragma once

#include <glog/logging.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "EventPoller.h"
#include "Socket.h"
#include "TcpSession.h"
#include "Timer.h"

class noncopyable {
  protected:
    noncopyable() = default;
    ~noncopyable() = default;

  public:
    noncopyable(const noncopyable&) = delete;
    noncopyable& operator=(const noncopyable&) = delete;
};

// A block of bytes.
class Buffer : public noncopyable {
  public:
    using Ptr = std::shared_ptr<Buffer>;

    virtual ~Buffer() = default;
    virtual char* data() const = 0;
    virtual size_t size() const = 0;
    // The size() bytes from data().
    virtual std::string toString() const { return std::string(data(), size()); }
    virtual size_t getCapacity() const { return size(); }
};

// A heap byte block of fixed capacity whose size can be set up to it.
class BufferRaw : public Buffer {
  public:
    using Ptr = std::shared_ptr<BufferRaw>;

    explicit BufferRaw(size_t capacity = 0)
        : _data(capacity ? new char[capacity] : nullptr), _capacity(capacity) {}
    ~BufferRaw() override { delete[] _data; }

    char* data() const override { return _data; }
    size_t size() const override { return _size; }
    size_t getCapacity() const override { return _capacity; }

    void setSize(size_t size) {
        if (size > _capacity) {
            throw std::invalid_argument("Buffer::setSize out of range");
        }
        _size = size;
    }

  private:
    char* _data = nullptr;
    size_t _size = 0;
    size_t _capacity = 0;
};

class SockException : public std::exception {
  public:
    explicit SockException(const std::string& msg = "", int code = Err_success, int customCode = 0)
        : _msg(msg), _code(code), _customCode(customCode) {}
    ~SockException() override = default;

    const char* what() const noexcept override { return _msg.c_str(); }
    int getErrCode() const { return _code; }
    int getCustomCode() const { return _customCode; }
    explicit operator bool() const { return _code != Err_success; }

  private:
    std::string _msg;
    int _code;
    int _customCode;
};

// A string builder: every value streamed in is appended to the string.
class _StrPrinter : public std::string {
  public:
    _StrPrinter() = default;

    template <typename T>
    _StrPrinter& operator<<(T&& value) {
        _stream << std::forward<T>(value);
        this->std::string::operator=(_stream.str());
        return *this;
    }

  private:
    std::ostringstream _stream;
};

// What the session maker gives for one connection: the session, and a weak
// link to the server that accepted it.
class TcpSessionHelper {
  public:
    using Ptr = std::shared_ptr<TcpSessionHelper>;

    TcpSessionHelper(const std::weak_ptr<TcpServer>& server, TcpSession::Ptr session)
        : _server(server), _session(std::move(session)) {}
    // A session released after its server is gone is told so.
    ~TcpSessionHelper() {
        if (!_server.lock()) {
            _session->onError(SockException("Tcp server shutdown!", Err_shutdown, 0));
        }
    }

    const TcpSession::Ptr& session() const { return _session; }

  private:
    std::weak_ptr<TcpServer> _server;
    TcpSession::Ptr _session;
};

class TcpServer : public std::enable_shared_from_this<TcpServer> {
  public:
    using Ptr = std::shared_ptr<TcpServer>;
    using SessionMaker =
        std::function<TcpSessionHelper::Ptr(const std::weak_ptr<TcpServer>&, const Socket::Ptr&)>;

    // A server on `poller`; a null poller picks the pool's next one, or,
    // with `dedicatedPoller`, a new poller of the server's own outside the
    // pool.
    explicit TcpServer(const EventPoller::Ptr& poller = nullptr, bool dedicatedPoller = false);
    virtual ~TcpServer();

    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Listens on host:port; each accepted connection gets a SessionType made
    // from its socket. Throws std::runtime_error when the address cannot be
    // bound.
    template <typename SessionType>
    void start_l(uint16_t port, const std::string& host = "0.0.0.0", uint32_t backlog = 1024) {
        _session_alloc = [](const std::weak_ptr<TcpServer>& server, const Socket::Ptr& sock) {
            auto session = std::make_shared<SessionType>(sock);
            return std::make_shared<TcpSessionHelper>(server, session);
        };
        setupAccept();
        if (!_socket->listen(port, host, backlog)) {
            std::string err = (_StrPrinter() << "listen on " << host << ":" << port
                                             << " failed: " << get_uv_errmsg(true));
            throw std::runtime_error(err);
        }
        std::weak_ptr<TcpServer> weakSelf = shared_from_this();
        _timer = std::make_shared<Timer>(
            2.0f,
            [weakSelf]() -> bool {
                if (auto strongSelf = weakSelf.lock()) {
                    strongSelf->onManagerSession();
                }
                return true;
            },
            _poller, true);
        LOG(INFO) << "TCP Server listening on " << host << ":" << port;
    }

    // The clone of this server for another poller.
    virtual Ptr onCreatServer(const EventPoller::Ptr& poller) {
        return std::make_shared<TcpServer>(poller, false);
    }

    // Serves `that` server's port with its session maker from this server's
    // poller. Throws std::runtime_error when `that` does not listen.
    void copyFrom(const Ptr& that);

    // Housekeeping: the onManager hook of every session of this server.
    void onManagerSession();

    const EventPoller::Ptr& getPoller() const { return _poller; }
    // The port listened on (0 before start_l / copyFrom).
    uint16_t getPort() const;
    // Sessions now open on this server (read on the server's poller thread
    // or where no connection can change it).
    size_t sessionCount() const { return _session_map.size(); }

    // The clones of this server, by poller.
    std::unordered_map<const EventPoller*, Ptr> _cloned_server;

  protected:
    void setupAccept();
    void onAcceptConnection(const Socket::Ptr& sock);

    SessionMaker _session_alloc;
    EventPoller::Ptr _poller;
    Socket::Ptr _socket;
    std::shared_ptr<Timer> _timer;
    std::unordered_map<const TcpSession*, TcpSessionHelper::Ptr> _session_map;
};
