/*
 * Runs a test's callbacks on the calling thread from two queues under one mutex: posted work in
 * arrival order and a heap of timers by due time. Callbacks are taken out under the lock and
 * called after it is released, so they may post more work. The clock moves only in
 * run_next_timer() and advance(), and never backwards.
 */
#include <algorithm>
#include <velmora/ui/testing/virtual_loop.hpp>

namespace velmora::ui {

namespace {
// std heap functions build a max-heap: the earliest (due, seq) must compare greatest.
template <class T>
bool later(const T& a, const T& b) {
  return a.due != b.due ? a.due > b.due : a.seq > b.seq;
}
}  // namespace

void VirtualLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  posted_cv_.notify_all();
}

void VirtualLoop::post_after(Duration delay, std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    // A negative delay counts as zero, so no timer is due in the past. The sequence number makes
    // timers with the same due time run in the order they were added.
    timers_.push_back(Timer{now_ + std::max(delay, Duration{0}), next_seq_++, std::move(fn)});
    std::push_heap(timers_.begin(), timers_.end(), later<Timer>);
  }
  posted_cv_.notify_all();
}

Duration VirtualLoop::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool VirtualLoop::run_one_posted() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex_);
    if (posted_.empty()) {
      return false;
    }
    fn = std::move(posted_.front());
    posted_.pop_front();
  }
  fn();
  return true;
}

bool VirtualLoop::run_next_timer(Duration limit) {
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex_);
    if (timers_.empty() || timers_.front().due > limit) {
      return false;
    }
    std::pop_heap(timers_.begin(), timers_.end(), later<Timer>);
    Timer timer = std::move(timers_.back());
    timers_.pop_back();
    now_ = std::max(now_, timer.due);
    fn = std::move(timer.fn);
  }
  fn();
  return true;
}

std::size_t VirtualLoop::run_until_idle() {
  std::size_t ran = 0;
  while (run_one_posted()) {
    ++ran;
  }
  return ran;
}

void VirtualLoop::advance(Duration d) {
  Duration target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + d;
  }
  // Posted work goes first because it may add timers that fall inside the span. A one-second timer
  // that re-arms itself runs three times in a three-second advance.
  run_until_idle();
  while (run_next_timer(target)) {
    run_until_idle();
  }
  std::lock_guard lock(mutex_);
  now_ = std::max(now_, target);
}

bool VirtualLoop::run_until(const std::function<bool()>& done,
                            std::chrono::milliseconds real_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + real_timeout;
  for (;;) {
    run_until_idle();
    if (done()) {
      return true;
    }
    std::unique_lock lock(mutex_);
    // False means the deadline passed with the queue still empty, so done() is asked one last
    // time.
    if (!posted_cv_.wait_until(lock, deadline, [this] { return !posted_.empty(); })) {
      lock.unlock();
      run_until_idle();
      return done();
    }
  }
}

std::size_t VirtualLoop::pending_timers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

void VirtualLoop::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Tested before each item, so work queued behind quit() stays queued. Clearing the flag lets
      // run() be called again.
      if (quit_) {
        quit_ = false;
        return;
      }
    }
    if (run_one_posted()) {
      continue;
    }
    bool has_timer = false;
    {
      std::lock_guard lock(mutex_);
      has_timer = !timers_.empty();
    }
    if (has_timer) {
      run_next_timer(Duration::max());
      continue;
    }
    std::unique_lock lock(mutex_);
    posted_cv_.wait(lock, [this] { return quit_ || !posted_.empty() || !timers_.empty(); });
  }
}

void VirtualLoop::quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  posted_cv_.notify_all();
}

}  // namespace velmora::ui
