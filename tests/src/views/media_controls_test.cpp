// The main view as the desktop's media player: the desktop's requests run the deck's own keys, and
// the desktop hears of every change the deck shows, through a recording media session.
#include "components/media_controls.hpp"

#include <string>
#include <utility>
#include <vector>

#include "home_flow_fixture.hpp"

namespace velmora::flows {
namespace {

using shell::PlaybackStatus;

class RecordedMediaSession final : public shell::MediaSession {
 public:
  void publish(const shell::MediaState& state) override { published.push_back(state); }
  void offer(shell::MediaActions offered) override { actions = std::move(offered); }

  std::vector<shell::MediaState> published;
  shell::MediaActions actions;
};

constexpr double SONG_HZ = 440.0;
const Track SONG = lofi_song(21, "Rainy Window");
const std::string CALM = "Calm \u00b7 10 Hz binaural";

class MediaControlsTest : public HomeFlow {
 protected:
  MediaControlsTest() { media = recorded; }

  // A request from the desktop: it arrives outside any click, and the view renders after it.
  void ask(const std::function<void()>& action) {
    ASSERT_TRUE(action) << "the action is not offered";
    action();
    session.settle();
  }
  [[nodiscard]] const shell::MediaState& told() const {
    EXPECT_FALSE(recorded->published.empty());
    return recorded->published.back();
  }

  std::shared_ptr<RecordedMediaSession> recorded = std::make_shared<RecordedMediaSession>();
};

TEST_F(MediaControlsTest, DesktopRequestsRunTheDecksKeys) {
  open_with({});
  ASSERT_EQ(told().status, PlaybackStatus::stopped);
  const shell::MediaActions& desk = recorded->actions;

  struct Step {
    const char* request;
    const std::function<void()>* action;
    PlaybackStatus status;
    const char* deck;  // the transport status the deck shows
    bool heard;
  };
  const Step steps[] = {
      {"PlayPause from stopped", &desk.play_pause, PlaybackStatus::playing, "TAPE RUNNING", true},
      {"Play while playing", &desk.play, PlaybackStatus::playing, "TAPE RUNNING", true},
      {"PlayPause while playing", &desk.play_pause, PlaybackStatus::paused, "TAPE STOPPED", false},
      {"Pause while paused", &desk.pause, PlaybackStatus::paused, "TAPE STOPPED", false},
      {"Play while paused", &desk.play, PlaybackStatus::playing, "TAPE RUNNING", true},
      {"Pause while playing", &desk.pause, PlaybackStatus::paused, "TAPE STOPPED", false},
      {"Stop while paused", &desk.stop, PlaybackStatus::stopped, "TAPE STOPPED", false},
      {"Play from stopped", &desk.play, PlaybackStatus::playing, "TAPE RUNNING", true},
      {"Stop while playing", &desk.stop, PlaybackStatus::stopped, "TAPE STOPPED", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.request);
    ask(*step.action);
    EXPECT_EQ(told().status, step.status);
    EXPECT_EQ(status_text(), step.deck);
    EXPECT_TRUE(dom().one_by_aria_label(step.heard ? "Pause" : "Play").has_value());
    const double heard = level(listen(), CALM_RIGHT_HZ);
    if (step.heard) {
      EXPECT_GT(heard, HEARD);
    } else {
      EXPECT_LT(heard, SILENT);
    }
  }
}

TEST_F(MediaControlsTest, TheDecksKeysAreToldToTheDesktop) {
  open_with({});
  press("Play");
  EXPECT_EQ(told().status, PlaybackStatus::playing);
  press("Pause");
  EXPECT_EQ(told().status, PlaybackStatus::paused);
  press("Stop");
  EXPECT_EQ(told().status, PlaybackStatus::stopped);
}

TEST_F(MediaControlsTest, WhatPlaysIsTheChosenSongOverTheStation) {
  serve_song(SONG, sine_wav({{2.0, SONG_HZ}}));
  open_with({SONG});
  EXPECT_EQ(
      told().metadata,
      (shell::MediaMetadata{
          .track_id = "/org/velmora/Velmora/Station0", .title = CALM, .artists = {}, .album = {}}));
  choose(SONG);
  ASSERT_TRUE(wait_until([&] { return !loading_audio(); }));
  EXPECT_EQ(told().metadata,
            (shell::MediaMetadata{.track_id = "/org/velmora/Velmora/Station0/Song21",
                                  .title = "Rainy Window",
                                  .artists = {"Tape Ghost"},
                                  .album = CALM}));

  // The desktop's Play starts the song the deck shows as loaded, as the key would.
  ask(recorded->actions.play);
  EXPECT_GT(level(listen(), SONG_HZ, 0), HEARD);

  press("Select preset Focus, 20 Hz");
  EXPECT_EQ(told().metadata.track_id, "/org/velmora/Velmora/Station1/Song21");
  EXPECT_EQ(told().metadata.album, "Focus \u00b7 20 Hz binaural");
  EXPECT_EQ(told().status, PlaybackStatus::playing);

  choose(SONG);  // deselects it
  EXPECT_EQ(told().metadata, (shell::MediaMetadata{.track_id = "/org/velmora/Velmora/Station1",
                                                   .title = "Focus \u00b7 20 Hz binaural",
                                                   .artists = {},
                                                   .album = {}}));
}

TEST_F(MediaControlsTest, TheSleepTimersEndIsAStop) {
  open_with({});
  ask(recorded->actions.play_pause);
  ASSERT_EQ(told().status, PlaybackStatus::playing);
  run_out_sleep_timer();
  EXPECT_EQ(told().status, PlaybackStatus::stopped);
}

TEST_F(MediaControlsTest, APlayThatFailsShowsItsMessageAndStaysStopped) {
  host->settings().has_device = false;
  open_with({});
  ask(recorded->actions.play_pause);
  EXPECT_EQ(deck_error(), "No audio output device was found.");
  EXPECT_EQ(told().status, PlaybackStatus::stopped);
  EXPECT_EQ(status_text(), "TAPE STOPPED");
}

// Moving a level while playing is the commonest change of all; the desktop has nothing to hear of
// it, and the view must not be told the same state again for each step of a drag.
TEST_F(MediaControlsTest, LevelChangesWhilePlayingTellTheDesktopNothing) {
  open_with({});
  ask(recorded->actions.play);
  const std::size_t before = recorded->published.size();
  const auto slider = dom().one_by_aria_label("Master");
  ASSERT_TRUE(slider.has_value());
  for (const char* value : {"60", "50", "40"}) {
    session.input(*slider, value);
  }
  EXPECT_EQ(recorded->published.size(), before);
}

}  // namespace
}  // namespace velmora::flows
