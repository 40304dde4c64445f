// The main view's first render, the tasks it starts, and the station selection. The catalog it is
// mounted with cannot build a client, so its load fails at once without any traffic; the sound
// goes to a test output.

#include "views/home.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>
#include <velmora/sound/testing/test_output.hpp>
#include <velmora/ui/testing/test_dom.hpp>

#include "signal.hpp"

namespace velmora {
namespace {

using namespace ui;

// Works on its own copy and changes just the bytes from 'a' to 'z', so digits, dots and bytes of
// multi-byte characters pass through as they are. The track panel's expected footer needs it
// because the catalog domain is shown in capitals there.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

// The result is compared byte for byte with the rendered page, so attribute order and spacing
// matter as much as the text. The index ties the card to its own descriptions: "1" gives the ids
// preset-1-channel and preset-1-band, which aria-describedby repeats. Selection shows in two
// places, the class and aria-pressed.
std::string station_card_markup(const std::string& index, const char* channel, const char* name,
                                const char* band, const char* frequency, bool selected) {
  // Starting from a std::string makes the following + operators join text. The conditional needs
  // its parentheses because + binds tighter than ?:.
  return std::string("<button class=\"station-card") + (selected ? " station-card--selected" : "") +
         "\" type=\"button\" aria-label=\"Select preset " + name + ", " + frequency +
         "\" aria-describedby=\"preset-" + index + "-channel preset-" + index +
         "-band\" aria-pressed=\"" + (selected ? "true" : "false") +
         "\"><span class=\"station-card__channel\" id=\"preset-" + index + "-channel\">" + channel +
         "</span><span class=\"station-card__content\"><span class=\"station-card__name\">" + name +
         "</span><span class=\"station-card__band\" id=\"preset-" + index + "-band\">" + band +
         "</span></span><span class=\"station-card__frequency\">" + frequency +
         "</span><span class=\"station-card__tuning\" aria-hidden=\"true\"></span></button>";
}

// GoogleTest builds a new fixture object for each test, so the selection, timer and device count
// of one test never reach the next.
class HomeTest : public ::testing::Test {
 protected:
  // The services go into the context before mounting, since the context is moved into the session
  // along with the view. A fatal failure here keeps the test body from running.
  void SetUp() override {
    auto services = std::make_shared<Services>();
    services->sound_host = host;
    services->catalog.extra_ca_pem = "not a certificate";
    Context context;
    context.provide(std::move(services));
    session.mount(component<Home>(), std::move(context));
    ASSERT_TRUE(dom().errors().empty());
  }
  // Checks again after the body, to catch errors raised by the clicks and renders of the test
  // itself.
  void TearDown() override { EXPECT_TRUE(dom().errors().empty()); }

  TestDom& dom() { return session.dom(); }
  // None or several matches are recorded as a failure, yet the test goes on with node 0, the
  // parent of the view's root element. Later failures in the same test may just follow from that.
  NodeId one(std::string_view cls) {
    const auto id = dom().one_by_class(cls);
    EXPECT_TRUE(id) << "no single ." << cls;
    return id.value_or(0);
  }
  std::string text_of(std::string_view cls) { return dom().text(one(cls)); }
  NodeId station(std::string_view label) {
    const auto id = dom().one_by_aria_label(label);
    EXPECT_TRUE(id) << label;
    return id.value_or(0);
  }
  // The class must be the full attribute value, in its exact order. An unknown panel gives an
  // empty string, which then fails the comparison.
  std::string panel_markup(std::string_view cls) {
    // The panels are the only children of the columns, so their markup can be cut out whole.
    const std::string html = dom().html();
    const std::string open = "<section class=\"" + std::string(cls) + "\">";
    const std::size_t begin = html.find(open);
    const std::size_t end = html.find("</section>", begin);
    // The 10 is the length of the closing tag, so the cut includes it: an opening at 100 and a
    // closing at 400 give 310 characters.
    return begin == std::string::npos ? "" : html.substr(begin, end + 10 - begin);
  }
  // Having no error line is a normal result here, so this avoids one(), which would record a
  // failure. An empty optional means no line at all, as opposed to a line without text.
  std::optional<std::string> deck_error() {
    const auto lines = dom().by_class("deck-error");
    return lines.empty() ? std::nullopt : std::optional(dom().text(lines[0]));
  }
  // Found by position because the key's label changes between Play and Pause. If the deck's keys
  // are reordered, this index has to follow; at() throws when there are fewer than two.
  NodeId play_key() { return dom().by_class("transport-key").at(1); }

