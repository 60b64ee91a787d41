// A frame server for the session tests: frame sessions on a port the system
// picks, accepted by four pollers, and the flat frames they are fed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "framefeed_session.h"
#include "net_test_util.h"

struct FrameServer {
    FrameServer() {
        server = std::make_shared<TcpServer>(std::make_shared<EventPoller>(), false);
        server->start_l<TcpFrameReaderSession>(0, "127.0.0.1");
        std::vector<TaskExecutor::Ptr> pollers{server->getPoller()};
        for (int i = 0; i < 3; ++i) pollers.push_back(std::make_shared<EventPoller>());
        spreadServerOverPollers(server, pollers);
    }
    // The server goes with its sessions; the next test finds every place
    // free. A clone that a poller's task still holds goes a little later,
    // so this waits, bounded, for its sessions too.
    ~FrameServer() {
        server.reset();
        for (int i = 0; i < 2000 && FrameSessionPlace::taken() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(FrameSessionPlace::taken(), 0u) << "sessions outlived their server";
    }
    uint16_t port() const { return server->getPort(); }
    TcpServer::Ptr server;
};

// A flat 64 x 36 NV12 frame of luma v: the stand-in detector answers one box
// whose x1 is v / 255.
inline std::vector<uint8_t> flatFrame(uint8_t v) {
    std::vector<uint8_t> pix(64 * 36 * 3 / 2, 128);
    std::fill(pix.begin(), pix.begin() + 64 * 36, v);
    return makeFrame(1, 64, 36, 64, uint32_t(pix.size()), pix);
}
