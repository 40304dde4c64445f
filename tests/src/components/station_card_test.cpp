// The station card: what it shows for each station, which card reads as selected, and its one
// click.

#include "components/station_card.hpp"

#include <gtest/gtest.h>

#include <string>
#include <velmora/ui/testing/test_dom.hpp>

#include "card_fixture.hpp"

namespace velmora {
namespace {

using namespace ui;

// Mounts the card with plain values in place of the whole props. Several tests mount more than
// once, and the queries then read the card mounted last.
class StationCardTest : public testing::CardTest<StationCard, StationCardProps> {
 protected:
  void mount(std::size_t index, const Station& station, bool selected) {
    // The handler is left empty here, as the tests count presses through the fixture's `clicks`.
    mount_card({.index = index, .station = station, .selected = selected, .onclick = {}});
  }
};

// The ids that describe the button are built from the index, so cards with different indexes can
// share a page without clashing. The accessible name holds only the name and the frequency;
// channel and band are attached through those ids.
TEST_F(StationCardTest, FirstStationMarkup) {
  mount(0, STATIONS[0], false);
  EXPECT_EQ(
      dom().html(),
      "<button class=\"station-card\" type=\"button\" aria-label=\"Select preset Calm, 10 Hz\" "
      "aria-describedby=\"preset-0-channel preset-0-band\" aria-pressed=\"false\">"
      "<span class=\"station-card__channel\" id=\"preset-0-channel\">00</span>"
      "<span class=\"station-card__content\">"
      "<span class=\"station-card__name\">Calm</span>"
      "<span class=\"station-card__band\" id=\"preset-0-band\">Alpha - calm</span></span>"
      "<span class=\"station-card__frequency\">10 Hz</span>"
      "<span class=\"station-card__tuning\" aria-hidden=\"true\"></span></button>");
  EXPECT_TRUE(dom().listens(card(), "click"));
}

TEST_F(StationCardTest, EachStationReadsItsChannelNameBandAndFrequency) {
  const struct {
    const char* channel;
    const char* name;
    const char* band;
    const char* frequency;
  } cases[] = {
      {"00", "Calm", "Alpha - calm", "10 Hz"},
      {"01", "Focus", "Beta - focus", "20 Hz"},
      {"02", "Relaxation", "Alpha - calm", "9 Hz"},
      {"03", "Meditation", "Theta - meditation", "6 Hz"},
  };
  // Rows and STATIONS share the index, which is also the channel number that is printed.
  for (std::size_t i = 0; i < STATIONS.size(); ++i) {
    SCOPED_TRACE(i);
    mount(i, STATIONS[i], false);
    EXPECT_EQ(text_of("station-card__channel"), cases[i].channel);
    EXPECT_EQ(text_of("station-card__name"), cases[i].name);
    EXPECT_EQ(text_of("station-card__band"), cases[i].band);
    EXPECT_EQ(text_of("station-card__frequency"), cases[i].frequency);
    EXPECT_EQ(dom().attr(card(), "aria-label"),
              std::string("Select preset ") + cases[i].name + ", " + cases[i].frequency);
  }
}

// The channel comes from the index alone, not from the station's place in STATIONS: the same
// station reads 10 and then 123.
TEST_F(StationCardTest, ChannelNumbersPastTwoDigitsStayWhole) {
  mount(10, STATIONS[0], false);
  EXPECT_EQ(text_of("station-card__channel"), "10");
  mount(123, STATIONS[0], false);
  EXPECT_EQ(text_of("station-card__channel"), "123");
}

TEST_F(StationCardTest, FrequenciesAreRoundedHalfToEven) {
  // 2.5 lies halfway and goes to the even 2. The visible text and the accessible name must round
  // alike.
  mount(0, Station{"Test", 2.5F, 100.0F}, false);
  EXPECT_EQ(text_of("station-card__frequency"), "2 Hz");
  EXPECT_EQ(dom().attr(card(), "aria-label"), "Select preset Test, 2 Hz");
  // The band follows from the beat frequency and not from the station's name: an unknown "Test" at
  // 13 Hz reads as Beta.
  mount(0, Station{"Test", 13.0F, 100.0F}, false);
  EXPECT_EQ(text_of("station-card__band"), "Beta - focus");
}

// Mounts the same station both ways, so only the flag can cause the difference in class and
// pressed state.
TEST_F(StationCardTest, OnlyTheSelectedCardCarriesTheModifierAndPressedState) {
  mount(1, STATIONS[1], true);
  EXPECT_EQ(dom().attr(card(), "class"), "station-card station-card--selected");
  EXPECT_EQ(dom().attr(card(), "aria-pressed"), "true");
  mount(1, STATIONS[1], false);
  EXPECT_EQ(dom().attr(card(), "class"), "station-card");
  EXPECT_EQ(dom().attr(card(), "aria-pressed"), "false");
}

// The counter runs on across mounts, so each expected value is one more than the last. A selected
// card still reports its press; it does not swallow it.
TEST_F(StationCardTest, APressCallsTheHandlerOnceAlsoWhenSelected) {
  mount(0, STATIONS[0], false);
  session.click(card());
  EXPECT_EQ(clicks, 1);
  mount(0, STATIONS[0], true);
  session.click(card());
  EXPECT_EQ(clicks, 2);
  // A press on an inner part reaches the button too.
  session.click(*dom().one_by_class("station-card__name"));
  EXPECT_EQ(clicks, 3);
}

}  // namespace
}  // namespace velmora
