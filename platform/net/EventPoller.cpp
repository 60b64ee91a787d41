#include "EventPoller.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "NetAsio.h"

namespace {
thread_local EventPoller* t_currentPoller = nullptr;
size_t g_poolSize = 0;
}  // namespace

void TaskExecutor::sync(const Task& task) {
    if (isCurrentThread()) {
        task();
        return;
    }
    std::mutex mtx;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    async([&]() {
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mtx);
        done = true;
        cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(mtx);
    cv.wait(lock, [&] { return done; });
    if (error) std::rethrow_exception(error);
}

struct EventPoller::Impl {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
};

namespace {

// Loops still running. At process exit they are stopped and joined before
// any static object is destroyed, so that no loop thread works on
// half-destroyed statics (Asio's error categories, the logger).
struct LiveLoops {
    std::mutex mutex;
    std::vector<EventPoller::Impl*> loops;
    bool exiting = false;
};

LiveLoops& liveLoops() {
    // Never destroyed: the exit hook and late poller destructors use it.
    static LiveLoops* live = new LiveLoops;
    return *live;
}

void stopLoopsAtExit() {
    auto& live = liveLoops();
    std::vector<EventPoller::Impl*> loops;
    {
        std::lock_guard<std::mutex> lock(live.mutex);
        live.exiting = true;
        loops = live.loops;
    }
    for (auto* impl : loops) {
        impl->work.reset();
        impl->context.stop();
    }
    for (auto* impl : loops) {
        if (impl->thread.joinable() && impl->thread.get_id() != std::this_thread::get_id()) {
            impl->thread.join();
        }
    }
}

void registerLoop(EventPoller::Impl* impl) {
    static std::once_flag once;
    std::call_once(once, []() {
        // The statics that loop threads use are made before the hook is
        // registered, so the hook runs before they are destroyed.
        (void)asio::error::get_misc_category();
        (void)asio::error::get_netdb_category();
        (void)asio::error::get_addrinfo_category();
        (void)asio::system_category();
        (void)std::generic_category();
        (void)liveLoops();
        std::atexit(stopLoopsAtExit);
    });
    auto& live = liveLoops();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.loops.push_back(impl);
}

// False when the exit hook has taken over the loop.
bool unregisterLoop(EventPoller::Impl* impl) {
    auto& live = liveLoops();
    std::lock_guard<std::mutex> lock(live.mutex);
    if (live.exiting) return false;
    live.loops.erase(std::remove(live.loops.begin(), live.loops.end(), impl), live.loops.end());
    return true;
}

}  // namespace

EventPoller::EventPoller(std::string name) : _name(std::move(name)), _impl(new Impl) {
    // The thread keeps to the loop's own state: the poller object may be
    // gone before the thread ends (see the destructor).
    Impl* impl = _impl.get();
    EventPoller* self = this;
    std::string threadName = _name;
    _impl->thread = std::thread([impl, self, threadName]() {
        t_currentPoller = self;
        for (;;) {
            try {
                impl->context.run();
                break;
            } catch (const std::exception& ex) {
                // A task that throws must not take the loop down with it.
                LOG(ERROR) << threadName << ": task failed: " << ex.what();
            }
        }
        t_currentPoller = nullptr;
    });
    registerLoop(impl);
}

EventPoller::~EventPoller() {
    if (!unregisterLoop(_impl.get())) {
        // The process is exiting and its hook stopped and joined this loop.
        (void)_impl.release();
        return;
    }
    _impl->work.reset();
    _impl->context.stop();
    if (!_impl->thread.joinable()) return;
    if (std::this_thread::get_id() != _impl->thread.get_id()) {
        _impl->thread.join();
        return;
    }
    // Released by one of its own tasks: the loop is still inside that task,
    // so its state must outlive it. A helper thread waits for the loop to
    // end and then frees it.
    Impl* impl = _impl.release();
    std::thread([impl]() {
        impl->thread.join();
        delete impl;
    }).detach();
}

void EventPoller::async(Task task) { asio::post(_impl->context, std::move(task)); }

bool EventPoller::isCurrentThread() const { return t_currentPoller == this; }

asio::io_context& EventPoller::context() { return _impl->context; }

EventPoller* EventPoller::current() { return t_currentPoller; }

EventPollerPool& EventPollerPool::Instance() {
    static EventPollerPool pool(g_poolSize ? g_poolSize
                                           : std::max(1u, std::thread::hardware_concurrency()));
    return pool;
}

void EventPollerPool::setPoolSize(size_t size) { g_poolSize = size; }

EventPollerPool::EventPollerPool(size_t size) {
    for (size_t i = 0; i < size; ++i) {
        _executors.push_back(std::make_shared<EventPoller>("event poller " + std::to_string(i)));
    }
}

EventPollerPool::~EventPollerPool() = default;

EventPoller::Ptr EventPollerPool::getPoller() {
    if (EventPoller* cur = EventPoller::current()) {
        for (auto& e : _executors) {
            if (e.get() == cur) return std::static_pointer_cast<EventPoller>(e);
        }
    }
    static std::mutex mtx;
    std::lock_guard<std::mutex> lock(mtx);
    auto poller = std::static_pointer_cast<EventPoller>(_executors[_next % _executors.size()]);
    ++_next;
    return poller;
}
