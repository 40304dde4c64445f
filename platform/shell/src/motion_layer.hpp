#pragma once
// The window's side of drawn motion (see motion.hpp): the spots the page last reported, the beat
// that steps them while the window can be seen, and the drawing over the web view.
//
// A beat draws straight into the window, spot by spot, outside GTK's frame cycle: a redraw through
// the widget tree costs the UI thread about twice what the drawing does. For that it keeps what
// the page shows under each spot, copied whenever GTK draws the view over all of the spot; a
// spot without such a copy (new, or drawn over only in part since) is redrawn the usual way,
// which takes a copy again.

#include <gtk/gtk.h>

#include <cstdint>
#include <span>
#include <vector>
#include <velmora/handle/c_handle.hpp>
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
  using Surface = handle::CHandle<cairo_surface_t, cairo_surface_destroy>;

  void update_beat();
  void step();
  void invalidate(std::span<const MotionSpot> spots) const;
  void draw(cairo_t* cr);
  // Draws spot `i` into the window now, over the page as last copied.
  void draw_in_place(std::size_t i) const;

  GtkWidget* view_;
  NativeMotion motion_;
  std::vector<MotionSpot> spots_;
  std::vector<Surface> under_;  // by spot: the page beneath it, where a copy is current
  bool shown_ = true;
  std::uint64_t step_ = 0;
  guint beat_ = 0;  // the GLib timeout while the parts move
  gulong draw_handler_ = 0;
  double scale_ = 0;  // the window's scale when the copies were taken
};

}  // namespace velmora::shell
