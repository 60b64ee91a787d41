// The event-loop TCP toolkit: buffers, exceptions, listening, clones and the
// sessions' threads, over loopback on ports the system picks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "TcpServer.h"
#include "framefeed_session.h"
#include "net_test_util.h"

namespace {

// A small block from the heap and a large one mapped from the system behave
// alike: every byte up to the capacity is the buffer's, and no size beyond.
TEST(BufferRaw, SizeIsBoundByCapacity) {
    for (size_t capacity : {size_t(8), BufferRaw::kMappedBytes + 3}) {
        SCOPED_TRACE(capacity);
        BufferRaw buf(capacity);
        EXPECT_EQ(buf.getCapacity(), capacity);
        EXPECT_EQ(buf.size(), 0u);
        std::memset(buf.data(), 'x', capacity);
        buf.data()[capacity - 1] = 'y';
        buf.setSize(capacity);
        EXPECT_EQ(buf.toString(), std::string(capacity - 1, 'x') + "y");
        buf.setSize(3);
        EXPECT_EQ(buf.toString(), "xxx");
        try {
            buf.setSize(capacity + 1);
            FAIL() << "setSize past the capacity must throw";
        } catch (const std::invalid_argument& ex) {
            EXPECT_STREQ(ex.what(), "Buffer::setSize out of range");
        }
        EXPECT_EQ(buf.size(), 3u);
    }
}

TEST(SockException, CarriesTextAndCodes) {
    SockException ex("Tcp server shutdown!", Err_shutdown, 7);
    EXPECT_STREQ(ex.what(), "Tcp server shutdown!");
    EXPECT_EQ(ex.getErrCode(), 5);
    EXPECT_EQ(ex.getCustomCode(), 7);
    EXPECT_TRUE(static_cast<bool>(ex));
    EXPECT_FALSE(static_cast<bool>(SockException()));
}

TEST(StrPrinter, AppendsEachValue) {
    std::string s = (_StrPrinter() << "listen on " << std::string("0.0.0.0") << ":"
                                   << uint16_t(36729) << " x" << 2.5);
    EXPECT_EQ(s, "listen on 0.0.0.0:36729 x2.5");
}

// A session that records what reaches it and echoes every chunk back.
class EchoSession : public TcpSession {
  public:
    explicit EchoSession(const Socket::Ptr& sock) : TcpSession(sock) { ++alive; }
    ~EchoSession() override { --alive; }

