/*
 * Animates small spots over a widget on a timer. A text report is parsed into spots, which
 * set_spots stores and update_beat sets moving with a GLib timeout. Each beat advances a counter
 * and either paints a spot straight into the window over a saved copy of what lies beneath, or
 * queues a redraw. That redraw comes back through the "draw" handler, which saves a fresh copy
 * before painting. The spots and their copies are parallel vectors, matched by index.
 */
#include <gdk/gdkx.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <velmora/shell/motion.hpp>

#include "motion_layer.hpp"

namespace velmora::shell {

namespace {

// Accepts 1 to 32 characters from a to z and '-': "fade-in" passes, "fade2" and "Fade" do not.
bool is_kind(std::string_view kind) {
  if (kind.empty() || kind.size() > 32) {
    return false;
  }
  for (const char c : kind) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) {
      return false;
    }
  }
  return true;
}

// The next space-separated field of `line`, consumed.
std::string_view next_field(std::string_view& line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const auto end = line.find(' ');
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

// The whole field must be the number, so "12px" fails although from_chars can read its 12.
// from_chars also reads "inf" and "nan", hence the finite check.
std::optional<double> number(std::string_view field) {
  double value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc{} || end != field.data() + field.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Takes four fields off `line`: x, y, width, height. Zero sizes pass, negative ones do not. After
// a failure `line` is partly consumed, so the caller must give it up.
std::optional<MotionRect> rect(std::string_view& line) {
  double v[4];
  for (double& out : v) {
    const auto n = number(next_field(line));
    if (!n) {
      return std::nullopt;
    }
    out = *n;
  }
  if (v[2] < 0 || v[3] < 0) {
    return std::nullopt;
  }
  return MotionRect{v[0], v[1], v[2], v[3]};
}

}  // namespace

// One bad line refuses the whole report, while an empty report is valid and gives no spots. A line
// is a kind, a box and a clip, such as "pulse 10 20 16 16 10 20 16 8": a 16 by 16 box of which the
// top 8 rows show.
std::optional<std::vector<MotionSpot>> parse_motion_report(std::string_view report) {
  std::vector<MotionSpot> spots;
  while (!report.empty()) {
    const auto newline = report.find('\n');
    std::string_view line = report.substr(0, newline);
    report.remove_prefix(newline == std::string_view::npos ? report.size() : newline + 1);
    if (line.empty()) {
      continue;
    }
    const std::string_view kind = next_field(line);
    if (!is_kind(kind) || spots.size() == MAX_MOTION_SPOTS) {
      return std::nullopt;
    }
    const auto box = rect(line);
    // Both calls eat from the same `line`, so the box must be read first; a failed box leaves
    // `clip` empty too, and the one test below covers both.
    const auto clip = box ? rect(line) : std::nullopt;
    if (!clip || !next_field(line).empty()) {
      return std::nullopt;
    }
    spots.push_back(MotionSpot{std::string{kind}, *box, *clip});
  }
  return spots;
}

MotionLayer::MotionLayer(GtkWidget* view, NativeMotion motion)
    : view_{view}, motion_{std::move(motion)} {
  if (!active()) {
    return;
  }
  draw_handler_ =
      g_signal_connect_after(view_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) {
                               static_cast<MotionLayer*>(data)->draw(cr);
                               return FALSE;
                             }),
                             this);
}

MotionLayer::~MotionLayer() {
  detach();
}

// Can run more than once, as the destructor calls it again. The view must still exist on the first
// call, since the handler is disconnected from it; the null `view_` then turns later set_spots and
// update_beat calls into no-ops.
void MotionLayer::detach() {
  if (beat_ != 0) {
    g_source_remove(beat_);
    beat_ = 0;
  }
  if (draw_handler_ != 0 && view_ != nullptr) {
    g_signal_handler_disconnect(view_, draw_handler_);
  }
  draw_handler_ = 0;
  view_ = nullptr;
  spots_.clear();
  under_.clear();
}

void MotionLayer::set_spots(std::vector<MotionSpot> spots) {
  if (!active() || view_ == nullptr || spots == spots_) {
    return;
  }
  invalidate(spots_);  // where they were
  spots_ = std::move(spots);
  // Clearing first matters: resize alone would keep old copies, showing the page from a former
  // position under the new spots.
  under_.clear();
  under_.resize(spots_.size());
  invalidate(spots_);
  update_beat();
}

void MotionLayer::set_shown(bool shown) {
  shown_ = shown;
  update_beat();
}

void MotionLayer::update_beat() {
  const bool moving = view_ != nullptr && shown_ && !spots_.empty();
  // GLib's source ids are never 0, so `beat_` doubles as the running flag. A beat already in the
  // wanted state is left alone, and new spots do not restart its interval.
  if (moving == (beat_ != 0)) {
    return;
  }
  if (!moving) {
    g_source_remove(beat_);
    beat_ = 0;
    return;
  }
  const auto interval = static_cast<guint>(std::max<std::int64_t>(1, motion_.beat.count()));
  beat_ = g_timeout_add(
      interval,
      +[](gpointer data) -> gboolean {
        static_cast<MotionLayer*>(data)->step();
        return G_SOURCE_CONTINUE;
      },
      this);
}

