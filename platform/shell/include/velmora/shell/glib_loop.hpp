#pragma once
// The UI loop of the desktop: the reactive layer's EventLoop on the default GLib main context, so
// GTK, WebKit and the component tree share one thread and one loop.

#include <memory>
#include <velmora/ui/event_loop.hpp>

namespace velmora::shell {

// Make it on the thread that will run it (it attaches to that thread's default context).
class GlibLoop final : public ui::EventLoop {
 public:
  // clock_rate > 1 makes every timer fire that many times sooner (see LaunchHooks::clock_rate).
  explicit GlibLoop(double clock_rate = 1.0);
  // Pending work is dropped unrun.
  ~GlibLoop() override;

  void post(std::function<void()> fn) override;
  void post_after(ui::Duration delay, std::function<void()> fn) override;
  [[nodiscard]] ui::Duration now() const override;
  void run() override;
  void quit() override;

  struct State;

 private:
  std::unique_ptr<State> state_;
  double clock_rate_;
};

}  // namespace velmora::shell
