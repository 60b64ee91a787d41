// Event pollers: each one is an event loop (an Asio io_context) with its own
// thread. The pool holds one poller per CPU core by default.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace asio {
class io_context;
}

// Something that runs tasks, later, on a thread of its own.
class TaskExecutor {
  public:
    using Ptr = std::shared_ptr<TaskExecutor>;
    using Task = std::function<void()>;

    virtual ~TaskExecutor() = default;
    // Queues `task` to run on the executor's thread.
    virtual void async(Task task) = 0;
    // True on the executor's own thread.
    virtual bool isCurrentThread() const = 0;
    // Runs `task` on the executor's thread and waits for it; on that thread
    // it runs at once.
    void sync(const Task& task);
};

class EventPoller : public TaskExecutor, public std::enable_shared_from_this<EventPoller> {
  public:
    using Ptr = std::shared_ptr<EventPoller>;

    // Starts the loop thread at once.
    explicit EventPoller(std::string name = "event poller");
    // Stops the loop and joins its thread. Work still queued is dropped.
    ~EventPoller() override;

    void async(Task task) override;
    bool isCurrentThread() const override;

    asio::io_context& context();
    const std::string& name() const { return _name; }

    // The poller whose thread calls this, or null on any other thread.
    static EventPoller* current();

    // The loop's own state (internal).
    struct Impl;

  private:
    std::string _name;
    std::unique_ptr<Impl> _impl;
};

class EventPollerPool {
  public:
    // The process-wide pool, made on first use with the size set by
    // setPoolSize (default: one poller per CPU core, at least one).
    static EventPollerPool& Instance();
    // Size of the pool made by the first Instance(); later calls do nothing.
    static void setPoolSize(size_t size);

    // The pool's pollers in creation order.
    const std::vector<TaskExecutor::Ptr>& executors() const { return _executors; }
    size_t size() const { return _executors.size(); }
    // The next poller, round robin; the calling poller when called on one of
    // the pool's threads.
    EventPoller::Ptr getPoller();

    ~EventPollerPool();

  private:
    explicit EventPollerPool(size_t size);
    std::vector<TaskExecutor::Ptr> _executors;
    size_t _next = 0;
};