namespace {

// The whole pixels a rectangle touches.
cairo_rectangle_int_t whole_pixels(double x, double y, double width, double height) {
  // Rounds the edges, not the size: x 10.5 with width 5 spans 10 to 16, so 6 pixels, where
  // rounding the width alone would lose the last one.
  const auto left = static_cast<int>(std::floor(x));
  const auto top = static_cast<int>(std::floor(y));
  return cairo_rectangle_int_t{left, top, static_cast<int>(std::ceil(x + width)) - left,
                               static_cast<int>(std::ceil(y + height)) - top};
}

// The whole pixels a spot's visible part touches, in the view's coordinates.
cairo_rectangle_int_t pixels_of(const MotionSpot& spot) {
  const MotionRect& c = spot.clip;
  return whole_pixels(c.x, c.y, c.width, c.height);
}

using Region = handle::CHandle<cairo_region_t, cairo_region_destroy>;

// What `cr` may paint, as a region of the view's coordinates; none when cairo cannot say.
Region clip_region(cairo_t* cr) {
  // On failure the region stays empty, so draw() finds each spot outside it and skips it. The list
  // must be destroyed in either case.
  cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
  Region region{cairo_region_create()};
  if (list->status == CAIRO_STATUS_SUCCESS) {
    for (int i = 0; i < list->num_rectangles; ++i) {
      const cairo_rectangle_t& r = list->rectangles[i];
      const cairo_rectangle_int_t whole = whole_pixels(r.x, r.y, r.width, r.height);
      cairo_region_union_rectangle(region.get(), &whole);
    }
  }
  cairo_rectangle_list_destroy(list);
  return region;
}

}  // namespace

void MotionLayer::step() {
  ++step_;
  GdkWindow* window = gtk_widget_get_window(view_);
  // Straight into the window only where its coordinates are the view's, the copies were taken
  // at its present scale, and on X11, where drawing outside the frame cycle was measured and
  // looked at; elsewhere the compositor's own frame cycle is left in charge.
  const bool in_place = window != nullptr && GDK_IS_X11_DISPLAY(gdk_window_get_display(window)) &&
                        gtk_widget_get_has_window(view_) &&
                        gdk_window_get_scale_factor(window) == scale_;
  for (std::size_t i = 0; i < spots_.size(); ++i) {
    if (in_place && under_[i]) {
      draw_in_place(i);
    } else {
      invalidate(std::span{&spots_[i], 1});
    }
  }
}

// Needs a window and a copy for spot `i`, both checked by step().
void MotionLayer::draw_in_place(std::size_t i) const {
  const MotionSpot& spot = spots_[i];
  const cairo_rectangle_int_t pixels = pixels_of(spot);
  GdkWindow* window = gtk_widget_get_window(view_);
  const Region region{cairo_region_create_rectangle(&pixels)};
  GdkDrawingContext* context = gdk_window_begin_draw_frame(window, region.get());
  if (context == nullptr) {
    return;
  }
  cairo_t* cr = gdk_drawing_context_get_cairo_context(context);
  // The window's coordinates are the view's: it has a window of its own.
  cairo_set_source_surface(cr, under_[i].get(), pixels.x, pixels.y);
  // Putting the page back wipes the previous step's drawing. It comes before the clip because the
  // copy covers whole pixels, while the spot's clip may end inside one.
  cairo_paint(cr);
  const MotionRect& c = spot.clip;
  cairo_rectangle(cr, c.x, c.y, c.width, c.height);
  cairo_clip(cr);
  motion_.paint(cr, spot, step_);
  gdk_window_end_draw_frame(window, context);
}

void MotionLayer::invalidate(std::span<const MotionSpot> spots) const {
  for (const MotionSpot& spot : spots) {
    const cairo_rectangle_int_t r = pixels_of(spot);
    if (r.width > 0 && r.height > 0) {
      gtk_widget_queue_draw_area(view_, r.x, r.y, r.width, r.height);
    }
  }
}

void MotionLayer::draw(cairo_t* cr) {
  const Region clip = clip_region(cr);
  GdkWindow* window = gtk_widget_get_window(view_);
  scale_ = window != nullptr ? gdk_window_get_scale_factor(window) : 0;
  for (std::size_t i = 0; i < spots_.size(); ++i) {
    const MotionSpot& spot = spots_[i];
    const cairo_rectangle_int_t pixels = pixels_of(spot);
    const auto overlap = cairo_region_contains_rectangle(clip.get(), &pixels);
    if (overlap == CAIRO_REGION_OVERLAP_OUT) {
      continue;
    }
    // The page was just drawn here: keep a copy of it where it lies under the whole spot, since
    // the beats draw over that; drawn over in part, what was kept is out of date.
    under_[i].reset();
    if (overlap == CAIRO_REGION_OVERLAP_IN && pixels.width > 0 && pixels.height > 0) {
      cairo_surface_t* target = cairo_get_target(cr);
      double x = pixels.x;
      double y = pixels.y;
      // The target is read in device coordinates. If the view is drawn 40 lower, a spot at (10,
      // 20) lies at (10, 60), and the offset (-10, -60) brings that pixel to the copy's corner.
      cairo_user_to_device(cr, &x, &y);
      Surface copy{
          cairo_surface_create_similar(target, CAIRO_CONTENT_COLOR, pixels.width, pixels.height)};
      cairo_t* into = cairo_create(copy.get());
      cairo_set_source_surface(into, target, -x, -y);
      cairo_paint(into);
      cairo_destroy(into);
      // Without a good copy the slot stays empty, and step() falls back to queueing a redraw.
      if (cairo_surface_status(copy.get()) == CAIRO_STATUS_SUCCESS) {
        under_[i] = std::move(copy);
      }
    }
    // A cairo clip can only shrink, so without the restore the next spot would be confined to this
    // one's area. Painting comes after the copy, which would otherwise hold the spot's own
    // drawing.
    cairo_save(cr);
    cairo_rectangle(cr, spot.clip.x, spot.clip.y, spot.clip.width, spot.clip.height);
    cairo_clip(cr);
    motion_.paint(cr, spot, step_);
    cairo_restore(cr);
  }
}

}  // namespace velmora::shell
