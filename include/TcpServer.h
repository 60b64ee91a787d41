// The event-loop TCP server: a listening socket per event poller, one session
// per accepted connection, and the small buffer, exception and text classes
// that go with it.
#pragma once

#include <glog/logging.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "EventPoller.h"
#include "Socket.h"
#include "TcpSession.h"
#include "Timer.h"

#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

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

// A byte block of fixed capacity whose size can be set up to it.
//
// Blocks of kMappedBytes or more are mapped from the system and unmapped when
// the buffer goes, so their memory is given back at once. From the heap it
// would not be: glibc raises its mmap threshold to the size of the first such
// block freed, serves later ones from its arenas and keeps them there.
class BufferRaw : public Buffer {
  public:
    using Ptr = std::shared_ptr<BufferRaw>;
    static constexpr size_t kMappedBytes = size_t(1) << 20;

    explicit BufferRaw(size_t capacity = 0) : _data(allocate(capacity)), _capacity(capacity) {}
    ~BufferRaw() override { release(_data, _capacity); }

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
    // Bytes mapped for a block of `capacity`: whole pages.
    static size_t mappedLength(size_t capacity) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        return (capacity + page - 1) / page * page;
    }
    static char* allocate(size_t capacity) {
        if (capacity == 0) return nullptr;
        if (capacity < kMappedBytes) return new char[capacity];
        const size_t length = mappedLength(capacity);
        void* block =
            mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        char* data = static_cast<char*>(block);
        // The rest of the last page is not the buffer's: sanitizer builds
        // report a touch of it, as they would past a heap block.
        ASAN_POISON_MEMORY_REGION(data + capacity, length - capacity);
        return data;
    }
    static void release(char* data, size_t capacity) {
        if (!data) return;
        if (capacity < kMappedBytes) {
            delete[] data;
            return;
        }
        const size_t length = mappedLength(capacity);
        ASAN_UNPOISON_MEMORY_REGION(data, length);
        munmap(data, length);
    }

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
            float(kManagerSeconds),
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

    // Housekeeping: the onManager hook of every session of this server, run
    // every kManagerSeconds on the server's poller.
    void onManagerSession();
    static constexpr int kManagerSeconds = 2;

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
