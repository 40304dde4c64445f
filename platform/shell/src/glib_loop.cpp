#include <glib.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <velmora/shell/glib_loop.hpp>

namespace velmora::shell {

namespace {

ui::Duration monotonic_now() {
  return std::chrono::microseconds{g_get_monotonic_time()};
}

// A source with no prepare or check: GLib dispatches it once its ready time has come.
GSourceFuncs WAKE_FUNCS = {
    nullptr,
    nullptr,
    [](GSource*, GSourceFunc callback, gpointer data) -> gboolean { return callback(data); },
    nullptr,
    nullptr,
    nullptr};

// An exception must not unwind through GLib's frames, which ends the program: the work that threw
// is given up and the loop goes on with the next.
void run_guarded(std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (...) {  // NOLINT(bugprone-empty-catch): see above
  }
}

}  // namespace

// Posted work and timers live in our own queues, so their order is exactly the interface's
// (posting order; due time, then posting order). One GLib source, made with the loop on its own
// thread, wakes the loop: its ready time is "now" while work is queued, else the earliest timer.
// Every hand-over between threads goes through `mutex`, which is also what ThreadSanitizer sees.
struct GlibLoop::State {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GSource* wake = g_source_new(&WAKE_FUNCS, sizeof(GSource));

  std::mutex mutex;
  std::deque<std::function<void()>> queue;                                         // by mutex
  std::map<std::pair<ui::Duration, std::uint64_t>, std::function<void()>> timers;  // by mutex
  std::uint64_t next_seq = 0;                                                      // by mutex

  State() {
    g_source_set_ready_time(wake, -1);
    g_source_set_callback(
        wake, [](gpointer data) -> gboolean { return static_cast<State*>(data)->turn(); }, this,
        nullptr);
    g_source_attach(wake, nullptr);
  }
  ~State() {
    g_source_destroy(wake);
    g_source_unref(wake);
    g_main_loop_unref(loop);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // With mutex held: when the wake source should fire next.
  void rearm() {
    gint64 ready = -1;
    if (!queue.empty()) {
      ready = 0;
    } else if (!timers.empty()) {
      ready = std::chrono::ceil<std::chrono::microseconds>(timers.begin()->first.first).count();
    }
    g_source_set_ready_time(wake, ready);
  }

  gboolean turn() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock{mutex};
      batch.swap(queue);
    }
    // Work posted while these run waits for the next turn.
    for (auto& fn : batch) {
      run_guarded(fn);
    }
    const ui::Duration now = monotonic_now();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock{mutex};
        if (timers.empty() || timers.begin()->first.first > now) {
          rearm();
          break;
        }
        fn = std::move(timers.begin()->second);
        timers.erase(timers.begin());
      }
      run_guarded(fn);
    }
    return G_SOURCE_CONTINUE;
  }
};

GlibLoop::GlibLoop(double clock_rate)
    : state_{std::make_unique<State>()}, clock_rate_{clock_rate > 0 ? clock_rate : 1.0} {}

GlibLoop::~GlibLoop() = default;

void GlibLoop::post(std::function<void()> fn) {
  std::lock_guard lock{state_->mutex};
  state_->queue.push_back(std::move(fn));
  state_->rearm();
}

void GlibLoop::post_after(ui::Duration delay, std::function<void()> fn) {
  delay = std::max(delay, ui::Duration::zero());
  if (clock_rate_ != 1.0) {
    delay = std::chrono::duration_cast<ui::Duration>(delay / clock_rate_);
  }
  std::lock_guard lock{state_->mutex};
  state_->timers.emplace(std::pair{monotonic_now() + delay, state_->next_seq++}, std::move(fn));
  state_->rearm();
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
