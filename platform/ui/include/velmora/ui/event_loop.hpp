#pragma once
// The event loop the reactive layer runs on: one UI thread, work items run one at a time.

#include <chrono>
#include <functional>

namespace velmora::ui {

// Time on the loop's monotonic clock, counted from an origin the loop chooses.
using Duration = std::chrono::nanoseconds;

// Implemented by the desktop shell (the GLib main loop) and by VirtualLoop for tests.
//
// Threads: post and post_after may be called from any thread; everything they run, runs on the
// loop's thread, in order of posting (timers in order of their due time, ties in order of
// posting). The loop must outlive every thread that can still post to it.
class EventLoop {
 public:
  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  virtual ~EventLoop() = default;

  // Runs fn on the loop's thread, in a later turn, never inside this call.
  virtual void post(std::function<void()> fn) = 0;
  // Runs fn on the loop's thread once the monotonic clock has moved on by at least delay.
  virtual void post_after(Duration delay, std::function<void()> fn) = 0;
  // The loop's monotonic clock (virtual in tests).
  [[nodiscard]] virtual Duration now() const = 0;
  // Runs work until quit() is called.
  virtual void run() = 0;
  // Makes run() return after the work item in progress; may be called from any thread.
  virtual void quit() = 0;
};

}  // namespace velmora::ui