  // Shared with the view through the services, so a test can change the device settings and count
  // requests on the same object the view plays through.
  std::shared_ptr<sound::TestHost> host = std::make_shared<sound::TestHost>();
  TestSession session;
};

TEST_F(HomeTest, FirstRenderShowsTheStoppedDeckAndTheLoadingCatalog) {
  const NodeId root = dom().children(0).at(0);
  EXPECT_EQ(dom().tag(root), "main");
  EXPECT_EQ(dom().attr(root, "class"), "cassette-root");
  const std::vector<NodeId> parts = dom().children(root);
  // Fatal, because the next lines index both parts.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(dom().attr(parts[0], "class"), "deck-panel");
  EXPECT_EQ(dom().attr(parts[1], "class"), "library-columns");
  EXPECT_EQ(dom().children(parts[1]).size(), 2u);

  // The deck: station Calm, stopped, default levels.
  EXPECT_EQ(dom().text(one("cassette-window__display")), "NOW PLAYINGCalmAlpha - calm");
  EXPECT_EQ(text_of("deck-power"), "READY");
  EXPECT_EQ(text_of("transport-status"), "TAPE STOPPED");
  EXPECT_EQ(text_of("cassette-label__counter"), "00:00");
  const struct {
    const char* label;
    const char* level;
  } levels[] = {{"Master", "72"}, {"Ambient", "68"}, {"Binaural", "70"}, {"Music", "42"}};
  for (const auto& l : levels) {
    EXPECT_EQ(dom().property(*dom().one_by_aria_label(l.label), "value"), l.level) << l.label;
  }

  EXPECT_EQ(
      panel_markup("station-panel station-panel--inline"),
      "<section class=\"station-panel station-panel--inline\">"
      "<header class=\"station-panel__header\" role=\"group\"><div><span class=\"panel-kicker\">"
      "BACKGROUND LAYER</span><h1>BINAURAL</h1></div>"
      "<span class=\"station-count\">04 PRESETS</span></header>"
      "<div class=\"station-list\" aria-label=\"Binaural presets\">" +
          station_card_markup("0", "00", "Calm", "Alpha - calm", "10 Hz", true) +
          station_card_markup("1", "01", "Focus", "Beta - focus", "20 Hz", false) +
          station_card_markup("2", "02", "Relaxation", "Alpha - calm", "9 Hz", false) +
          station_card_markup("3", "03", "Meditation", "Theta - meditation", "6 Hz", false) +
          "</div><footer class=\"station-panel__footer\"><span class=\"footer-led\"></span>"
          "BACKGROUND \u00b7 BINAURAL + AMBIENCE</footer></section>");

  // No settle() has run yet, so the panel still holds the loading line and a count of 00.
  EXPECT_EQ(
      panel_markup("station-panel track-panel"),
      "<section class=\"station-panel track-panel\">"
      "<header class=\"station-panel__header\" role=\"group\"><div><span class=\"panel-kicker\">"
      "MAIN LAYER</span><h1>LOFI Music</h1></div></header>"
      "<div class=\"station-list track-list\" aria-label=\"Lo-fi and chill songs\">"
      "<p class=\"catalog-status\">LOADING CATALOG\u2026</p></div>"
      "<footer class=\"station-panel__footer\">"
      "<span class=\"footer-led footer-led--music\"></span>" +
          upper_ascii(CATALOG_DOMAIN) + " \u00b7 00 LOFI TRACKS</footer></section>");

  EXPECT_TRUE(dom().by_class("track-card").empty());
  EXPECT_EQ(host->device_requests(), 0);
}

TEST_F(HomeTest, FirstRenderStartsTheCatalogLoadAndTheSleepTimer) {
  // Lets the tasks started by the mount finish; before this the loading line is still on screen.
  session.settle();
  // The load has run: its failure is on screen with RETRY, and the loading line is gone.
  EXPECT_TRUE(dom().by_text("LOADING CATALOG\u2026").empty());
  const auto alert = dom().by_class("catalog-status--error");
  ASSERT_EQ(alert.size(), 1u);
  EXPECT_EQ(dom().text(alert[0]), "Could not configure the HTTP client: builder error");
  EXPECT_EQ(dom().attr(alert[0], "role"), "alert");
  const NodeId retry = one("catalog-retry");
  EXPECT_EQ(dom().text(retry), "RETRY");
  EXPECT_EQ(dom().attr(retry, "type"), "button");
  // A failed load must not be shown as a catalog that loaded with no songs.
  EXPECT_TRUE(dom().by_text("NO LOFI SONGS IN THE CATALOG.").empty());

  // The timer ticks: START counts down on the next second.
  session.click(*dom().one_by_text("25"));
  session.click(one("timer-control"));
  // One second off the chosen 25 minutes, 25:00, leaves 24:59.
  session.advance(std::chrono::seconds(1));
  EXPECT_EQ(text_of("timer-countdown"), "24:59");
}

TEST_F(HomeTest, ChoosingAStationBeforePlayingOpensNothing) {
  session.click(station("Select preset Focus, 20 Hz"));

  EXPECT_EQ(dom().attr(station("Select preset Focus, 20 Hz"), "aria-pressed"), "true");
  EXPECT_EQ(dom().attr(station("Select preset Focus, 20 Hz"), "class"),
            "station-card station-card--selected");
  EXPECT_EQ(dom().attr(station("Select preset Calm, 10 Hz"), "aria-pressed"), "false");
  EXPECT_EQ(dom().by_class("station-card--selected").size(), 1u);
  // The text of the nested elements is joined without separators, hence "NOW PLAYING", "Focus" and
  // "Beta - focus" run together.
  EXPECT_EQ(dom().text(one("cassette-window__display")), "NOW PLAYINGFocusBeta - focus");
  EXPECT_EQ(host->device_requests(), 0);

  // Pressing the selected card again changes nothing on screen.
  session.click(station("Select preset Focus, 20 Hz"));
  // A station stays selected on a second press, unlike a song, which is deselected by one.
  EXPECT_EQ(dom().by_class("station-card--selected").size(), 1u);
  EXPECT_EQ(host->device_requests(), 0);
}

TEST_F(HomeTest, ChoosingAStationClearsTheDeckErrorAndSessionComplete) {
  host->settings().has_device = false;
  session.click(play_key());
  // Fatal, because the later check for no error would prove nothing if the error had never
  // appeared.
  ASSERT_EQ(deck_error(), "No audio output device was found.");
  session.click(*dom().one_by_text("25"));
  session.click(one("timer-control"));
  session.advance(std::chrono::minutes(25));
  ASSERT_EQ(text_of("timer-message"), "SESSION COMPLETE");

  // The device is still missing, so the error can't have gone because playback succeeded; the
  // choice itself clears it.
  session.click(station("Select preset Meditation, 6 Hz"));
  EXPECT_EQ(deck_error(), std::nullopt);
  EXPECT_EQ(text_of("timer-message"), "SELECT MINUTES");
}

TEST_F(HomeTest, ChoosingAStationWhilePlayingSwitchesTheBackgroundAtOnce) {
  session.click(play_key());
  ASSERT_EQ(deck_error(), std::nullopt);
  constexpr double RATE = 48000.0;
  // Each call renders the next 24000 stereo frames, half a second at 48000 Hz, and looks for the
  // peak in the right channel. The range from 200 to 260 Hz holds the tones of both stations used
  // here.
  auto right_channel_peak = [&] {
    std::vector<float> out(24000 * 2);
    host->render(out);
    return testing::peak_hz(testing::channel(out, 2, 1), RATE, 200.0, 260.0, 1.0);
  };
  EXPECT_NEAR(right_channel_peak(), 230.0, 1.0);

  session.click(station("Select preset Focus, 20 Hz"));
  // The right tone rises with the preset's frequency: 220 + 10 gives 230 Hz for Calm and 220 + 20
  // gives 240 Hz for Focus. The tolerance of 1 Hz keeps the two apart, and this is the first sound
  // rendered after the click.
  EXPECT_NEAR(right_channel_peak(), 240.0, 1.0);
  EXPECT_EQ(text_of("transport-status"), "TAPE RUNNING");
  EXPECT_EQ(deck_error(), std::nullopt);
}

}  // namespace
}  // namespace velmora
