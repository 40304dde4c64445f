#include "deck_motion.hpp"

#include <array>
#include <cmath>
#include <map>
#include <numbers>
#include <string>
#include <string_view>
#include <tuple>
#include <velmora/handle/c_handle.hpp>

namespace velmora {

namespace {

struct Colour {
  double r, g, b;
};

constexpr Colour hex(std::uint32_t rgb) {
  return {static_cast<double>((rgb >> 16) & 0xff) / 255.0,
          static_cast<double>((rgb >> 8) & 0xff) / 255.0, static_cast<double>(rgb & 0xff) / 255.0};
}

// The stylesheet's palette, for the parts drawn here.
constexpr Colour HUB = hex(0xefe6d4);      // --hub
constexpr Colour HUB_RIM = hex(0xa89d8a);  // the hub's outer edge
constexpr Colour SPINDLE = hex(0x171210);  // the hub's dark centre and gaps
constexpr Colour LCD = hex(0x1a1108);      // --lcd: the gaps between meter segments
constexpr Colour GREEN = hex(0x8fcf5f);    // the meter's low segments
constexpr Colour AMBER = hex(0xffb547);    // --amber
constexpr Colour RED = hex(0xff4a36);      // --red
constexpr Colour UNLIT = hex(0x2c2218);    // the meter's dark segments
// The cassette window's glare (.cassette-window__shine) covers the supply reel's hub; the page's
// glare lies under what is painted here, so this hub carries its own.
constexpr double GLARE_ALPHA = 0.09;

void set(cairo_t* cr, Colour c) {
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

// @keyframes meter-left and meter-right: the unlit part's scaleX, a value a beat.
constexpr std::array<double, 16> METER_LEFT = {0.62, 0.48, 0.4,  0.44, 0.55, 0.5,  0.36, 0.3,
                                               0.42, 0.58, 0.52, 0.38, 0.46, 0.34, 0.5,  0.6};
constexpr std::array<double, 8> METER_RIGHT = {0.4, 0.56, 0.47, 0.33, 0.52, 0.6, 0.38, 0.3};
// @keyframes eq-bars: the three bars' heights in per cent, a row a beat.
constexpr std::array<std::array<double, 3>, 8> EQ_BARS = {{{60, 100, 40},
                                                           {50, 90, 55},
                                                           {40, 75, 70},
                                                           {30, 55, 100},
                                                           {45, 65, 80},
                                                           {60, 80, 60},
                                                           {75, 95, 45},
                                                           {70, 100, 35}}};

constexpr double radians(double degrees) {
  return degrees * std::numbers::pi / 180.0;
}

// A spindle, rim and six sprocket teeth (.reel__hub): a disc of 36 px whose teeth are 14 degrees
// of every 60, turned `turn` degrees clockwise.
void paint_hub(cairo_t* cr, const shell::MotionRect& box, double turn, bool under_glare) {
  const double cx = box.x + box.width / 2;
  const double cy = box.y + box.height / 2;
  const double scale = box.width / 36.0;  // the stylesheet's radii are for 36 px
  cairo_save(cr);
  cairo_translate(cr, cx, cy);
  cairo_scale(cr, scale, scale);
  cairo_arc(cr, 0, 0, 18, 0, 2 * std::numbers::pi);
  set(cr, HUB_RIM);
  cairo_fill(cr);
  cairo_arc(cr, 0, 0, 16.25, 0, 2 * std::numbers::pi);
  set(cr, HUB);
  cairo_fill(cr);
  cairo_arc(cr, 0, 0, 11.25, 0, 2 * std::numbers::pi);
  set(cr, SPINDLE);
  cairo_fill(cr);
  // A conic gradient's zero is straight up; cairo's is to the right.
  for (int tooth = 0; tooth < 6; ++tooth) {
    const double from = radians(-90.0 + turn + (60.0 * tooth));
    cairo_move_to(cr, 0, 0);
    cairo_arc(cr, 0, 0, 11.25, from, from + radians(14.0));
    cairo_close_path(cr);
  }
  set(cr, HUB);
  cairo_fill(cr);
  cairo_arc(cr, 0, 0, 4.25, 0, 2 * std::numbers::pi);
  set(cr, SPINDLE);
  cairo_fill(cr);
  if (under_glare) {
    cairo_arc(cr, 0, 0, 18, 0, 2 * std::numbers::pi);
    cairo_set_source_rgba(cr, 1, 1, 1, GLARE_ALPHA);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

// Dark gaps 2 px wide every 7 px, from 5 px in, across `width`.
void segment_gaps(cairo_t* cr, double x, double y, double width, double height) {
  for (double at = 5; at < width; at += 7) {
    cairo_rectangle(cr, x + at, y, 2, height);
  }
  set(cr, LCD);
  cairo_fill(cr);
}

// A segment ladder (.meter): green to red, its right part unlit by `unlit` of its width; the unlit
// part is the ladder's own overlay scaled from the right, gaps and all.
void paint_meter(cairo_t* cr, const shell::MotionRect& box, double unlit) {
  const double w = box.width;
  const double h = box.height;
  cairo_save(cr);
  cairo_new_path(cr);
  const double r = 1;
  cairo_arc(cr, box.x + w - r, box.y + r, r, radians(-90), 0);
  cairo_arc(cr, box.x + w - r, box.y + h - r, r, 0, radians(90));
  cairo_arc(cr, box.x + r, box.y + h - r, r, radians(90), radians(180));
  cairo_arc(cr, box.x + r, box.y + r, r, radians(180), radians(270));
  cairo_close_path(cr);
  cairo_clip(cr);
  const Colour ramp[] = {GREEN, AMBER, RED};
  const double stops[] = {0, 0.62, 0.84, 1};
  for (int i = 0; i < 3; ++i) {
    cairo_rectangle(cr, box.x + (w * stops[i]), box.y, w * (stops[i + 1] - stops[i]), h);
    set(cr, ramp[i]);
    cairo_fill(cr);
  }
  segment_gaps(cr, box.x, box.y, w, h);
  cairo_translate(cr, box.x + w, box.y);
  cairo_scale(cr, unlit, 1);
  cairo_rectangle(cr, -w, 0, w, h);
  set(cr, UNLIT);
  cairo_fill(cr);
  segment_gaps(cr, -w, 0, w, h);
  cairo_restore(cr);
}

struct SongBars {
  double heights[3];
};

double hub_turn_degrees(std::uint64_t step) {
  return 15.0 * static_cast<double>(step % 24);  // steps(24) over a turn
}

double meter_unlit(bool left, std::uint64_t step) {
  return left ? METER_LEFT.at(step % METER_LEFT.size()) : METER_RIGHT.at(step % METER_RIGHT.size());
}

SongBars song_bars(std::uint64_t step) {
  const auto& row = EQ_BARS.at(step % EQ_BARS.size());
  return SongBars{{row[0] / 100, row[1] / 100, row[2] / 100}};
}

// Three level bars 3 px wide, 5 px apart, standing on the box's bottom (.track-card__indicator).
void paint_song_bars(cairo_t* cr, const shell::MotionRect& box, const SongBars& bars) {
  for (int i = 0; i < 3; ++i) {
    const double height = box.height * bars.heights[i];
    cairo_rectangle(cr, box.x + (5.0 * i), box.y + box.height - height, 3, height);
  }
  set(cr, AMBER);
  cairo_fill(cr);
}

// Each part has few poses: a hub's teeth repeat every 60 degrees, so four; a meter 16 or 8 levels;
// the bars 8 rows. Each pose is painted once, into an image the size of the part (at its offset
// within a pixel and the screen's scale, so it matches painting in place), and copied from there
// on every beat after.
class PoseCache {
 public:
  // Draws `kind` at `box` in `pose`, painting it first when not yet kept.
  template <typename Paint>
  void draw(cairo_t* cr, std::string_view kind, int pose, const shell::MotionRect& box,
            Paint&& paint) {
    double sx = 1;
    double sy = 1;
    cairo_surface_get_device_scale(cairo_get_target(cr), &sx, &sy);
    const double left = std::floor(box.x);
    const double top = std::floor(box.y);
    const Key key{std::string{kind},
                  pose,
                  hundredths(box.x - left),
                  hundredths(box.y - top),
                  hundredths(box.width),
                  hundredths(box.height),
                  hundredths(sx)};
    auto found = poses_.find(key);
    if (found == poses_.end()) {
      if (poses_.size() >= MAX_POSES) {
        poses_.clear();  // the layout changed under it many times: start again
      }
      found = poses_.emplace(key, render(cairo_get_target(cr), box, left, top, paint)).first;
    }
    cairo_set_source_surface(cr, found->second.get(), left, top);
    cairo_paint(cr);
  }

 private:
  using Surface = handle::CHandle<cairo_surface_t, cairo_surface_destroy>;
  using Key = std::tuple<std::string, int, long, long, long, long, long>;
  static constexpr std::size_t MAX_POSES = 256;

  static long hundredths(double v) { return std::lround(v * 100); }

  // A surface like the window's own: on X11 a pixmap in the display server, so that each beat's
  // copy is a request of a few bytes there rather than the pose's pixels sent over again.
  template <typename Paint>
  static Surface render(cairo_surface_t* target, const shell::MotionRect& box, double left,
                        double top, Paint& paint) {
    const double width = std::ceil(box.x + box.width) - left;
    const double height = std::ceil(box.y + box.height) - top;
    Surface image{cairo_surface_create_similar(target, CAIRO_CONTENT_COLOR_ALPHA,
                                               static_cast<int>(std::ceil(width)),
                                               static_cast<int>(std::ceil(height)))};
    cairo_t* cr = cairo_create(image.get());
    cairo_translate(cr, -left, -top);
    paint(cr);
    cairo_destroy(cr);
    return image;
  }

  std::map<Key, Surface> poses_;
};

}  // namespace

void paint_deck_motion(cairo_t* cr, const shell::MotionSpot& spot, std::uint64_t step) {
  // The window paints on the UI thread only.
  static PoseCache cache;
  const std::string_view kind = spot.kind;
  const shell::MotionRect& box = spot.box;
  if (kind == "supply-hub" || kind == "takeup-hub") {
    const auto pose = static_cast<int>(step % 4);
    cache.draw(cr, kind, pose, box, [&](cairo_t* c) {
      paint_hub(c, box, hub_turn_degrees(static_cast<std::uint64_t>(pose)), kind == "supply-hub");
    });
  } else if (kind == "meter-left" || kind == "meter-right") {
    const bool left = kind == "meter-left";
    const auto pose = static_cast<int>(step % (left ? METER_LEFT.size() : METER_RIGHT.size()));
    cache.draw(cr, kind, pose, box, [&](cairo_t* c) {
      paint_meter(c, box, meter_unlit(left, static_cast<std::uint64_t>(pose)));
    });
  } else if (kind == "song-bars") {
    const auto pose = static_cast<int>(step % EQ_BARS.size());
    cache.draw(cr, kind, pose, box, [&](cairo_t* c) {
      paint_song_bars(c, box, song_bars(static_cast<std::uint64_t>(pose)));
    });
  }
}

}  // namespace velmora
