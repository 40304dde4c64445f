// The main view's flows end to end: the real view, diff and wire path into a test DOM; the real
// catalog client against a local HTTPS catalog whose replies the test paces; the real engine on a
// test output, whose mix the test pulls and listens to.

#include <cctype>

#include "allocation_watch.hpp"
#include "home_flow_fixture.hpp"

namespace velmora::flows {
namespace {

using ui::NodeId;

sound::SharedBytes g_escape;  // keeps the probe's copy observable

const std::string COUNT_PREFIX = [] {
  std::string domain{CATALOG_DOMAIN};
  for (char& c : domain) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return domain + " \u00b7 ";
}();

const std::string LOADING_CATALOG = "LOADING CATALOG\u2026";
const std::string NO_SONGS = "NO LOFI SONGS IN THE CATALOG.";
const std::string WAIT_FOR_SONG = "Wait for the selected song to finish loading.";

// Tones of the songs, clear of the background (220 / 230 / 240 Hz and the multiples of 174 Hz).
constexpr double A_HZ = 440.0;
constexpr double B_HZ = 610.0;
constexpr double INTRO_HZ = 780.0;  // the first half second of the two-part song
constexpr double BODY_HZ = 950.0;   // the rest of it

const Track SONG_A = lofi_song(11, "Song A");
const Track SONG_B = lofi_song(12, "Song B");
const Track SONG_C = lofi_song(13, "Song C");

std::string tone_a() {
  return sine_wav({{2.0, A_HZ}});
}
std::string tone_b() {
  return sine_wav({{2.0, B_HZ}});
}
// Tells a song that starts over from one that plays on: only its first half second is INTRO_HZ.
std::string two_part_song() {
  return sine_wav({{0.5, INTRO_HZ}, {3.5, BODY_HZ}});
}

std::string readout_of(const Track& song, bool loading) {
  return "MUSIC" + song.title + "\u2014 " + song.artist + (loading ? "LOADING AUDIO\u2026" : "");
}
const std::string NO_TRACK_READOUT = "MUSICNO TRACK SELECTED";

std::string card_label(const Track& song) {
  return "Select song " + song.title + ", " + song.artist;
}

std::vector<std::string> titles_of(const std::vector<Track>& songs) {
  std::vector<std::string> titles;
  for (const Track& t : songs) {
    titles.push_back(t.title);
  }
  return titles;
}

class HomeFlowTest : public HomeFlow {
 protected:
  std::string song_count() {
    const auto led = dom().one_by_class("footer-led--music");
    if (!led) {
      return "";
    }
    return dom().text(*dom().parent(*led));
  }
  std::string catalog_message(int status, std::string_view reason) {
    return fmt::format(
        "The song catalog returned an error: HTTP status {} error ({} {}) for url ({}/api/songs)",
        status >= 500 ? "server" : "client", status, reason, server.base_url());
  }
  std::vector<std::string> catalog_lines() { return texts("catalog-status"); }
  std::vector<std::string> alerts() {
    std::vector<std::string> out;
    for (const NodeId id : dom().by_role("alert")) {
      out.push_back(dom().text(id));
    }
    return out;
  }
  std::vector<std::string> titles() { return texts("track-card__title"); }
  // Chooses a song whose audio is served at once and waits until it has arrived.
  void choose_loaded(const Track& song, std::string bytes) {
    serve_song(song, std::move(bytes));
    choose(song);
    ASSERT_TRUE(wait_until([&] { return !loading_audio(); })) << song.title << " never arrived";
  }
};

// ---- First screen ------------------------------------------------------------------------------

TEST_F(HomeFlowTest, FirstScreenShowsTheStoppedDeckOnCalmAndTheCatalogLoading) {
  const auto catalog = serve_catalog({SONG_A}, /*held=*/true);
  open();
  session.settle();  // the tasks' first steps: the catalog request goes out, the timer waits

  EXPECT_EQ(text_of("cassette-window__display"), "NOW PLAYINGCalmAlpha - calm");
  EXPECT_EQ(text_of("deck-power"), "READY");
  const auto play_key = dom().one_by_aria_label("Play");
  ASSERT_TRUE(play_key.has_value());
  EXPECT_EQ(dom().text(*play_key), "PLAY");
  EXPECT_EQ(status_text(), "TAPE STOPPED");
  EXPECT_EQ(text_of("cassette-label__counter"), "00:00");
  EXPECT_EQ(music_readout(), NO_TRACK_READOUT);
  EXPECT_EQ(deck_error(), std::nullopt);

  EXPECT_EQ(texts("deck-volume__value"), (std::vector<std::string>{"68", "70", "42", "72"}));
  for (const auto& [label, value] :
       {std::pair{"Ambient", "68"}, {"Binaural", "70"}, {"Music", "42"}, {"Master", "72"}}) {
    const auto slider = dom().one_by_aria_label(label);
    ASSERT_TRUE(slider.has_value()) << label;
    EXPECT_EQ(dom().property(*slider, "value"), value) << label;
  }

  EXPECT_EQ(pressed("Select preset Calm, 10 Hz"), "true");
  EXPECT_EQ(pressed("Select preset Focus, 20 Hz"), "false");
  EXPECT_EQ(catalog_lines(), std::vector<std::string>{LOADING_CATALOG});
  EXPECT_FALSE(shows("track-card"));
  EXPECT_FALSE(shows("catalog-retry"));
  EXPECT_EQ(song_count(), COUNT_PREFIX + "00 LOFI TRACKS");
  EXPECT_EQ(host->device_requests(), 0);
}

// ---- Catalog -------------------------------------------------------------------------------

struct CatalogOutcome {
  std::string name;
  int status;
  std::string body;
  std::vector<std::string> titles;
  std::string error;  // the message beside RETRY, none when empty; "{503}" for the status message
  bool empty_line;    // "NO LOFI SONGS IN THE CATALOG."
  std::string count;
};

void PrintTo(const CatalogOutcome& c, std::ostream* out) {
  *out << c.name;
}

class HomeCatalogTest : public HomeFlowTest,
                        public ::testing::WithParamInterface<CatalogOutcome> {};

TEST_P(HomeCatalogTest, SongPanelShowsTheOutcomeOfTheFirstLoad) {
  const CatalogOutcome& c = GetParam();
  replies.add("/api/songs", c.status, c.body);
  open();
  ASSERT_TRUE(wait_until([&] { return !loading_catalog(); }));

  const std::string error =
      c.error == "{503}" ? catalog_message(503, "Service Unavailable") : c.error;
  using Texts = std::vector<std::string>;
  const Texts lines = c.empty_line ? Texts{NO_SONGS} : error.empty() ? Texts{} : Texts{error};
  EXPECT_EQ(titles(), c.titles);
  EXPECT_EQ(catalog_lines(), lines);
  EXPECT_EQ(alerts(), error.empty() ? Texts{} : Texts{error});
  EXPECT_EQ(texts("catalog-retry"), error.empty() ? Texts{} : Texts{"RETRY"});
  EXPECT_EQ(song_count(), COUNT_PREFIX + c.count + " LOFI TRACKS");
  EXPECT_EQ(deck_error(), std::nullopt);  // catalog trouble stays in the song panel
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, HomeCatalogTest,
    ::testing::Values(
        CatalogOutcome{"LofiSongsInCatalogOrder",
                       200,
                       catalog_json({lofi_song(3, "Rain Tape"),
                                     Track{4, "Sax", "Band", "jazz", 90, "/songs/4.wav"},
                                     Track{5, "Night Bus", "Tape Ghost", "LOFI", 90, "/s/5.wav"},
                                     lofi_song(2, "Slow Steam")}),
                       {"Rain Tape", "Night Bus", "Slow Steam"},
                       "",
                       false,
                       "03"},
        CatalogOutcome{"NoLofiSong",
                       200,
                       catalog_json({Track{4, "Sax", "Band", "jazz", 90, "/songs/4.wav"}}),
                       {},
                       "",
                       true,
                       "00"},
        CatalogOutcome{"EmptyCatalog", 200, R"({"data":[]})", {}, "", true, "00"},
        CatalogOutcome{"ServerError", 503, "busy", {}, "{503}", false, "00"},
        CatalogOutcome{"NotACatalog",
                       200,
                       "<!doctype html><p>Welcome</p>",
                       {},
                       "Could not read the song catalog JSON: error decoding response body",
                       false,
                       "00"}),
    [](const auto& test) { return test.param.name; });

TEST_F(HomeFlowTest, RetryShowsLoadingBesideTheOldMessageUntilTheCardsArrive) {
  replies.add("/api/songs", 500, "down");
  const auto retried = serve_catalog({SONG_A, SONG_B}, /*held=*/true);
  open();
  ASSERT_TRUE(wait_until([&] { return !loading_catalog(); }));
  const std::string message = catalog_message(500, "Internal Server Error");
  ASSERT_EQ(catalog_lines(), std::vector<std::string>{message});
  EXPECT_EQ(titles(), std::vector<std::string>{});

  press_text("catalog-retry", "RETRY");
  EXPECT_EQ(catalog_lines(), (std::vector<std::string>{LOADING_CATALOG, message}));
  EXPECT_TRUE(shows("catalog-retry"));
  wait_requested(*retried);
  retried->release();

  ASSERT_TRUE(wait_until([&] { return !loading_catalog(); }));
  EXPECT_EQ(catalog_lines(), std::vector<std::string>{});
  EXPECT_FALSE(shows("catalog-retry"));
  EXPECT_EQ(titles(), titles_of({SONG_A, SONG_B}));
  EXPECT_EQ(song_count(), COUNT_PREFIX + "02 LOFI TRACKS");
}

// Two loads in flight (two RETRY presses after a failed first load): the loading line goes with the
// first to end, and whichever ends last decides the list and the message.
struct TwoLoads {
  std::string name;
  bool older_succeeds;
  bool newer_succeeds;
  bool older_ends_first;
};

void PrintTo(const TwoLoads& c, std::ostream* out) {
  *out << c.name;
}

class HomeTwoLoadsTest : public HomeFlowTest, public ::testing::WithParamInterface<TwoLoads> {};

TEST_P(HomeTwoLoadsTest, LoadingEndsWithTheFirstAndTheLastDecides) {
  const TwoLoads& c = GetParam();
  struct Load {
    bool succeeds;
    std::vector<Track> songs;
    int status;
    std::string reason;
    std::shared_ptr<Reply> reply;
  };
  Load older{c.older_succeeds, {SONG_A}, 404, "Not Found", nullptr};
  Load newer{c.newer_succeeds, {SONG_B, SONG_C}, 503, "Service Unavailable", nullptr};
  replies.add("/api/songs", 500, "down");
  for (Load* load : {&older, &newer}) {
    load->reply = load->succeeds ? serve_catalog(load->songs, /*held=*/true)
                                 : replies.add("/api/songs", load->status, "no", /*held=*/true);
  }
  open();
  ASSERT_TRUE(wait_until([&] { return !loading_catalog(); }));
  press_text("catalog-retry", "RETRY");
  wait_requested(*older.reply);
  press_text("catalog-retry", "RETRY");
  wait_requested(*newer.reply);
  ASSERT_TRUE(loading_catalog());

  // What the panel shows once `load` has ended, with `before` the list it showed until then.
  auto expect_after = [&](const Load& load, const std::vector<std::string>& before,
                          const char* when) {
    const std::vector<std::string> lines =
        load.succeeds ? std::vector<std::string>{}
                      : std::vector<std::string>{catalog_message(load.status, load.reason)};
    const std::vector<std::string> list = load.succeeds ? titles_of(load.songs) : before;
    EXPECT_TRUE(wait_until([&] { return catalog_lines() == lines && titles() == list; })) << when;
    EXPECT_EQ(catalog_lines(), lines) << when;
    EXPECT_EQ(titles(), list) << when;
    return list;
  };
  Load& first = c.older_ends_first ? older : newer;
  Load& last = c.older_ends_first ? newer : older;

  first.reply->release();
  ASSERT_TRUE(wait_until([&] { return !loading_catalog(); }))
      << "the loading line stays while the other load runs";
  const auto shown = expect_after(first, {}, "after the first load ended");
  last.reply->release();
  expect_after(last, shown, "after the last load ended");
  EXPECT_FALSE(loading_catalog());
}

INSTANTIATE_TEST_SUITE_P(
    Orders, HomeTwoLoadsTest,
    ::testing::Values(TwoLoads{"OlderSucceedsThenNewerFails", true, false, true},
                      TwoLoads{"NewerSucceedsThenOlderFails", false, true, false},
                      TwoLoads{"OlderFailsThenNewerSucceeds", false, true, true},
                      TwoLoads{"NewerSucceedsThenOlderSucceeds", true, true, false}),
    [](const auto& test) { return test.param.name; });

// ---- Stations -------------------------------------------------------------------------------

TEST_F(HomeFlowTest, StationBeforePlayOnlySelectsItAndClearsTheDeckMessages) {
  open_with({SONG_A});
  const auto audio = serve_song(SONG_A, tone_a(), /*held=*/true);
  choose(SONG_A);
  press("Play");  // refused: the song has not arrived
  ASSERT_EQ(deck_error(), WAIT_FOR_SONG);
  run_out_sleep_timer();
  ASSERT_EQ(deck_error(), WAIT_FOR_SONG);  // the run-out leaves the error line alone

  press("Select preset Focus, 20 Hz");

  EXPECT_EQ(text_of("cassette-window__display"), "NOW PLAYINGFocusBeta - focus");
  EXPECT_EQ(pressed("Select preset Focus, 20 Hz"), "true");
  EXPECT_EQ(pressed("Select preset Calm, 10 Hz"), "false");
  EXPECT_EQ(texts("station-card--selected").size(), 1U);
  EXPECT_EQ(deck_error(), std::nullopt);
  EXPECT_EQ(timer_message(), "SELECT MINUTES");
  EXPECT_EQ(status_text(), "TAPE STOPPED");
  EXPECT_EQ(host->device_requests(), 0);
  EXPECT_EQ(host->streams_built(), 0);

  // The first play builds the background of the chosen station.
  audio->release();
  ASSERT_TRUE(wait_until([&] { return !loading_audio(); }));
  play();
  const auto mix = listen();
  EXPECT_GT(level(mix, FOCUS_RIGHT_HZ), HEARD);
  EXPECT_LT(level(mix, CALM_RIGHT_HZ), SILENT);
  EXPECT_GT(level(mix, A_HZ), HEARD);
}

TEST_F(HomeFlowTest, StationWhilePlayingSwitchesTheBackgroundUnderTheRunningSong) {
  open_with({SONG_C});
  choose_loaded(SONG_C, two_part_song());
  play();
  const auto before = listen();
  ASSERT_GT(level(before, CALM_RIGHT_HZ), HEARD);
  pull(0.4);  // past the song's intro

  press("Select preset Focus, 20 Hz");

  EXPECT_EQ(status_text(), "TAPE RUNNING");
  EXPECT_EQ(text_of("cassette-window__display"), "NOW PLAYINGFocusBeta - focus");
  const auto after = listen();
  EXPECT_GT(level(after, FOCUS_RIGHT_HZ), HEARD);
  EXPECT_LT(level(after, CALM_RIGHT_HZ), SILENT);
  EXPECT_GT(level(after, BODY_HZ), HEARD) << "the song stopped";
  EXPECT_LT(level(after, INTRO_HZ), SILENT) << "the song started over";
  EXPECT_EQ(host->streams_built(), 1);
}

// ---- Songs ---------------------------------------------------------------------------------

TEST_F(HomeFlowTest, SongChosenWhileStoppedIsKeptUntilPlay) {
  open_with({SONG_A});
  const auto audio = serve_song(SONG_A, tone_a(), /*held=*/true);

  choose(SONG_A);
  EXPECT_EQ(pressed(card_label(SONG_A)), "true");
  EXPECT_EQ(music_readout(), readout_of(SONG_A, /*loading=*/true));
  wait_requested(*audio);
  audio->release();
  ASSERT_TRUE(wait_until([&] { return !loading_audio(); }));

  EXPECT_EQ(music_readout(), readout_of(SONG_A, /*loading=*/false));
  EXPECT_EQ(status_text(), "TAPE STOPPED");
  EXPECT_EQ(host->device_requests(), 0) << "nothing may sound before PLAY";

  play();
  const auto mix = listen();
  EXPECT_GT(level(mix, A_HZ), HEARD);
  EXPECT_GT(level(mix, CALM_RIGHT_HZ), HEARD);
}

TEST_F(HomeFlowTest, PlayBeforeTheChosenSongArrivesAsksToWait) {
  open_with({SONG_A});
  const auto audio = serve_song(SONG_A, tone_a(), /*held=*/true);
  choose(SONG_A);

  press("Play");

  EXPECT_EQ(deck_error(), WAIT_FOR_SONG);
  EXPECT_EQ(status_text(), "TAPE STOPPED");
  EXPECT_EQ(text_of("deck-power"), "READY");
  EXPECT_TRUE(loading_audio());
  EXPECT_EQ(host->device_requests(), 0);
}

TEST_F(HomeFlowTest, SongChosenWhilePlayingTakesOverOnlyWhenItArrives) {
  open_with({SONG_A, SONG_B});
  choose_loaded(SONG_A, tone_a());
  play();
  const auto audio_b = serve_song(SONG_B, tone_b(), /*held=*/true);

  choose(SONG_B);
  EXPECT_EQ(music_readout(), readout_of(SONG_B, /*loading=*/true));
  EXPECT_EQ(pressed(card_label(SONG_A)), "false");
  EXPECT_EQ(pressed(card_label(SONG_B)), "true");
  wait_requested(*audio_b);
  const auto waiting = listen();
  EXPECT_GT(level(waiting, A_HZ), HEARD) << "the previous song must play on meanwhile";
  EXPECT_LT(level(waiting, B_HZ), SILENT);

  audio_b->release();
  ASSERT_TRUE(wait_until([&] { return !loading_audio(); }));
  const auto after = listen();
  EXPECT_GT(level(after, B_HZ), HEARD);
  EXPECT_LT(level(after, A_HZ), SILENT);
  EXPECT_GT(level(after, CALM_RIGHT_HZ), HEARD);
  EXPECT_EQ(status_text(), "TAPE RUNNING");
  EXPECT_EQ(host->streams_built(), 1);
}

// ---- The output going away and coming back -----------------------------------------------------

// While the device is away the deck says so, reads as stopped with PLAY on its key, and keeps
// the listener's choices; PLAY asks for the device at once; the return brings the same sound back
// and clears the line. Played and paused before the loss alike.
class HomeOutputLossTest : public HomeFlowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HomeOutputLossTest, TheDeckShowsTheLostOutputKeepsTheChoicesAndClearsOnItsReturn) {
  const bool paused = GetParam();
  {
    open_with({SONG_A});
    choose_loaded(SONG_A, tone_a());
    play();
    if (paused) {
      press("Pause");
    }

    host->lose_device();
    ASSERT_TRUE(wait_until([&] { return deck_error().has_value(); }, 1s))
        << "the loss is not shown";
    EXPECT_EQ(deck_error(), std::string{OUTPUT_LOST_TEXT});
    EXPECT_EQ(status_text(), "TAPE STOPPED");
    EXPECT_TRUE(dom().one_by_aria_label("Play").has_value());
    EXPECT_EQ(music_readout(), readout_of(SONG_A, /*loading=*/false));
    EXPECT_LT(peak(pull(0.1)), 1e-6F);
    // PLAY while away: a try at once; the line stays, as nothing is heard yet.
    press("Play");
    EXPECT_EQ(host->reconnect_requests(), 1);
    EXPECT_EQ(deck_error(), std::string{OUTPUT_LOST_TEXT});
    EXPECT_EQ(status_text(), "TAPE STOPPED");

    host->device_back();
    ASSERT_TRUE(wait_until([&] { return !deck_error().has_value(); }, 1s))
        << "the line did not clear on the return";
    // PLAY was pressed while away, so the return plays, paused before or not.
    EXPECT_EQ(status_text(), "TAPE RUNNING");
    const auto mix = listen();
    EXPECT_GT(level(mix, A_HZ), HEARD);
    EXPECT_GT(level(mix, CALM_RIGHT_HZ), HEARD);
    EXPECT_EQ(host->streams_built(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Before, HomeOutputLossTest, ::testing::Bool(), [](const auto& test) {
  return test.param ? std::string{"Paused"} : std::string{"Playing"};
});

// Paused when the output goes and left alone: paused on the return, with nothing to say.
TEST_F(HomeFlowTest, APausedDeckStaysPausedThroughTheLossAndReturn) {
  open_with({SONG_A});
  play();
  press("Pause");
  host->lose_device();
  ASSERT_TRUE(wait_until([&] { return deck_error().has_value(); }, 1s));
  host->device_back();
  ASSERT_TRUE(wait_until([&] { return !deck_error().has_value(); }, 1s));
  EXPECT_EQ(status_text(), "TAPE STOPPED");
  EXPECT_TRUE(dom().one_by_aria_label("Play").has_value());
  EXPECT_LT(peak(listen()), 1e-6F);
  press("Play");
  EXPECT_EQ(status_text(), "TAPE RUNNING");
  EXPECT_GT(level(listen(), CALM_RIGHT_HZ), HEARD);
}

// A is chosen, then B before A's audio has come; B's arrives first, A's after it, and must change
// nothing whether it brings audio or a failure.
class HomeSupersededTest : public HomeFlowTest, public ::testing::WithParamInterface<int> {};

TEST_P(HomeSupersededTest, TheEarlierChoiceIsDropped) {
  open_with({SONG_A, SONG_B});
  const int a_status = GetParam();
  const auto audio_a =
      replies.add(SONG_A.file_url, a_status, a_status == 200 ? tone_a() : "gone", /*held=*/true);
  const auto audio_b = serve_song(SONG_B, tone_b(), /*held=*/true);
  play();  // the background alone

  choose(SONG_A);
  wait_requested(*audio_a);
  choose(SONG_B);
  wait_requested(*audio_b);
  audio_b->release();
  ASSERT_TRUE(wait_until([&] { return !loading_audio(); }));
  audio_a->release();
  let_arrive(*audio_a);

  EXPECT_EQ(music_readout(), readout_of(SONG_B, /*loading=*/false));
  EXPECT_EQ(deck_error(), std::nullopt);
  EXPECT_EQ(pressed(card_label(SONG_B)), "true");
  EXPECT_EQ(pressed(card_label(SONG_A)), "false");
  const auto mix = listen();
  EXPECT_GT(level(mix, B_HZ), HEARD);
  EXPECT_LT(level(mix, A_HZ), SILENT);
}

INSTANTIATE_TEST_SUITE_P(EarlierResult, HomeSupersededTest, ::testing::Values(200, 500),
                         [](const auto& test) {
                           return test.param == 200 ? std::string{"Audio"} : std::string{"Failure"};
                         });

TEST_F(HomeFlowTest, FailedDownloadLeavesThePreviousSongPlaying) {
  open_with({SONG_A, SONG_B});
  choose_loaded(SONG_A, tone_a());
  play();
  replies.add(SONG_B.file_url, 500, "boom");

  choose(SONG_B);
  ASSERT_TRUE(wait_until([&] { return shows("deck-error"); }));

  EXPECT_EQ(deck_error(),
            "The server could not deliver 'Song B': HTTP status server error (500 "
            "Internal Server Error) for url (" +
                server.base_url() + SONG_B.file_url + ")");
  EXPECT_EQ(music_readout(), readout_of(SONG_B, /*loading=*/true));
  EXPECT_EQ(pressed(card_label(SONG_B)), "true");
  EXPECT_EQ(status_text(), "TAPE RUNNING");
  const auto mix = listen();
  EXPECT_GT(level(mix, A_HZ), HEARD);
}

TEST_F(HomeFlowTest, DeselectingThePlayingSongLeavesTheBackground) {
  open_with({SONG_A});
  choose_loaded(SONG_A, tone_a());
  play();

  choose(SONG_A);

  EXPECT_EQ(music_readout(), NO_TRACK_READOUT);
  EXPECT_EQ(pressed(card_label(SONG_A)), "false");
  EXPECT_EQ(status_text(), "TAPE RUNNING");
  EXPECT_EQ(deck_error(), std::nullopt);
  const auto mix = listen();
  EXPECT_LT(level(mix, A_HZ), SILENT);
  EXPECT_GT(level(mix, CALM_RIGHT_HZ), HEARD);
}

TEST_F(HomeFlowTest, DownloadOfADeselectedSongIsDropped) {
  open_with({SONG_A});
  const auto audio = serve_song(SONG_A, tone_a(), /*held=*/true);
  play();
  choose(SONG_A);
  wait_requested(*audio);

  choose(SONG_A);
  EXPECT_EQ(music_readout(), NO_TRACK_READOUT);
  audio->release();
  let_arrive(*audio);

  EXPECT_EQ(music_readout(), NO_TRACK_READOUT);
  EXPECT_EQ(deck_error(), std::nullopt);
  const auto mix = listen();
  EXPECT_LT(level(mix, A_HZ), SILENT);
  EXPECT_GT(level(mix, CALM_RIGHT_HZ), HEARD);
}

// Chosen, deselected and chosen again before the first download ends: the deselection cancels the
// first download, so one download at most is in flight, and the song comes with the second.
TEST_F(HomeFlowTest, SongChosenAgainBeforeItArrivesCancelsTheFirstDownload) {
  open_with({SONG_C});
  const auto first = serve_song(SONG_C, two_part_song(), /*held=*/true);
  const auto second = serve_song(SONG_C, two_part_song(), /*held=*/true);
  play();
  choose(SONG_C);
  wait_requested(*first);
  choose(SONG_C);
  choose(SONG_C);
  wait_requested(*second);

  first->release();
  ASSERT_TRUE(wait_until([&] { return first->served(); }));
  session.loop().run_until([] { return false; }, 300ms);
  EXPECT_TRUE(loading_audio()) << "the cancelled download was taken";
  second->release();
  let_arrive(*second);

  EXPECT_EQ(music_readout(), readout_of(SONG_C, /*loading=*/false));
  EXPECT_EQ(deck_error(), std::nullopt);
  const auto intro = listen();
  EXPECT_GT(level(intro, INTRO_HZ), HEARD);
}

// Two catalog entries with one id are one song to the selection; each card keeps its own node.
TEST_F(HomeFlowTest, SongsSharingAnIdAreSelectedTogetherAndKeepTheirNodes) {
  const Track one = lofi_song(5, "Twin One", "/songs/5-one.wav");
  const Track two = lofi_song(5, "Twin Two", "/songs/5-two.wav");
  const Track other = lofi_song(6, "Other");
  open_with({one, two, other});
  const auto twin_two_audio = serve_song(two, tone_b());
  serve_song(one, tone_a());
  serve_song(other, tone_a());
  const std::vector<NodeId> cards = dom().by_class("track-card");
  const std::vector<NodeId> card_titles = dom().by_class("track-card__title");
  ASSERT_EQ(cards.size(), 3U);
  auto pressed_states = [&] {
    std::vector<std::string> states;
    for (const NodeId id : cards) {
      states.push_back(dom().attr(id, "aria-pressed").value_or("?"));
    }
    return states;
  };
  using States = std::vector<std::string>;

  choose(two);
  EXPECT_EQ(pressed_states(), (States{"true", "true", "false"}));
  EXPECT_EQ(music_readout(), readout_of(two, /*loading=*/true));
  wait_requested(*twin_two_audio);  // the card's own song is fetched
  ASSERT_TRUE(wait_until([&] { return !loading_audio(); }));

  choose(other);
  EXPECT_EQ(pressed_states(), (States{"false", "false", "true"}));
  choose(one);
  EXPECT_EQ(pressed_states(), (States{"true", "true", "false"}));
  EXPECT_EQ(music_readout(), readout_of(one, /*loading=*/true));
  choose(two);  // the same id: a deselect
  EXPECT_EQ(pressed_states(), (States{"false", "false", "false"}));
  EXPECT_EQ(music_readout(), NO_TRACK_READOUT);

  EXPECT_EQ(dom().by_class("track-card"), cards) << "a card was rebuilt";
  EXPECT_EQ(dom().by_class("track-card__title"), card_titles);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Twin One", "Twin Two", "Other"}));
}

// The song's bytes go from the download to the view's cell and on to the engine as one buffer.
TEST_F(HomeFlowTest, DownloadedSongReachesTheEngineWithoutACopy) {
  const std::string song = sine_wav({{40.0, A_HZ}});  // far larger than the decoder's ring
  open_with({SONG_A});
  serve_song(SONG_A, song);
  // A copy of the song's bytes is one allocation at least as large as the song. This thread runs
  // the view's loop, so every allocation that large made on it while the song travels from the
  // download to the engine is a copy; the I/O thread, which reads the body, is not watched.
  testing::AllocationWatch copies{song.size()};
  // The watch sees a copy of that size made on this thread.
  g_escape = std::make_shared<const std::vector<std::uint8_t>>(song.begin(), song.end());
  ASSERT_EQ(copies.count(), 1);
  g_escape.reset();
  copies.reset();

  choose(SONG_A);  // stored while stopped
  ASSERT_TRUE(wait_until([&] { return !loading_audio(); }));
  EXPECT_EQ(copies.count(), 0) << "copied into the view";
  play();  // handed over by PLAY
  EXPECT_GT(level(listen(), A_HZ), HEARD);
  EXPECT_EQ(copies.count(), 0) << "copied on the way to the engine by PLAY";

  choose(SONG_A);
  choose(SONG_A);  // downloaded again while playing: handed over by the download
  ASSERT_TRUE(wait_until([&] { return !loading_audio(); }));
  EXPECT_GT(level(listen(), A_HZ), HEARD);
  EXPECT_EQ(copies.count(), 0) << "copied on the way to the engine by the download";
}

// ---- Deck controls -------------------------------------------------------------------------

// A slider scales its own layer only: each level set to a new value changes the tones of its layer
// by the ratio of the levels, and no other.
struct LevelMove {
  std::string slider;
  std::string value;
  double ratio;                    // new level / default level
  bool ambience, binaural, music;  // the layers it scales
};

void PrintTo(const LevelMove& c, std::ostream* out) {
  *out << c.slider;
}

class HomeLevelTest : public HomeFlowTest, public ::testing::WithParamInterface<LevelMove> {};

TEST_P(HomeLevelTest, SliderScalesItsLayerWhilePlaying) {
  const LevelMove& c = GetParam();
  open_with({SONG_A});
  choose_loaded(SONG_A, tone_a());
  play();
  struct Tone {
    double hz;
    std::size_t channel;
    bool scaled;
  };
  const Tone tones[] = {{174.0, 0, c.ambience}, {CALM_RIGHT_HZ, 1, c.binaural}, {A_HZ, 1, c.music}};
  // Half a second holds a whole number of periods of every tone here: none leaks into another.
  const auto before = listen(0.5);

  const auto slider = dom().one_by_aria_label(c.slider);
  ASSERT_TRUE(slider.has_value());
  session.input(*slider, c.value);

  const auto after = listen(0.5);
  for (const Tone& t : tones) {
    const double ratio = level(after, t.hz, t.channel) / level(before, t.hz, t.channel);
    EXPECT_NEAR(ratio, t.scaled ? c.ratio : 1.0, 0.05) << t.hz << " Hz";
  }
  const std::vector<std::string> labels{"Ambient", "Binaural", "Music", "Master"};
  const auto at = std::ranges::find(labels, c.slider) - labels.begin();
  EXPECT_EQ(texts("deck-volume__value").at(static_cast<std::size_t>(at)), c.value);
  EXPECT_EQ(dom().property(*slider, "value"), c.value);
  EXPECT_EQ(status_text(), "TAPE RUNNING");
}

INSTANTIATE_TEST_SUITE_P(Sliders, HomeLevelTest,
                         ::testing::Values(LevelMove{"Ambient", "34", 0.5, true, false, false},
                                           LevelMove{"Binaural", "35", 0.5, false, true, false},
                                           LevelMove{"Music", "84", 2.0, false, false, true},
                                           LevelMove{"Master", "36", 0.5, true, true, true}),
                         [](const auto& test) { return test.param.slider; });

// PAUSE keeps the song's place and PLAY goes on from it; STOP lets it go and PLAY starts it over.
class HomeTransportTest : public HomeFlowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HomeTransportTest, PlayAfterPauseGoesOnAndAfterStopStartsOver) {
  const bool stop = GetParam();
  open_with({SONG_C});
  choose_loaded(SONG_C, two_part_song());
  play();
  pull(0.8);  // past the intro

  press(stop ? "Stop" : "Pause");
  EXPECT_EQ(status_text(), "TAPE STOPPED");
  EXPECT_EQ(text_of("deck-power"), "READY");
  EXPECT_EQ(peak(listen(0.2)), 0.0F);

  play();
  const auto mix = listen();
  EXPECT_GT(level(mix, CALM_RIGHT_HZ), HEARD);
  EXPECT_GT(level(mix, stop ? INTRO_HZ : BODY_HZ), HEARD);
  EXPECT_LT(level(mix, stop ? BODY_HZ : INTRO_HZ), SILENT);
  EXPECT_EQ(music_readout(), readout_of(SONG_C, /*loading=*/false));
}

INSTANTIATE_TEST_SUITE_P(Keys, HomeTransportTest, ::testing::Values(false, true),
                         [](const auto& test) {
                           return test.param ? std::string{"Stop"} : std::string{"Pause"};
                         });

// ---- Sleep timer ----------------------------------------------------------------------------

TEST_F(HomeFlowTest, SleepTimerCountsDownEverySecondAndStopsPlayback) {
  open_with({SONG_A});
  play();
  press_text("timer-option", "25");
  press_text("timer-control", "START");
  ASSERT_EQ(text_of("timer-countdown"), "25:00");
  ASSERT_EQ(text_of("cassette-label__counter"), "25:00");
  ASSERT_EQ(timer_message(), "AUTO STOP ENABLED");

  for (int left = 25 * 60 - 1; left >= 1; --left) {
    session.advance(1s);
    const std::string expected = fmt::format("{:02}:{:02}", left / 60, left % 60);
    ASSERT_EQ(text_of("timer-countdown"), expected);
    ASSERT_EQ(text_of("cassette-label__counter"), expected);
  }
  EXPECT_EQ(status_text(), "TAPE RUNNING");
  session.advance(1s);

  EXPECT_FALSE(shows("timer-countdown")) << "00:00 may never be shown";
  EXPECT_EQ(timer_message(), "SESSION COMPLETE");
  EXPECT_EQ(text_of("cassette-label__counter"), "00:00");
  EXPECT_EQ(status_text(), "TAPE STOPPED");
  EXPECT_EQ(text_of("deck-power"), "READY");
  EXPECT_EQ(texts("timer-option--selected"), std::vector<std::string>{});
  const auto start = dom().one_by_class("timer-control");
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(dom().attr(*start, "disabled"), "");
  EXPECT_EQ(peak(listen(0.2)), 0.0F) << "the engine was not stopped";
}

class HomeSessionCompleteTest;

TEST_F(HomeFlowTest, TransportKeysLeaveTheCountdownAndCancelLeavesPlayback) {
  open_with({});
  play();
  press_text("timer-option", "25");
  press_text("timer-control", "START");
  session.advance(10s);
  ASSERT_EQ(text_of("timer-countdown"), "24:50");

  press("Pause");
  session.advance(1s);
  EXPECT_EQ(text_of("timer-countdown"), "24:49");
  press("Stop");
  session.advance(1s);
  EXPECT_EQ(text_of("timer-countdown"), "24:48");
  EXPECT_EQ(texts("timer-option--selected"), std::vector<std::string>{"25"});
  for (const NodeId option : dom().by_class("timer-option")) {
    EXPECT_EQ(dom().attr(option, "disabled"), "") << "options stay locked while running";
  }

  play();
  press_text("timer-control", "CANCEL");
  EXPECT_FALSE(shows("timer-countdown"));
  EXPECT_EQ(text_of("cassette-label__counter"), "00:00");
  EXPECT_EQ(timer_message(), "SELECT MINUTES");
  EXPECT_EQ(texts("timer-option--selected"), std::vector<std::string>{});
  EXPECT_EQ(status_text(), "TAPE RUNNING");
  session.advance(30min);
  EXPECT_EQ(status_text(), "TAPE RUNNING");
  EXPECT_GT(level(listen(), CALM_RIGHT_HZ), HEARD);
}

struct SessionAction {
  std::string name;
  bool chosen_before;  // a song is selected before the timer runs out
  std::function<void(HomeSessionCompleteTest&)> act;
  std::string message_after;
};

void PrintTo(const SessionAction& c, std::ostream* out) {
  *out << c.name;
}

class HomeSessionCompleteTest : public HomeFlowTest,
                                public ::testing::WithParamInterface<SessionAction> {
 public:
  using HomeFlowTest::choose;
  using HomeFlowTest::press;
};

TEST_P(HomeSessionCompleteTest, LibraryChoicesClearTheSessionMessage) {
  const SessionAction& c = GetParam();
  open_with({SONG_A});
  serve_song(SONG_A, tone_a());
  if (c.chosen_before) {
    choose(SONG_A);
  }
  run_out_sleep_timer();

  c.act(*this);

  EXPECT_EQ(timer_message(), c.message_after);
}

INSTANTIATE_TEST_SUITE_P(
    Actions, HomeSessionCompleteTest,
    ::testing::Values(SessionAction{"StationChosen", false,
                                    [](HomeSessionCompleteTest& flow) {
                                      flow.press("Select preset Meditation, 6 Hz");
                                    },
                                    "SELECT MINUTES"},
                      SessionAction{"SameStationAgain", false,
                                    [](HomeSessionCompleteTest& flow) {
                                      flow.press("Select preset Calm, 10 Hz");
                                    },
                                    "SELECT MINUTES"},
                      SessionAction{"SongChosen", false,
                                    [](HomeSessionCompleteTest& flow) { flow.choose(SONG_A); },
                                    "SELECT MINUTES"},
                      SessionAction{"SongDeselected", true,
                                    [](HomeSessionCompleteTest& flow) { flow.choose(SONG_A); },
                                    "SESSION COMPLETE"}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace velmora::flows
