#include "TcpServer.h"

#include <exception>

namespace {
EventPoller::Ptr choosePoller(const EventPoller::Ptr& poller, bool dedicatedPoller) {
    if (poller) return poller;
    if (dedicatedPoller) return std::make_shared<EventPoller>("tcp server poller");
    return EventPollerPool::Instance().getPoller();
}
}  // namespace

TcpServer::TcpServer(const EventPoller::Ptr& poller, bool dedicatedPoller)
    : _poller(choosePoller(poller, dedicatedPoller)), _socket(std::make_shared<Socket>(_poller)) {}

TcpServer::~TcpServer() {
    _timer.reset();
    _socket->closeSock();
    // Sessions are released now; each is told that its server is gone.
    auto sessions = std::move(_session_map);
    _session_map.clear();
    sessions.clear();
    _cloned_server.clear();
}

void TcpServer::setupAccept() {
    std::weak_ptr<TcpServer> weakSelf = shared_from_this();
    _socket->setOnAccept([weakSelf](const Socket::Ptr& sock) {
        if (auto strongSelf = weakSelf.lock()) {
            strongSelf->onAcceptConnection(sock);
        } else {
            sock->closeSock();
        }
    });
}

void TcpServer::copyFrom(const Ptr& that) {
    _session_alloc = that->_session_alloc;
    setupAccept();
    if (!_socket->cloneListen(*that->_socket)) {
        throw std::runtime_error(_StrPrinter()
                                 << "cannot share the listening socket: " << get_uv_errmsg(true));
    }
    std::weak_ptr<TcpServer> weakSelf = shared_from_this();
    _timer = std::make_shared<Timer>(
        float(kManagerSeconds),
        [weakSelf]() -> bool {
            if (auto strongSelf = weakSelf.lock()) strongSelf->onManagerSession();
            return true;
        },
        _poller, true);
}

uint16_t TcpServer::getPort() const { return _socket->get_local_port(); }

void TcpServer::onAcceptConnection(const Socket::Ptr& sock) {
    if (!_session_alloc) {
        sock->closeSock();
        return;
    }
    TcpSessionHelper::Ptr helper = _session_alloc(shared_from_this(), sock);
    TcpSession::Ptr session = helper->session();
    session->attachServer(*this);
    const TcpSession* key = session.get();
    _session_map.emplace(key, helper);

    std::weak_ptr<TcpSession> weakSession = session;
    std::weak_ptr<TcpServer> weakSelf = shared_from_this();
    sock->setOnRead([weakSession](const std::shared_ptr<Buffer>& buf) {
        // The session stays alive for the whole call, even when it ends its
        // own connection from inside.
        if (auto strongSession = weakSession.lock()) strongSession->onRecv(buf);
    });
    sock->setOnErr([weakSession, weakSelf, key](const SockException& ex) {
        // The server lets go of the session before the session hears of the
        // error, so whoever learns of the end from it finds it released. The
        // session itself lives until the call is over.
        auto strongSession = weakSession.lock();
        if (auto strongSelf = weakSelf.lock()) strongSelf->_session_map.erase(key);
        if (strongSession) strongSession->onError(ex);
    });
    sock->startRead();
}

void TcpServer::onManagerSession() {
    // Copy first: a hook may end its own connection.
    std::vector<TcpSession::Ptr> sessions;
    sessions.reserve(_session_map.size());
    for (auto& entry : _session_map) sessions.push_back(entry.second->session());
    for (auto& session : sessions) {
        try {
            session->onManager();
        } catch (const std::exception& ex) {
            LOG(ERROR) << session->getIdentifier() << ": " << ex.what();
        }
    }
}
