#pragma once
// A deterministic event loop for tests: its clock is virtual and moves only when told to (or when
// run() has nothing left to do but wait for a timer), so an hour of one-second ticks takes
// milliseconds.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>
#include <velmora/ui/event_loop.hpp>

namespace velmora::ui {

class VirtualLoop final : public EventLoop {
 public:
  VirtualLoop() = default;
  ~VirtualLoop() override = default;

  // Both are thread-safe: completions from other threads post here.
  void post(std::function<void()> fn) override;
  void post_after(Duration delay, std::function<void()> fn) override;
  [[nodiscard]] Duration now() const override;
  // Runs until quit(): posted work first; when none is left the clock jumps to the next timer;
  // with no timer either it blocks until another thread posts.
  void run() override;
  void quit() override;

  // Runs posted work (and whatever that work posts) until none is left, without moving the clock.
  // Returns how many items ran.
  std::size_t run_until_idle();
  // Moves the clock forward by d, running each timer at its own due time, in order, and the
  // posted work after each. Work due exactly at now() + d runs too.
  void advance(Duration d);
  // Runs posted work, waiting in real time for posts from other threads, until done() is true
  // or real_timeout has passed. Does not move the virtual clock. Returns done().
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds real_timeout);
  // Timers not yet due.
  [[nodiscard]] std::size_t pending_timers() const;

 private:
  struct Timer {
    Duration due;
    std::uint64_t seq;
    std::function<void()> fn;
  };
  bool run_one_posted();
  bool run_next_timer(Duration limit);

  mutable std::mutex mutex_;
  std::condition_variable posted_cv_;
  std::deque<std::function<void()>> posted_;
  std::vector<Timer> timers_;  // a heap ordered by (due, seq)
  std::uint64_t next_seq_ = 0;
  Duration now_{0};
  bool quit_ = false;
};

}  // namespace velmora::ui
