// The sleep timer: its controls in the deck and the task that counts it down.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "components/deck_sections.hpp"
#include "components/player.hpp"

namespace velmora {

using namespace ui;

namespace {

void choose_minutes(const PlayerProps& props, std::uint16_t minutes) {
  props.timer_minutes.set(minutes);
  props.session_complete.set(false);
}

void start_timer(const PlayerProps& props) {
  const std::optional<std::uint16_t> minutes = props.timer_minutes.get();
  if (!minutes) {
    return;  // START is disabled then
  }
  props.timer_remaining.set(std::uint64_t{*minutes} * 60);
  props.session_complete.set(false);
}

void cancel_timer(const PlayerProps& props) {
  props.timer_remaining.set(std::nullopt);
  props.timer_minutes.set(std::nullopt);
  props.session_complete.set(false);
  // A fade under way comes back to full level at once, as smoothly as any level change.
  props.engine.update([](AudioEngine& engine) {
    if (engine.fade_gain() != 1.0F) {
      engine.set_fade_gain(1.0F, std::chrono::milliseconds{5});
    }
  });
}

std::vector<Node> option_buttons(const PlayerProps& props, std::optional<std::uint16_t> chosen,
                                 bool running) {
  std::vector<Node> buttons;
  buttons.reserve(SLEEP_TIMER_MINUTES.size());
  for (const std::uint16_t minutes : SLEEP_TIMER_MINUTES) {
    const bool selected = chosen == minutes;
    buttons.push_back(button()
                          .cls(selected ? "timer-option timer-option--selected" : "timer-option")
                          .attr("type", "button")
                          .flag("disabled", running)
                          .attr("aria-pressed", aria_bool(selected))
                          .on_click([&props, minutes] { choose_minutes(props, minutes); })(
                              std::to_string(minutes)));
  }
  return buttons;
}

Node countdown(std::optional<std::uint64_t> remaining) {
  return when(remaining.has_value(), [&] {
    return span().cls("timer-countdown").attr("role", "timer")(clock_text(*remaining));
  });
}

// The timer's message, announced when it changes: the accessibility tree sends no event when a
// text changes in place, so each message is an element of its own (keyed by its text), which the
// live region around it reports as added.
Node message(const char* text) {
  return keyed(text, span().cls("timer-message").attr("role", "status")(text));
}

Node running_action(const PlayerProps& props) {
  return fragment(message("AUTO STOP ENABLED"),
                  button().cls("timer-control").attr("type", "button").on_click([&props] {
                    cancel_timer(props);
                  })("CANCEL"));
}

Node idle_action(const PlayerProps& props, bool chosen) {
  const bool complete = props.session_complete.get();
  return fragment(message(complete ? "SESSION COMPLETE" : "SELECT MINUTES"),
                  button()
                      .cls("timer-control")
                      .attr("type", "button")
                      .flag("disabled", !chosen)
                      .on_click([&props] { start_timer(props); })("START"));
}

}  // namespace

std::optional<float> sleep_fade_gain(std::uint64_t left, std::uint64_t run) {
  const std::uint64_t window = std::min(SLEEP_FADE_SECONDS, run);
  if (left == 0 || left > window) {
    return std::nullopt;
  }
  const std::uint64_t next = left - 1;
  if (next == 0) {
    return 0.0F;
  }
  // Even steps in decibels sound even to the ear: -60 dB when the last second starts.
  const double db =
      SLEEP_FADE_FLOOR_DB * static_cast<double>(window - next) / static_cast<double>(window - 1);
  return static_cast<float>(std::pow(10.0, db / 20.0));
}

Node timer_section(const PlayerProps& props, std::optional<std::uint64_t> remaining) {
  const bool running = remaining.has_value();
  const std::optional<std::uint16_t> minutes = props.timer_minutes.get();
  return section().cls("deck-section deck-section--timer")(
      div().cls("timer-heading")(h2()("SLEEP TIMER"), countdown(remaining)),
      div()
          .cls("timer-options")
          .attr("aria-label", "Sleep timer duration")(option_buttons(props, minutes, running)),
      div()
          .cls("timer-action")
          .attr("aria-live", "polite")(running ? running_action(props)
                                               : idle_action(props, minutes.has_value())));
}

Task sleep_timer_task(Cell<std::optional<std::uint64_t>> timer_remaining,
                      Cell<std::optional<std::uint16_t>> timer_minutes, Cell<bool> session_complete,
                      Cell<bool> is_playing, Cell<AudioEngine> engine) {
  for (;;) {
    // Counting waits, not a deadline: a stalled loop lengthens the run rather than skipping ticks.
    co_await delay(std::chrono::seconds(1));
    const std::optional<std::uint64_t> remaining = timer_remaining.get();
    if (!remaining) {
      continue;
    }
    const std::uint64_t left = *remaining > 0 ? *remaining - 1 : 0;
    timer_remaining.set(left);
    if (left > 0) {
      // Over the coming second the sound glides to the fade's next level, so the run-out's stop
      // cuts nothing audible.
      const std::uint64_t run = std::uint64_t{timer_minutes.get().value_or(0)} * 60;
      if (const auto gain = sleep_fade_gain(left, run)) {
        engine.update([&](AudioEngine& e) { e.set_fade_gain(*gain, std::chrono::seconds{1}); });
      }
      continue;
    }
    // Written in the same pass as the decrement, so the renders never show 00:00.
    timer_remaining.set(std::nullopt);
    timer_minutes.set(std::nullopt);
    session_complete.set(true);
    is_playing.set(false);
    engine.update([](AudioEngine& e) {
      e.stop();
      e.set_fade_gain(1.0F, std::chrono::milliseconds{0});  // the next PLAY at full level
    });
  }
}

}  // namespace velmora
