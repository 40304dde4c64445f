#pragma once
// Tasks: C++20 coroutines bound to the component that spawned them, resumed only on the UI loop.
//
//   Task tick(Cell<int> count) {
//     for (;;) {
//       co_await delay(std::chrono::seconds(1));
//       count.set(count.get() + 1);
//     }
//   }
//   ... scope.spawn(tick(count));
//
// A task does not start when called: Scope::spawn or Spawner::spawn binds it to a component and
// posts its first step to the loop. It is destroyed with that component, wherever it is waiting,
// and is never resumed after that; whatever it was waiting for is then dropped on arrival.
// Exceptions must not leave a task.

#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <velmora/ui/event_loop.hpp>

namespace velmora::ui {

namespace detail {
class Core;

// Something outside the loop that may resume a task: told when the waiting task dies, so it never
// touches the loop of a task that no longer exists.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual void detach() noexcept = 0;

 protected:
  ~Waitable() = default;
};

// Owns the coroutine frame; the owning component holds the only strong reference once spawned.
// Everything that wants to resume the task later keeps a weak one.
class TaskState {
 public:
  explicit TaskState(std::coroutine_handle<> handle) : handle_(handle) {}
  TaskState(const TaskState&) = delete;
  TaskState& operator=(const TaskState&) = delete;
  ~TaskState() {
    if (handle_) {
      handle_.destroy();
    }
  }

  // UI thread only. Runs the coroutine to its next waiting point; a finished task is released
  // by its component.
  void resume();
  [[nodiscard]] EventLoop* loop() const { return loop_; }
  void bind(EventLoop* loop, std::weak_ptr<Core> core, std::uint64_t owner) {
    loop_ = loop;
    core_ = std::move(core);
    owner_ = owner;
  }

  // Posts a resumption of the task behind weak to loop; nothing happens if the task is gone by
  // the time the loop runs it. Any thread.
  static void post_resume(EventLoop& loop, std::weak_ptr<TaskState> weak);
  // UI thread only.
  static void resume_if_alive(const std::weak_ptr<TaskState>& weak);

 private:
  std::coroutine_handle<> handle_;
  EventLoop* loop_ = nullptr;
  std::weak_ptr<Core> core_;
  std::uint64_t owner_ = 0;
};
}  // namespace detail

class Task {
 public:
  struct promise_type {
    std::weak_ptr<detail::TaskState> state;
    // What the task waits on from another thread, if anything.
    std::shared_ptr<detail::Waitable> waiting_on;

    promise_type() = default;
    promise_type(const promise_type&) = delete;
    promise_type& operator=(const promise_type&) = delete;
    ~promise_type() {
      if (waiting_on) {
        waiting_on->detach();
      }
    }

    Task get_return_object() {
      auto s = std::make_shared<detail::TaskState>(
          std::coroutine_handle<promise_type>::from_promise(*this));
      state = s;
      return Task(std::move(s));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };

  Task() = default;
  // The frame's owner, until spawned.
  [[nodiscard]] std::shared_ptr<detail::TaskState> release() && { return std::move(state_); }

 private:
  explicit Task(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState> state_;
};

using TaskHandle = std::coroutine_handle<Task::promise_type>;

// co_await delay(d): resumes the task once the loop's monotonic clock has moved on by d, counted
// from the moment of the co_await.
class Delay {
 public:
  explicit Delay(Duration d) : d_(d) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(TaskHandle h) const {
    auto s = h.promise().state.lock();
    if (!s || s->loop() == nullptr) {
      return;  // cannot happen: a running task is alive and bound
    }
    std::weak_ptr<detail::TaskState> weak = s;
    s->loop()->post_after(d_, [weak] { detail::TaskState::resume_if_alive(weak); });
  }
  void await_resume() const noexcept {}

 private:
  Duration d_;
};

template <class Rep, class Period>
Delay delay(std::chrono::duration<Rep, Period> d) {
  return Delay(std::chrono::duration_cast<Duration>(d));
}

// A value handed in from another thread. The producer keeps a copy and calls complete(value)
// once, from any thread; a task co_awaits it and gets the value on the UI loop. A completion may
// be completed before it is awaited. If the awaiting task has been destroyed meanwhile, the value
// is simply dropped (with the last copy of the completion, on whichever thread that is). One
// task awaits a completion once. A task destroyed while it waits detaches itself first, so a late
// complete() never reaches its loop; the loop need only outlive the tasks it runs.
template <class T>
class Completion {
 public:
  Completion() : shared_(std::make_shared<Shared>()) {}

  // Thread-safe. The first call wins; later calls are ignored.
  void complete(T value) const {
    std::lock_guard lock(shared_->mutex);
    if (shared_->completed) {
      return;
    }
    shared_->completed = true;
    shared_->value.emplace(std::move(value));
    // Posting under the lock: a waiting task that dies detaches under the same lock, so the loop
    // seen here belongs to a task that is still alive.
    if (shared_->loop != nullptr) {
      detail::TaskState::post_resume(*shared_->loop, std::move(shared_->waiter));
      shared_->loop = nullptr;
    }
  }
  [[nodiscard]] bool completed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->completed;
  }

  bool await_ready() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->completed;
  }
  bool await_suspend(TaskHandle h) const {
    auto s = h.promise().state.lock();
    std::lock_guard lock(shared_->mutex);
    if (shared_->completed || !s) {
      return false;  // arrived meanwhile: carry on at once
    }
    shared_->loop = s->loop();
    shared_->waiter = s;
    h.promise().waiting_on = shared_;
    handle_ = h;
    return true;
  }
  T await_resume() const {
    if (handle_) {
      handle_.promise().waiting_on.reset();
    }
    std::lock_guard lock(shared_->mutex);
    // The awaited task stores its value before it resumes this one.
    T value = std::move(*shared_->value);  // NOLINT(bugprone-unchecked-optional-access)
    shared_->value.reset();
    return value;
  }

 private:
  struct Shared final : detail::Waitable {
    void detach() noexcept override {
      std::lock_guard lock(mutex);
      loop = nullptr;
      waiter.reset();
    }
    std::mutex mutex;
    bool completed = false;
    std::optional<T> value;
    EventLoop* loop = nullptr;
    std::weak_ptr<detail::TaskState> waiter;
  };
  std::shared_ptr<Shared> shared_;
  mutable TaskHandle handle_;
};

}  // namespace velmora::ui
