#include <glib.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <velmora/shell/glib_loop.hpp>

namespace velmora::shell {

// Posted work and timers are kept in our own queues, so their order is exactly the interface's
// (posting order; due time, then posting order) whatever GLib does with equal-priority sources.
// GLib sources only wake the loop; each holds a weak reference, so a source that fires after the
// loop is gone does nothing.
struct GlibLoop::State {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);

  std::mutex mutex;
  std::deque<std::function<void()>> queue;  // guarded by mutex
  std::map<std::pair<ui::Duration, std::uint64_t>, std::function<void()>> timers;  // same
  std::uint64_t next_seq = 0;                                                      // same
  bool drain_scheduled = false;                                                    // same

  ~State() { g_main_loop_unref(loop); }

  void drain() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock{mutex};
      batch.swap(queue);
      drain_scheduled = false;
    }
    // Work posted while these run waits for the next turn.
    for (auto& fn : batch) {
      fn();
    }
  }

  void run_due_timers(ui::Duration now) {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock{mutex};
        if (timers.empty() || timers.begin()->first.first > now) {
          return;
        }
        fn = std::move(timers.begin()->second);
        timers.erase(timers.begin());
      }
      fn();
    }
  }
};

namespace {

using Weak = std::weak_ptr<GlibLoop::State>;

ui::Duration monotonic_now() {
  return std::chrono::microseconds{g_get_monotonic_time()};
}

void attach(GSource* source, GSourceFunc fn, Weak* weak) {
  g_source_set_callback(source, fn, weak, [](gpointer data) { delete static_cast<Weak*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace

GlibLoop::GlibLoop() : state_{std::make_shared<State>()} {}

GlibLoop::~GlibLoop() = default;

void GlibLoop::post(std::function<void()> fn) {
  bool schedule = false;
  {
    std::lock_guard lock{state_->mutex};
    state_->queue.push_back(std::move(fn));
    schedule = !std::exchange(state_->drain_scheduled, true);
  }
  if (schedule) {
    attach(
        g_idle_source_new(),
        [](gpointer data) -> gboolean {
          if (auto state = static_cast<Weak*>(data)->lock()) {
            state->drain();
          }
          return G_SOURCE_REMOVE;
        },
        new Weak{state_});
  }
}

void GlibLoop::post_after(ui::Duration delay, std::function<void()> fn) {
  delay = std::max(delay, ui::Duration::zero());
  {
    std::lock_guard lock{state_->mutex};
    state_->timers.emplace(std::pair{monotonic_now() + delay, state_->next_seq++}, std::move(fn));
  }
  // GLib counts whole milliseconds: round up so the wake-up is never early.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  attach(
      g_timeout_source_new(static_cast<guint>(ms)),
      [](gpointer data) -> gboolean {
        if (auto state = static_cast<Weak*>(data)->lock()) {
          state->run_due_timers(monotonic_now());
        }
        return G_SOURCE_REMOVE;
      },
      new Weak{state_});
}

ui::Duration GlibLoop::now() const {
  return monotonic_now();
}

void GlibLoop::run() {
  g_main_loop_run(state_->loop);
}

void GlibLoop::quit() {
  g_main_loop_quit(state_->loop);
}

}  // namespace velmora::shell
