// A repeating timer on an event poller.
#pragma once

#include <functional>
#include <memory>

#include "EventPoller.h"

class Timer {
  public:
    using Ptr = std::shared_ptr<Timer>;

    // Calls `cb` on `poller` every `second` seconds (the pool's next poller
    // when `poller` is null) while `cb` returns true. With
    // `continueWhenException` a callback that throws keeps the timer going,
    // otherwise it stops it. Destroying the timer stops it.
    Timer(float second, std::function<bool()> cb, const EventPoller::Ptr& poller,
          bool continueWhenException);
    ~Timer();

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

  private:
    struct State;
    std::shared_ptr<State> _state;
};
