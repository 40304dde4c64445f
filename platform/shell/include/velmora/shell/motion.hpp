#pragma once
// Motion the window draws over its page. A page that animates, however little, keeps the web
// view's rendering loop running at the display's rate in both processes, which costs a laptop far
// more than the few pixels that move. So the moving parts are drawn here, in the window's own
// process, on a slow beat: the page marks each with `data-motion="KIND"` and keeps its CSS
// animation (paused while the window draws it), and the window asks the application to paint each
// marked element whose animation applies, at the element's place, once a beat. Everything here
// runs on the UI thread.

#include <cairo.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell {

struct MotionRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const MotionRect&, const MotionRect&) = default;
};

// One moving element as the page laid it out, in the view's logical pixels.
struct MotionSpot {
  std::string kind;  // the element's data-motion
  MotionRect box;    // the element's own box, before any transform
  MotionRect clip;   // the part of it that shows (scrolled lists cut it)
  friend bool operator==(const MotionSpot&, const MotionSpot&) = default;
};

struct NativeMotion {
  // How often the moving parts step.
  std::chrono::milliseconds beat{100};
  // Paints `spot` as it is at `step` (steps count beats since the window opened). The context is
  // in the view's coordinates, clipped to the spot's visible part; what is not painted shows the
  // page beneath.
  std::function<void(cairo_t*, const MotionSpot&, std::uint64_t step)> paint;
};

// The most spots a page may report; a report with more is refused whole.
inline constexpr std::size_t MAX_MOTION_SPOTS = 16;

// Reads the page's report: one spot a line, "KIND X Y WIDTH HEIGHT CLIPX CLIPY CLIPWIDTH
// CLIPHEIGHT", KIND of lower-case letters and '-', the numbers finite and the sizes not negative.
// An empty report is no spots. Anything else is refused whole (nullopt): the page is ours, so a
// bad report is a fault to be seen, not half-drawn.
[[nodiscard]] std::optional<std::vector<MotionSpot>> parse_motion_report(std::string_view report);

}  // namespace velmora::shell
