/*
 * Reads a text report of moving spots and paints them over a GTK widget. The parser accepts a
 * report whole or not at all. The layer keeps the current spots and a step counter: a timer
 * advances the step and queues the spots' areas for redraw, and the widget's draw signal then
 * paints them at that step. The timer runs only while the layer is shown, attached and has spots.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <velmora/shell/motion.hpp>

#include "motion_layer.hpp"

namespace velmora::shell {

namespace {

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
  // The space after the field stays for the next call to skip. An empty result means the line has
  // run out.
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

std::optional<double> number(std::string_view field) {
  double value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The whole field must be a number: "12px" stops early and fails, as does an empty field.
  // from_chars also reads "inf" and "nan", hence the finite test.
  if (error != std::errc{} || end != field.data() + field.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<MotionRect> rect(std::string_view& line) {
  double v[4];
  for (double& out : v) {
    const auto n = number(next_field(line));
    if (!n) {
      return std::nullopt;
    }
    out = *n;
  }
  // Positions may be negative and sizes zero, but a negative size fails the report.
  if (v[2] < 0 || v[3] < 0) {
    return std::nullopt;
  }
  return MotionRect{v[0], v[1], v[2], v[3]};
}

}  // namespace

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
    // A line of spaces gives an empty kind and fails, while an empty line was skipped above. One
    // spot over the limit rejects the report instead of cutting it short.
    if (!is_kind(kind) || spots.size() == MAX_MOTION_SPOTS) {
      return std::nullopt;
    }
    const auto box = rect(line);
    // An unset clip stands for a failure in either rectangle.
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
  // Connected after the widget's own drawing, so the spots land on top. The handler and the timer
  // both hold `this`, so detach() must end them before the layer goes.
  draw_handler_ =
      g_signal_connect_after(view_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) {
                               static_cast<const MotionLayer*>(data)->draw(cr);
                               return FALSE;
                             }),
                             this);
}

MotionLayer::~MotionLayer() {
  detach();
}

// Can be called again: the ids are cleared, and with no view later calls to set_spots() and
// set_shown() start nothing.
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
}

void MotionLayer::set_spots(std::vector<MotionSpot> spots) {
  if (!active() || view_ == nullptr || spots == spots_) {
    return;
  }
  invalidate(spots_);  // where they were
  spots_ = std::move(spots);
  invalidate(spots_);
  update_beat();
}

void MotionLayer::set_shown(bool shown) {
  shown_ = shown;
  update_beat();
}

void MotionLayer::update_beat() {
  const bool moving = view_ != nullptr && shown_ && !spots_.empty();
  // Acts only on a change, so a new set of spots does not restart a running timer.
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
        auto* self = static_cast<MotionLayer*>(data);
        ++self->step_;
        self->invalidate(self->spots_);
        return G_SOURCE_CONTINUE;
      },
      this);
}

void MotionLayer::invalidate(const std::vector<MotionSpot>& spots) const {
  for (const MotionSpot& spot : spots) {
    const MotionRect& c = spot.clip;
    // Rounded outwards to cover partly touched pixels: x 10.4 with width 5.2 queues 10 to 16.
    const int x = static_cast<int>(std::floor(c.x));
    const int y = static_cast<int>(std::floor(c.y));
    const int right = static_cast<int>(std::ceil(c.x + c.width));
    const int bottom = static_cast<int>(std::ceil(c.y + c.height));
    if (right > x && bottom > y) {
      gtk_widget_queue_draw_area(view_, x, y, right - x, bottom - y);
    }
  }
}

void MotionLayer::draw(cairo_t* cr) const {
  GdkRectangle dirty;
  if (!gdk_cairo_get_clip_rectangle(cr, &dirty)) {
    return;
  }
  for (const MotionSpot& spot : spots_) {
    const MotionRect& c = spot.clip;
    if (c.x >= dirty.x + dirty.width || c.x + c.width <= dirty.x || c.y >= dirty.y + dirty.height ||
        c.y + c.height <= dirty.y) {
      continue;
    }
    // Without the save and restore, each clip would narrow the next spot's.
    cairo_save(cr);
    cairo_rectangle(cr, c.x, c.y, c.width, c.height);
    cairo_clip(cr);
    motion_.paint(cr, spot, step_);
    cairo_restore(cr);
  }
}

}  // namespace velmora::shell
