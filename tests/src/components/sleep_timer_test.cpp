// The sleep timer in the deck: choosing, starting, counting down on the virtual clock, running out
// and cancelling.

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "deck_harness.hpp"

namespace velmora {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Adds readers for the timer's part of the deck. They take their answers from the rendered DOM
// instead of the cells, so a test sees what a listener would see. Time moves only through
// `session.advance`, which lets a test run through a 25-minute timer without waiting.
class SleepTimerTest : public testing::DeckTest {
 protected:
  // No value means that the countdown is not rendered at all. That differs from the cassette
  // counter, which stays in place and reads "00:00" when no timer runs.
  std::optional<std::string> countdown() {
    const auto shown = dom().by_class("timer-countdown");
    if (shown.empty()) {
      return std::nullopt;
    }
    EXPECT_EQ(shown.size(), 1u);
    return dom().text(shown[0]);
  }
  std::string counter() { return text_of("cassette-label__counter"); }
  std::string message() { return text_of("timer-message"); }
  // Presence decides, not the value: the attribute is rendered as `disabled=""`, and an empty
  // string still counts as disabled.
  bool disabled(ui::NodeId id) { return dom().attr(id, "disabled").has_value(); }
  // Also checks on every call that the selected class and `aria-pressed` agree for each option, so
  // a caller comparing the list covers both.
  std::vector<std::string> selected_options() {
    std::vector<std::string> selected;
    for (const ui::NodeId id : dom().by_class("timer-option")) {
      const bool modifier = dom().has_class(id, "timer-option--selected");
      EXPECT_EQ(dom().attr(id, "aria-pressed"), modifier ? "true" : "false");
      if (modifier) {
        selected.push_back(dom().text(id));
      }
    }
    return selected;
  }
  // The state shared by a fresh deck, a cancelled timer and a finished one; they differ only in
  // the message. START is disabled because no duration is chosen.
  void expect_idle(const char* expected_message) {
    EXPECT_EQ(countdown(), std::nullopt);
    EXPECT_EQ(counter(), "00:00");
    EXPECT_TRUE(selected_options().empty());
    EXPECT_EQ(message(), expected_message);
    EXPECT_EQ(dom().text(timer_control()), "START");
    EXPECT_TRUE(disabled(timer_control()));
  }
  void tick() { session.advance(seconds(1)); }
};

// A second choice replaces the first. Choosing only fills `timer_minutes`; `timer_remaining` stays
// empty until START is pressed.
TEST_F(SleepTimerTest, ChoosingAnOptionSelectsOnlyItAndEnablesStart) {
  expect_idle("SELECT MINUTES");
  session.click(option("25"));
  EXPECT_EQ(selected_options(), (std::vector<std::string>{"25"}));
  EXPECT_FALSE(disabled(timer_control()));
  EXPECT_EQ(message(), "SELECT MINUTES");

  session.click(option("90"));
  EXPECT_EQ(selected_options(), (std::vector<std::string>{"90"}));
  EXPECT_EQ(deck.timer_minutes.get(), 90);
  EXPECT_EQ(deck.timer_remaining.get(), std::nullopt);
}

// Starting with 25 minutes shows all 1500 seconds, and the first tick takes the display to 24:59.
// While the timer runs, the options are locked but the chosen one stays marked.
TEST_F(SleepTimerTest, StartShowsTheFullTimeAtOnceAndTheNextTickTakesASecond) {
  session.click(option("25"));
  session.click(timer_control());
  EXPECT_EQ(countdown(), "25:00");
  EXPECT_EQ(counter(), "25:00");
  EXPECT_EQ(message(), "AUTO STOP ENABLED");
  EXPECT_EQ(dom().text(timer_control()), "CANCEL");
  EXPECT_FALSE(disabled(timer_control()));
  EXPECT_EQ(selected_options(), (std::vector<std::string>{"25"}));
  for (const ui::NodeId id : dom().by_class("timer-option")) {
    EXPECT_TRUE(disabled(id)) << dom().text(id);
  }

  tick();
  EXPECT_EQ(countdown(), "24:59");
  EXPECT_EQ(counter(), "24:59");
}

// The one-second tick does not restart with the button. START is pressed 400 ms into a second, so
// the next tick comes after another 600 ms and the first step is shorter than a second.
TEST_F(SleepTimerTest, TheTickRunsFreeSoTheFirstStepMayComeSooner) {
  session.advance(milliseconds(400));
  session.click(option("45"));
  session.click(timer_control());
  EXPECT_EQ(countdown(), "45:00");
  session.advance(milliseconds(600));
  EXPECT_EQ(countdown(), "44:59");
}

TEST_F(SleepTimerTest, RunOutWhilePlayingStopsEverythingAndNeverShowsZero) {
  session.click(play_key());
  session.click(option("25"));
  session.click(timer_control());

  // Runs 1499 of the 1500 ticks, which leaves one second on the display.
  for (int elapsed = 1; elapsed < 25 * 60; ++elapsed) {
    tick();
    ASSERT_NE(countdown(), "00:00") << elapsed;
    ASSERT_NE(countdown(), std::nullopt) << elapsed;
  }
  EXPECT_EQ(countdown(), "00:01");
  EXPECT_TRUE(deck.is_playing.get());

  // The last tick goes from 00:01 straight to the idle deck, so zero is never rendered. The engine
  // ends up as after STOP: no layers and no station, with the output still open.
  tick();
  expect_idle("SESSION COMPLETE");
  EXPECT_EQ(deck.timer_minutes.get(), std::nullopt);
  EXPECT_TRUE(deck.session_complete.get());
  EXPECT_FALSE(deck.is_playing.get());
  EXPECT_EQ(dom().text(one("deck-power")), "READY");
  EXPECT_EQ(dom().text(one("transport-status")), "TAPE STOPPED");
  engine([](const AudioEngine& e) {
    EXPECT_TRUE(e.output_open());
    EXPECT_FALSE(e.binaural_layer());
    EXPECT_FALSE(e.ambient_layer());
    EXPECT_FALSE(e.loaded_station());
  });

  // Later ticks leave the finished timer alone.
  session.advance(seconds(5));
  expect_idle("SESSION COMPLETE");
}

TEST_F(SleepTimerTest, RunOutStopsTheEngineAlsoWhenNothingPlays) {
  // Changes the engine behind the deck's back: a station is loaded while `is_playing` stays false.
  // Running out must therefore stop the engine without first asking whether the deck is playing.
  deck.engine.update([](AudioEngine& e) { (void)e.set_station(STATIONS[1], 72, 68, 70, false); });
  ASSERT_TRUE(engine([](const AudioEngine& e) { return e.loaded_station().has_value(); }));
  session.click(option("25"));
  session.click(timer_control());
  session.advance(seconds(25 * 60));
  EXPECT_EQ(message(), "SESSION COMPLETE");
  EXPECT_FALSE(engine([](const AudioEngine& e) { return e.loaded_station().has_value(); }));
}

TEST_F(SleepTimerTest, CancelReturnsToIdleAndPlaybackGoesOn) {
  session.click(play_key());
  session.click(option("60"));
  session.click(timer_control());
  // 3600 - 90 = 3510 seconds, which is 58:30.
  session.advance(seconds(90));
  EXPECT_EQ(countdown(), "58:30");

  session.click(timer_control());  // CANCEL
  expect_idle("SELECT MINUTES");
  EXPECT_EQ(deck.timer_minutes.get(), std::nullopt);
  EXPECT_TRUE(deck.is_playing.get());
  engine([](const AudioEngine& e) {
    ASSERT_TRUE(e.binaural_layer());
    EXPECT_FALSE(e.binaural_layer()->is_paused());
  });

  // Longer than the 3510 seconds that were left, so a countdown that had survived the cancel would
  // have run out and stopped the playback by now.
  session.advance(seconds(60 * 60));
  EXPECT_TRUE(deck.is_playing.get());
  EXPECT_FALSE(deck.session_complete.get());
}

TEST_F(SleepTimerTest, TransportKeysDoNotStopTheCountdown) {
  session.click(play_key());
  session.click(option("25"));
  session.click(timer_control());
  tick();
  session.click(play_key());  // PAUSE
  tick();
  session.click(stop_key());
  tick();
  // One tick while playing, one paused and one stopped: 1500 - 3 = 1497 seconds, or 24:57.
  EXPECT_EQ(countdown(), "24:57");
  EXPECT_EQ(message(), "AUTO STOP ENABLED");
}

TEST_F(SleepTimerTest, AnOptionClearsSessionCompleteBeforeStart) {
  session.click(option("25"));
  session.click(timer_control());
  session.advance(seconds(25 * 60));
  ASSERT_EQ(message(), "SESSION COMPLETE");

  // The message goes back as soon as a new duration is chosen, before START is pressed.
  session.click(option("45"));
  EXPECT_EQ(message(), "SELECT MINUTES");
  EXPECT_FALSE(deck.session_complete.get());
  EXPECT_EQ(selected_options(), (std::vector<std::string>{"45"}));
  EXPECT_FALSE(disabled(timer_control()));
}

TEST_F(SleepTimerTest, StartClearsSessionCompleteAndEachDurationCountsItsMinutes) {
  for (const std::uint16_t minutes : SLEEP_TIMER_MINUTES) {
    SCOPED_TRACE(minutes);
    deck.session_complete.set(true);
    session.settle();
    session.click(option(std::to_string(minutes)));
    session.click(timer_control());
    EXPECT_EQ(countdown(), clock_text(std::uint64_t{minutes} * 60));
    EXPECT_FALSE(deck.session_complete.get());
    // Needed for the next round as well, because the options stay disabled for as long as a timer
    // runs.
    session.click(timer_control());  // CANCEL
  }
}

// Amplitude gain in decibels: 0.001 gives -60. A gain of 0 gives minus infinity, so the tests
// compare silence with 0 directly.
double db_of(float gain) {
  return 20.0 * std::log10(static_cast<double>(gain));
}

// The last half minute fades the whole output out, evenly in decibels, without touching a level.
class SleepFadeTest : public SleepTimerTest {
 protected:
  // The fade is a factor of its own in the engine, read apart from the layer volumes. That lets
  // the tests show that one changes while the others stay.
  float fade() {
    return engine([](const AudioEngine& e) { return e.fade_gain(); });
  }
  Level level(const ui::Cell<Level>& cell) { return cell.get(); }
  // Starts a run of `minutes` while playing and counts it down to `left` seconds.
  void run_down_to(std::uint16_t minutes, std::uint64_t left) {
    // Expects a stopped deck, since this key would pause a playing one.
    session.click(play_key());
    deck.timer_minutes.set(minutes);  // any length, not only the four the deck offers
    // The control is disabled until a duration is set, so the choice has to be rendered before the
    // click below.
    session.settle();
    session.click(timer_control());
    // For 25 minutes and 31 seconds left this advances 1500 - 31 = 1469 seconds. The subtraction
    // is unsigned, so `left` must not exceed the length of the run.
    session.advance(seconds(std::uint64_t{minutes} * 60 - left));
    ASSERT_EQ(countdown(), clock_text(left));
  }
};

// Walks through the fade second by second. Each tick must lower the gain, and the levels and the
// layer volume must stay as they were, so that the full sound can return without restoring
// anything.
TEST_F(SleepFadeTest, FallsEvenlyOverTheLastThirtySecondsThenRunsOut) {
  run_down_to(25, 31);
  EXPECT_EQ(fade(), 1.0F);  // nothing until 00:30 is left
  const float binaural = engine([](const AudioEngine& e) { return e.binaural_layer()->volume(); });
  float previous = 1.0F;
  for (std::uint64_t left = 30; left >= 1; --left) {
    tick();
    ASSERT_EQ(countdown(), clock_text(left));
    const float gain = fade();
    ASSERT_LT(gain, previous) << left;
    // The level the coming second glides to: -60 dB x (30 - next) / 29, silence for the last.
    const std::uint64_t next = left - 1;
    // With 30 seconds left, next is 29 and the result is -60 x 1 / 29, about -2.07 dB. With 2
    // left, next is 1 and it is -60 x 29 / 29 = -60 dB.
    const double expected_db = -60.0 * static_cast<double>(30 - next) / 29.0;
    if (next > 0) {
      EXPECT_NEAR(db_of(gain), expected_db, 1e-3) << left;
    } else {
      EXPECT_EQ(gain, 0.0F);
    }
    previous = gain;
    // The levels stay as the person left them.
    EXPECT_EQ(level(deck.master_level), 72);
    EXPECT_EQ(level(deck.binaural_level), 70);
    EXPECT_EQ(engine([](const AudioEngine& e) { return e.binaural_layer()->volume(); }), binaural);
  }
  EXPECT_EQ(message(), "AUTO STOP ENABLED");
  tick();
  expect_idle("SESSION COMPLETE");
  EXPECT_EQ(fade(), 1.0F);  // the next PLAY plays at full level
  session.click(play_key());
  EXPECT_TRUE(deck.is_playing.get());
  EXPECT_EQ(fade(), 1.0F);
}

TEST_F(SleepFadeTest, CancelBringsTheFullLevelBack) {
  run_down_to(25, 10);
  // Ten seconds left means -60 x 21 / 29, about -43.4 dB or a gain near 0.0067.
  ASSERT_LT(fade(), 0.01F);
  session.click(timer_control());  // CANCEL
  expect_idle("SELECT MINUTES");
  EXPECT_EQ(fade(), 1.0F);
  EXPECT_TRUE(deck.is_playing.get());
  // Goes well past the ten seconds that were left, so a fade that was still counting would show.
  session.advance(seconds(40));
  EXPECT_EQ(fade(), 1.0F);
}

TEST_F(SleepFadeTest, ALevelMovedDuringTheFadeAppliesUnderIt) {
  run_down_to(25, 20);
  const float before = fade();
  session.input(slider("Binaural"), "35");
  EXPECT_EQ(level(deck.binaural_level), 35);
  EXPECT_EQ(engine([](const AudioEngine& e) { return e.binaural_layer()->volume(); }),
            layer_gain(72, 35));
  EXPECT_EQ(fade(), before);  // the slider does not touch the fade
  // 20 - 19 leaves one second, the one that is already silent. The moved level is still stored as
  // 35.
  session.advance(seconds(19));
  EXPECT_EQ(fade(), 0.0F);
  EXPECT_EQ(level(deck.binaural_level), 35);
}

// The fade follows the countdown and not the transport. Two ticks take the 25 seconds to 23, and
// advancing by those 23 completes the session and restores the full gain.
TEST_F(SleepFadeTest, PauseAndStopLeaveTheFadeCounting) {
  run_down_to(25, 25);
  session.click(play_key());  // PAUSE
  tick();
  const float paused = fade();
  session.click(stop_key());
  tick();
  EXPECT_LT(fade(), paused);
  session.advance(seconds(23));
  EXPECT_EQ(message(), "SESSION COMPLETE");
  EXPECT_EQ(fade(), 1.0F);
}

// A short run has the same 30-second window as a long one: the first half minute stays at full
// gain, and at 30 seconds left the fade takes its usual first step of -60 / 29 dB.
TEST_F(SleepFadeTest, AOneMinuteRunFadesOverItsLastThirtySeconds) {
  run_down_to(1, 31);
  EXPECT_EQ(fade(), 1.0F);
  tick();
  EXPECT_LT(fade(), 1.0F);
  EXPECT_NEAR(db_of(fade()), -60.0 / 29.0, 1e-3);
}

// Checks the function by itself, including runs shorter than the window. There the fade spans the
// whole run: with 10 of 10 seconds left it takes the first of nine steps, -60 / 9 dB. A one-second
// run is silent at once, and neither 0 seconds left nor more than the run gives a fade.
TEST(SleepFadeGain, StartsAtTheWindowAndReachesSilence) {
  struct Case {
    std::uint64_t left;
    std::uint64_t run;
    std::optional<double> db;  // none: no fade yet; -inf: silence
  };
  const double silence = -std::numeric_limits<double>::infinity();
  for (const Case& c :
       {Case{31, 1500, std::nullopt}, Case{30, 1500, -60.0 / 29.0}, Case{2, 1500, -60.0},
        Case{1, 1500, silence}, Case{0, 1500, std::nullopt}, Case{10, 10, -60.0 / 9.0},
        Case{11, 10, std::nullopt}, Case{1, 1, silence}}) {
    const auto gain = sleep_fade_gain(c.left, c.run);
    // Has to stop the test on a mismatch, because the lines below read `c.db` whenever a gain is
    // present.
    ASSERT_EQ(gain.has_value(), c.db.has_value()) << c.left << " of " << c.run;
    if (gain && std::isinf(*c.db)) {
      EXPECT_EQ(*gain, 0.0F) << c.left << " of " << c.run;
    } else if (gain) {
      EXPECT_NEAR(db_of(*gain), *c.db, 1e-3) << c.left << " of " << c.run;
    }
  }
}

}  // namespace
}  // namespace velmora
