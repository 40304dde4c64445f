// The song card: title, artist, the mood line with the song's length, the category class and its
// one click.

#include "components/track_card.hpp"

#include <gtest/gtest.h>

#include <string>
#include <velmora/ui/testing/test_dom.hpp>

#include "card_fixture.hpp"

namespace velmora {
namespace {

using namespace ui;

// The id is fixed at 7, which is where the "track-7-channel" and "track-7-mood" ids in the
// expected markup come from. The tests vary just the category and the duration, and change other
// fields on the returned copy.
Track song(std::string category, std::uint64_t duration) {
  return Track{.id = 7,
               .title = "Night Bus",
               .artist = "Quiet Hours",
               .category = std::move(category),
               .duration = duration,
               .file_url = "/songs/7.mp3"};
}

class TrackCardTest : public testing::CardTest<TrackCard, TrackCardProps> {
 protected:
  // onclick is handed over empty, so the count that the press test reads has to be kept on the
  // fixture's side, not by a handler given here.
  void mount(std::size_t index, Track track, bool selected) {
    mount_card({.index = index, .track = std::move(track), .selected = selected, .onclick = {}});
  }
};

TEST_F(TrackCardTest, MarkupKeepsTheCategoryCaseInTheMoodLineAndLowersItInTheClass) {
  mount(0, song("LOFI", 184), false);
  // The whole string is compared, so the order of attributes and elements counts too. Index 0
  // gives the channel "00", and 184 seconds are 3 * 60 + 4, shown as 03:04.
  EXPECT_EQ(dom().html(),
            "<button class=\"track-card lofi\" type=\"button\" "
            "aria-label=\"Select song Night Bus, Quiet Hours\" "
            "aria-describedby=\"track-7-channel track-7-mood\" aria-pressed=\"false\">"
            "<span class=\"track-card__channel\" id=\"track-7-channel\">00</span>"
            "<span class=\"track-card__content\">"
            "<span class=\"track-card__title\">Night Bus</span>"
            "<span class=\"track-card__artist\">Quiet Hours</span></span>"
            "<span class=\"track-card__mood\" id=\"track-7-mood\">LOFI \u00b7 03:04</span>"
            "<span class=\"track-card__indicator\" aria-hidden=\"true\" "
            "data-motion=\"song-bars\"></span></button>");
  // The markup does not show listeners, so the click handler needs a check of its own.
  EXPECT_TRUE(dom().listens(card(), "click"));
}

// A NUL or another control character in the catalog's text would cut the accessible name short
// or read as nothing there: the name shows it as a symbol, the visible text stays as served.
TEST_F(TrackCardTest, ControlCharactersReachTheNameAsSymbolsAndTheScreenLiterally) {
  using namespace std::string_literals;
  Track track = song("lofi", 60);
  // The s suffix keeps the length of the literal. Built from a plain char pointer, the title would
  // end at the NUL and hold just "Ab".
  track.title = "Ab\0cd <b>\u202egnp.exe\u202c</b>"s;
  track.artist = "Tab\tbed\x1b"s;
  mount(0, track, false);
  // NUL becomes U+2400 and ESC (0x1b) becomes U+241B, while the tab turns into a plain space. The
  // direction marks U+202E and U+202C pass unchanged.
  EXPECT_EQ(dom().attr(card(), "aria-label"),
            "Select song Ab\u2400cd <b>\u202egnp.exe\u202c</b>, Tab bed\u241b");
  EXPECT_EQ(text_of("track-card__title"), track.title);
  EXPECT_EQ(text_of("track-card__artist"), track.artist);
}

// Minutes are never carried into hours: 3725 seconds are 62 * 60 + 5, so 62:05. Two digits are a
// minimum width, and 6000 seconds widen the field to 100:00.
TEST_F(TrackCardTest, MoodLineShowsMinutesAndSecondsWithoutAnHourField) {
  const struct {
    std::uint64_t duration;
    const char* mood;
  } cases[] = {{0, "lofi \u00b7 00:00"},
               {59, "lofi \u00b7 00:59"},
               {60, "lofi \u00b7 01:00"},
               {3725, "lofi \u00b7 62:05"},
               {6000, "lofi \u00b7 100:00"}};
  for (const auto& c : cases) {
    mount(0, song("lofi", c.duration), false);
    EXPECT_EQ(text_of("track-card__mood"), c.mood) << c.duration;
  }
}

TEST_F(TrackCardTest, CategoryClassUsesTheFullUnicodeLowerCase) {
  // U+0130 lowers to two code points, "i" and the combining dot U+0307. A mapping of one character
  // to one would lose the dot.
  mount(0, song("LOF\u0130", 60), false);
  EXPECT_EQ(dom().attr(card(), "class"), "track-card lofi\u0307");
  EXPECT_EQ(text_of("track-card__mood"), "LOF\u0130 \u00b7 01:00");
  mount(0, song("LoFi", 60), true);
  EXPECT_EQ(dom().attr(card(), "class"), "track-card lofi track-card--selected");
}

TEST_F(TrackCardTest, ChannelNumberIsThePositionPaddedToTwoDigits) {
  const struct {
    std::size_t index;
    const char* channel;
  } cases[] = {{0, "00"}, {3, "03"}, {10, "10"}, {123, "123"}};
  for (const auto& c : cases) {
    mount(c.index, song("lofi", 60), false);
    EXPECT_EQ(text_of("track-card__channel"), c.channel);
  }
}

TEST_F(TrackCardTest, OnlyTheSelectedCardCarriesTheModifierAndPressedState) {
  mount(2, song("lofi", 60), true);
  EXPECT_EQ(dom().attr(card(), "class"), "track-card lofi track-card--selected");
  EXPECT_EQ(dom().attr(card(), "aria-pressed"), "true");
  // Index and song stay the same as in the first mount, so the selection alone explains the
  // difference.
  mount(2, song("lofi", 60), false);
  EXPECT_EQ(dom().attr(card(), "class"), "track-card lofi");
  EXPECT_EQ(dom().attr(card(), "aria-pressed"), "false");
}

TEST_F(TrackCardTest, APressCallsTheHandlerOnceAlsoWhenSelected) {
  mount(0, song("lofi", 60), true);
  session.click(card());
  EXPECT_EQ(clicks, 1);
  // The press lands on a span inside the button and must still reach the button's handler, adding
  // one to the count and not two.
  session.click(*dom().one_by_class("track-card__artist"));
  EXPECT_EQ(clicks, 2);
}

}  // namespace
}  // namespace velmora
