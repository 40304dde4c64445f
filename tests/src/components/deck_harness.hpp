#pragma once
// A small stand-in for the main view: it owns the deck's cells and the selected station, renders
// the deck with them, and starts the sleep timer on its first render, as the main view does. The
// engine plays on a test output, so no device opens.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>
#include <velmora/sound/testing/test_output.hpp>
#include <velmora/ui/testing/test_dom.hpp>

#include "components/player.hpp"

namespace velmora::testing {

struct DeckSetup {
  std::shared_ptr<sound::Host> host;
  PlayerProps* deck;               // the deck's cells, filled on the first render
  ui::Cell<std::size_t>* station;  // index into STATIONS
};

inline ui::Node DeckHarness(ui::Scope& scope) {
  const DeckSetup& setup = *scope.context<DeckSetup>();
  const ui::Cell<std::size_t> station = scope.cell<std::size_t>(std::size_t{0});
  PlayerProps deck;
  deck.station = STATIONS[station.get()];
  deck.is_playing = scope.cell<bool>(false);
  make_level_cells(scope, deck);
  deck.current_track = scope.cell<std::optional<Track>>();
  deck.track_audio = scope.cell<std::optional<LoadedAudio>>();
  deck.engine = scope.cell<AudioEngine>(setup.host);
  deck.playback_error = scope.cell<std::optional<std::string>>();
  deck.timer_minutes = scope.cell<std::optional<std::uint16_t>>();
  deck.timer_remaining = scope.cell<std::optional<std::uint64_t>>();
  deck.session_complete = scope.cell<bool>(false);
  deck.output_lost = scope.cell<bool>(false);
  if (scope.first_render()) {
    *setup.deck = deck;
    *setup.station = station;
    scope.spawn(sleep_timer_task(deck.timer_remaining, deck.timer_minutes, deck.session_complete,
                                 deck.is_playing, deck.engine));
  }
  return ui::component<Player>(deck);
}

class DeckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::Context context;
    context.provide(std::make_shared<DeckSetup>(DeckSetup{host, &deck, &station}));
    session.mount(ui::component<DeckHarness>(), std::move(context));
    session.settle();  // the timer task reaches its first wait
    ASSERT_TRUE(dom().errors().empty());
  }
  void TearDown() override { EXPECT_TRUE(dom().errors().empty()) << dom().errors().front(); }

  ui::TestDom& dom() { return session.dom(); }

  // The one element with class cls; fails the test when there is none or several.
  ui::NodeId one(std::string_view cls) {
    const auto id = dom().one_by_class(cls);
    EXPECT_TRUE(id) << "no single ." << cls;
    return id.value_or(0);
  }
  std::string text_of(std::string_view cls) { return dom().text(one(cls)); }
  std::string attr_of(std::string_view cls, std::string_view name) {
    return dom().attr(one(cls), name).value_or("<absent>");
  }
  bool present(std::string_view cls) { return !dom().by_class(cls).empty(); }
  // Texts of an element's children, in order.
  std::vector<std::string> child_texts(ui::NodeId id) {
    std::vector<std::string> texts;
    for (const ui::NodeId child : dom().children(id)) {
      texts.push_back(dom().text(child));
    }
    return texts;
  }

  ui::NodeId stop_key() { return one("transport-key--stop"); }
  ui::NodeId play_key() { return dom().by_class("transport-key").at(1); }
  ui::NodeId slider(std::string_view label) { return *dom().one_by_aria_label(label); }
  ui::NodeId option(std::string_view minutes) {
    for (const ui::NodeId id : dom().by_class("timer-option")) {
      if (dom().text(id) == minutes) {
        return id;
      }
    }
    ADD_FAILURE() << "no option " << minutes;
    return 0;
  }
  ui::NodeId timer_control() { return one("timer-control"); }
  std::optional<std::string> error_line() {
    const auto lines = dom().by_class("deck-error");
    if (lines.empty()) {
      return std::nullopt;
    }
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(dom().attr(lines[0], "role"), "alert");
    EXPECT_EQ(dom().tag(lines[0]), "p");
    return dom().text(lines[0]);
  }

  // Looks at the engine between events (a read outside a render subscribes nothing).
  template <class F>
  decltype(auto) engine(F&& f) {
    return deck.engine.read(std::forward<F>(f));
  }

  std::shared_ptr<sound::TestHost> host = std::make_shared<sound::TestHost>();
  PlayerProps deck;
  ui::Cell<std::size_t> station;
  ui::TestSession session;
};

}  // namespace velmora::testing