    // Starts a test's record. Sessions of earlier tests may still be ending
    // on their pollers (a server released by a poller's task goes a little
    // later) and would report into it, so it waits, bounded, until none is
    // left.
    static void freshRecord() {
        for (int i = 0; i < 2000 && alive > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(alive, 0) << "sessions of an earlier test are still alive";
        std::lock_guard<std::mutex> lock(mtx);
        pollers.clear();
        errors.clear();
        sessionsAtError.clear();
    }

    void attachServer(const TcpServer& server) override { _server = server.shared_from_this(); }

    void onRecv(const std::shared_ptr<Buffer>& buf) override {
        {
            std::lock_guard<std::mutex> lock(mtx);
            pollers.insert(EventPoller::current());
        }
        std::string text = buf->toString();
        if (text.find("boom") != std::string::npos) throw std::invalid_argument("boom refused");
        auto reply = std::make_shared<BufferRaw>(text.size());
        std::memcpy(reply->data(), text.data(), text.size());
        reply->setSize(text.size());
        send(reply);
    }
    void onError(const SockException& ex) override {
        // Read on the poller's thread, where the server's sessions may be
        // read. The server is let go before the record is locked: when this
        // was the last hold on it, it ends its other sessions, which report
        // here too.
        size_t open = 0;
        bool eof = false;
        if (auto server = _server.lock()) {
            eof = ex.getErrCode() == Err_eof;
            open = server->sessionCount();
        }
        std::lock_guard<std::mutex> lock(mtx);
        errors.push_back(std::to_string(ex.getErrCode()) + " " + ex.what());
        if (eof) sessionsAtError.push_back(open);
        cv.notify_all();
    }
    void onManager() override {}

    static std::mutex mtx;
    static std::condition_variable cv;
    static std::set<EventPoller*> pollers;
    static std::vector<std::string> errors;
    // The sessions that the accepting server still held when a session
    // heard that its peer had closed.
    static std::vector<size_t> sessionsAtError;
    static std::atomic<int> alive;

  private:
    std::weak_ptr<const TcpServer> _server;
};
std::mutex EchoSession::mtx;
std::condition_variable EchoSession::cv;
std::set<EventPoller*> EchoSession::pollers;
std::vector<std::string> EchoSession::errors;
std::vector<size_t> EchoSession::sessionsAtError;
std::atomic<int> EchoSession::alive{0};

TEST(TcpServer, SecondListenOnATakenPortThrowsWithTheSocketError) {
    auto first = std::make_shared<TcpServer>();
    first->start_l<EchoSession>(0, "127.0.0.1");
    uint16_t port = first->getPort();
    ASSERT_NE(port, 0);
    auto second = std::make_shared<TcpServer>();
    try {
        second->start_l<EchoSession>(port, "127.0.0.1");
        FAIL() << "listening twice on one port must fail";
    } catch (const std::runtime_error& ex) {
        EXPECT_EQ(std::string(ex.what()), "listen on 127.0.0.1:" + std::to_string(port) +
                                              " failed: Address already in use");
    }
}

TEST(TcpServer, ListenLogsTheAddress) {
    LogCapture log;
    auto server = std::make_shared<TcpServer>();
    server->start_l<EchoSession>(0, "127.0.0.1");
    // The line names the address as it was asked for.
    EXPECT_EQ(log.count(google::GLOG_INFO, "TCP Server listening on 127.0.0.1:0"), 1);
}

// The server with a clone on each further poller: every clone is made once,
// each session runs on the thread of the instance that accepted it, and a
// session whose handler throws ends only its own connection.
class CountingServer : public TcpServer {
  public:
    using TcpServer::TcpServer;
    Ptr onCreatServer(const EventPoller::Ptr& poller) override {
        ++made;
        return std::make_shared<TcpServer>(poller, false);
    }
    int made = 0;
};

TEST(TcpServer, APoolOfOnlyTheServersPollerMakesNoClone) {
    auto poller = std::make_shared<EventPoller>();
    auto server = std::make_shared<CountingServer>(poller, false);
    server->start_l<EchoSession>(0, "127.0.0.1");
    spreadServerOverPollers(server, {poller, nullptr});
    EXPECT_EQ(server->made, 0);
    EXPECT_TRUE(server->_cloned_server.empty());
}

TEST(TcpServer, ClonesServeThePortOnTheirOwnPollers) {
    std::vector<TaskExecutor::Ptr> pollers;
    for (int i = 0; i < 4; ++i) pollers.push_back(std::make_shared<EventPoller>());
    auto server =
        std::make_shared<CountingServer>(std::static_pointer_cast<EventPoller>(pollers[1]), false);
    server->start_l<EchoSession>(0, "127.0.0.1");
    spreadServerOverPollers(server, pollers);
    EXPECT_EQ(server->made, 3);
    EXPECT_EQ(server->_cloned_server.size(), 3u);
    EXPECT_EQ(server->_cloned_server.count(server->getPoller().get()), 0u);

    ASSERT_NO_FATAL_FAILURE(EchoSession::freshRecord());
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 32; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>(server->getPort()));
        ASSERT_TRUE(clients.back()->connected());
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        std::string msg = "hello " + std::to_string(i);
        ASSERT_TRUE(clients[i]->sendAll(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
        auto back = clients[i]->recvExact(msg.size());
        EXPECT_EQ(std::string(back.begin(), back.end()), msg);
    }
    {
        std::lock_guard<std::mutex> lock(EchoSession::mtx);
        std::set<EventPoller*> known;
        for (auto& p : pollers) known.insert(static_cast<EventPoller*>(p.get()));
        for (EventPoller* p : EchoSession::pollers) EXPECT_EQ(known.count(p), 1u);
    }
    // Each instance holds only the sessions it accepted, on its own thread.
    size_t total = 0;
    std::vector<TcpServer::Ptr> instances{server};
    for (auto& c : server->_cloned_server) instances.push_back(c.second);
    for (auto& inst : instances) {
        inst->getPoller()->sync([&]() { total += inst->sessionCount(); });
    }
    EXPECT_EQ(total, clients.size());

    // A handler that throws ends its own connection; the others go on.
    const std::string boom = "boom";
    ASSERT_TRUE(clients[0]->sendAll(reinterpret_cast<const uint8_t*>(boom.data()), boom.size()));
    EXPECT_TRUE(clients[0]->closedByPeer());
    {
        std::unique_lock<std::mutex> lock(EchoSession::mtx);
        ASSERT_TRUE(EchoSession::cv.wait_for(lock, std::chrono::seconds(20),
                                             [] { return !EchoSession::errors.empty(); }));
        EXPECT_EQ(EchoSession::errors.front(), "6 boom refused");
    }
    std::string msg = "still here";
    ASSERT_TRUE(clients[1]->sendAll(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    auto back = clients[1]->recvExact(msg.size());
    EXPECT_EQ(std::string(back.begin(), back.end()), msg);

    // The clones really accept: connections do not all land on one poller.
    // Which instance wins an accept is up to the scheduler, so keep connecting
    // (a bounded number of times) until a second poller has taken one.
    auto pollersSeen = [] {
        std::lock_guard<std::mutex> lock(EchoSession::mtx);
        return EchoSession::pollers.size();
    };
    for (int i = 0; i < 2000 && pollersSeen() < 2; ++i) {
        LoopbackClient probe(server->getPort());
        ASSERT_TRUE(probe.connected());
        const std::string ping = "ping";
        ASSERT_TRUE(probe.sendAll(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()));
        probe.recvExact(ping.size());
    }
    EXPECT_GT(pollersSeen(), 1u);
}

TEST(TcpServer, APeerThatClosesIsReportedAsEndOfFileAndReleased) {
    auto server = std::make_shared<TcpServer>(std::make_shared<EventPoller>(), false);
    server->start_l<EchoSession>(0, "127.0.0.1");
    ASSERT_NO_FATAL_FAILURE(EchoSession::freshRecord());
    {
        LoopbackClient client(server->getPort());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.sendAll(reinterpret_cast<const uint8_t*>("x"), 1));
        EXPECT_EQ(client.recvExact(1).size(), 1u);
    }
    std::unique_lock<std::mutex> lock(EchoSession::mtx);
    ASSERT_TRUE(EchoSession::cv.wait_for(lock, std::chrono::seconds(20),
                                         [] { return !EchoSession::errors.empty(); }));
    EXPECT_THAT(EchoSession::errors, testing::ElementsAre("1 end of file"));
    // The server had let the session go before the session heard of the end.
    EXPECT_THAT(EchoSession::sessionsAtError, testing::ElementsAre(0u));
    lock.unlock();
    size_t open = 1;
    server->getPoller()->sync([&]() { open = server->sessionCount(); });
    EXPECT_EQ(open, 0u);
}

// A session that answers its first chunk with more bytes than the socket
// buffers hold, to a peer that never reads.
class FloodSession : public TcpSession {
  public:
    explicit FloodSession(const Socket::Ptr& sock) : TcpSession(sock) {
        sock->setSendTimeOutSecond(1);
        ++EchoSession::alive;
    }
    ~FloodSession() override { --EchoSession::alive; }
    void onRecv(const std::shared_ptr<Buffer>&) override {
        auto big = std::make_shared<BufferRaw>(64u << 20);
        big->setSize(big->getCapacity());
        EXPECT_EQ(send(big), ssize_t(64u << 20));
    }
    void onError(const SockException& ex) override {
        std::lock_guard<std::mutex> lock(EchoSession::mtx);
        EchoSession::errors.push_back(std::to_string(ex.getErrCode()) + " " + ex.what());
        EchoSession::cv.notify_all();
    }
    void onManager() override {}
};

TEST(TcpServer, ASendThatCannotDrainEndsTheConnection) {
    auto server = std::make_shared<TcpServer>(std::make_shared<EventPoller>(), false);
    server->start_l<FloodSession>(0, "127.0.0.1");
    ASSERT_NO_FATAL_FAILURE(EchoSession::freshRecord());
    LoopbackClient client(server->getPort());
    ASSERT_TRUE(client.sendAll(reinterpret_cast<const uint8_t*>("go"), 2));
    std::unique_lock<std::mutex> lock(EchoSession::mtx);
    ASSERT_TRUE(EchoSession::cv.wait_for(lock, std::chrono::seconds(30),
                                         [] { return !EchoSession::errors.empty(); }));
    EXPECT_EQ(EchoSession::errors.front(), "2 send timeout");
}

class NoticeSession : public TcpSession {
  public:
    using TcpSession::TcpSession;
    void onRecv(const std::shared_ptr<Buffer>&) override {}
    void onError(const SockException& ex) override {
        notices.push_back(std::to_string(ex.getErrCode()) + " " + ex.what() + " " +
                          std::to_string(ex.getCustomCode()));
    }
    void onManager() override {}
    std::vector<std::string> notices;
};

TEST(TcpSessionHelper, TellsTheSessionOnlyWhenItsServerIsGone) {
    auto poller = std::make_shared<EventPoller>();
    auto live = std::make_shared<TcpServer>(poller, false);
    auto sessionA = std::make_shared<NoticeSession>(std::make_shared<Socket>(poller));
    auto sessionB = std::make_shared<NoticeSession>(std::make_shared<Socket>(poller));
    std::weak_ptr<TcpServer> gone;
    {
        auto temp = std::make_shared<TcpServer>(poller, false);
        gone = temp;
    }
    std::make_shared<TcpSessionHelper>(live, sessionA).reset();
    std::make_shared<TcpSessionHelper>(gone, sessionB).reset();
    EXPECT_TRUE(sessionA->notices.empty());
    EXPECT_THAT(sessionB->notices, testing::ElementsAre("5 Tcp server shutdown! 0"));
}

TEST(Timer, RepeatsWhileTheCallbackSaysSoOnItsPoller) {
    auto poller = std::make_shared<EventPoller>();
    std::mutex mtx;
    std::condition_variable cv;
    int calls = 0;
    bool onPoller = true;
    auto timer = std::make_shared<Timer>(
        0.01f,
        [&]() {
            std::lock_guard<std::mutex> lock(mtx);
            onPoller = onPoller && poller->isCurrentThread();
            ++calls;
            cv.notify_all();
            return calls < 3;
        },
        poller, true);
    std::unique_lock<std::mutex> lock(mtx);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls >= 3; }));
    lock.unlock();
    // Stopped by its third answer: a task queued now runs after any due tick.
    poller->sync([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    poller->sync([] {});
    lock.lock();
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(onPoller);
}

}  // namespace
