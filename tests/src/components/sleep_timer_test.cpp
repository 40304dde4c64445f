// The sleep timer in the deck: choosing, starting, counting down on the virtual clock, running out
// and cancelling.

#include <chrono>
#include <string>

#include "deck_harness.hpp"

namespace velmora {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class SleepTimerTest : public testing::DeckTest {
 protected:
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
  bool disabled(ui::NodeId id) { return dom().attr(id, "disabled").has_value(); }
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

  for (int elapsed = 1; elapsed < 25 * 60; ++elapsed) {
    tick();
    ASSERT_NE(countdown(), "00:00") << elapsed;
    ASSERT_NE(countdown(), std::nullopt) << elapsed;
  }
  EXPECT_EQ(countdown(), "00:01");
  EXPECT_TRUE(deck.is_playing.get());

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
  EXPECT_EQ(countdown(), "24:57");
  EXPECT_EQ(message(), "AUTO STOP ENABLED");
}

TEST_F(SleepTimerTest, AnOptionClearsSessionCompleteBeforeStart) {
  session.click(option("25"));
  session.click(timer_control());
  session.advance(seconds(25 * 60));
  ASSERT_EQ(message(), "SESSION COMPLETE");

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
    session.click(timer_control());  // CANCEL
  }
}

}  // namespace
}  // namespace velmora
