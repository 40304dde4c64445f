#pragma once
// The window's side of drawn motion (see motion.hpp): the spots the page last reported, the beat
// that steps them while the window can be seen, and the drawing over the web view.

#include <gtk/gtk.h>

#include <cstdint>
#include <vector>
#include <velmora/shell/motion.hpp>

namespace velmora::shell {

class MotionLayer {
 public:
  // Draws over `view` after the view has drawn itself. Does nothing without a painter.
  MotionLayer(GtkWidget* view, NativeMotion motion);
  ~MotionLayer();
  MotionLayer(const MotionLayer&) = delete;
  MotionLayer& operator=(const MotionLayer&) = delete;

  // Whether the page should leave its marked animations to the window.
  [[nodiscard]] bool active() const { return static_cast<bool>(motion_.paint); }
  void set_spots(std::vector<MotionSpot> spots);
  // Nobody can see the window: the beat stops, and starts again when it is seen.
  void set_shown(bool shown);
  // The view is going: no more beats or drawing.
  void detach();
  // Beats stepped so far; a driver reads it to see whether anything moves.
  [[nodiscard]] std::uint64_t steps() const { return step_; }

 private:
  void update_beat();
  void invalidate(const std::vector<MotionSpot>& spots) const;
  void draw(cairo_t* cr) const;

  GtkWidget* view_;
  NativeMotion motion_;
  std::vector<MotionSpot> spots_;
  bool shown_ = true;
  std::uint64_t step_ = 0;
  guint beat_ = 0;  // the GLib timeout while the parts move
  gulong draw_handler_ = 0;
};

}  // namespace velmora::shell
