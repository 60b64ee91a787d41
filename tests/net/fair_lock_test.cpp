// The frame handlers' shared lock serves connections in the order they came.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "framefeed_session.h"

namespace {

void waitForWaiters(FairMutex& m, uint64_t n) {
    while (m.waiting() < n) std::this_thread::yield();
}

TEST(FairMutex, WaitersTakeTheirTurnsInArrivalOrder) {
    FairMutex m;
    std::mutex orderMutex;
    std::vector<int> order;
    m.lock();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            std::lock_guard<FairMutex> lock(m);
            std::lock_guard<std::mutex> o(orderMutex);
            order.push_back(i);
        });
        waitForWaiters(m, static_cast<uint64_t>(i) + 1);
    }
    m.unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(m.waiting(), 0u);
}

// A holder that takes the lock again at once (a peer streaming frames back to
// back) goes behind a connection that was already waiting.
TEST(FairMutex, ARepeatingHolderCannotStarveAWaiter) {
    FairMutex m;
    std::vector<char> order;
    std::mutex orderMutex;
    m.lock();
    std::thread waiter([&] {
        std::lock_guard<FairMutex> lock(m);
        std::lock_guard<std::mutex> o(orderMutex);
        order.push_back('w');
    });
    waitForWaiters(m, 1);
    m.unlock();
    m.lock();  // the streaming holder comes back for its next frame
    {
        std::lock_guard<std::mutex> o(orderMutex);
        order.push_back('s');
    }
    m.unlock();
    waiter.join();
    EXPECT_EQ(order, (std::vector<char>{'w', 's'}));
}

}  // namespace
