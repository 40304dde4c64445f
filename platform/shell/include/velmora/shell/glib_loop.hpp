#pragma once
// The UI loop of the desktop: the reactive layer's EventLoop on the default GLib main context, so
// GTK, WebKit and the component tree share one thread and one loop.

#include <memory>
#include <velmora/ui/event_loop.hpp>

namespace velmora::shell {

class GlibLoop final : public ui::EventLoop {
 public:
  GlibLoop();
  // Pending work is dropped unrun.
  ~GlibLoop() override;

  void post(std::function<void()> fn) override;
  void post_after(ui::Duration delay, std::function<void()> fn) override;
  [[nodiscard]] ui::Duration now() const override;
  void run() override;
  void quit() override;

  struct State;  // shared with the GLib sources that wake the loop

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::shell
