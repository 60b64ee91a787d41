/*
 * Runs a callback again and again on a poller. Timer owns a shared State holding an Asio
 * steady_timer; arming is posted to the poller, and each expiry calls the callback, then re-arms
 * while it returns true. Stopping sets `stopped` and cancels on the poller thread.
 */
#include "Timer.h"

#include <glog/logging.h>

#include <chrono>
#include <exception>

#include "NetAsio.h"

struct Timer::State : std::enable_shared_from_this<Timer::State> {
    State(EventPoller::Ptr p, std::chrono::nanoseconds period, std::function<bool()> callback,
          bool keepOnException)
        : poller(std::move(p)),
          timer(poller->context()),
          period(period),
          cb(std::move(callback)),
          keepOnException(keepOnException) {}

    // Each period starts when the previous callback returns: a 2 s period and a callback taking
    // 0.5 s give calls 2.5 s apart.
    void arm() {
        timer.expires_after(period);
        std::weak_ptr<State> weakSelf = shared_from_this();
        timer.async_wait([weakSelf](const asio::error_code& ec) {
            auto self = weakSelf.lock();
            if (!self || ec || self->stopped) return;
            bool again = false;
            try {
                again = self->cb();
            } catch (const std::exception& ex) {
                LOG(ERROR) << "timer callback failed: " << ex.what();
                again = self->keepOnException;
            }
            if (again && !self->stopped) self->arm();
        });
    }

    EventPoller::Ptr poller;
    asio::steady_timer timer;
    std::chrono::nanoseconds period;
    std::function<bool()> cb;
    bool keepOnException;
    bool stopped = false;
};

Timer::Timer(float second, std::function<bool()> cb, const EventPoller::Ptr& poller,
             bool continueWhenException) {
    auto p = poller ? poller : EventPollerPool::Instance().getPoller();
    // Zero or negative seconds become a zero period, which re-arms at once after each call; 0.25
    // gives 250 ms.
    auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(second > 0 ? second : 0));
    _state = std::make_shared<State>(p, period, std::move(cb), continueWhenException);
    std::shared_ptr<State> state = _state;
    // Arming is posted, so the first call comes one period after the poller runs this task.
    p->async([state]() {
        if (!state->stopped) state->arm();
    });
}

// stopped and the timer are changed only on the poller thread; the posted stop holds State alive
// until it runs.
Timer::~Timer() {
    std::shared_ptr<State> state = _state;
    auto stop = [state]() {
        state->stopped = true;
        state->timer.cancel();
    };
    if (state->poller->isCurrentThread()) {
        stop();
    } else {
        state->poller->async(stop);
    }
}
