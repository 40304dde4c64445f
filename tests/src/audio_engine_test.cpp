#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>
#include <velmora/sound/testing/test_output.hpp>

#include "audio.hpp"
#include "signal.hpp"
#include "sound_fixtures.hpp"
#include "wav.hpp"

namespace velmora {
namespace {

using testing::channel;
using testing::tone_amplitude;

constexpr double RATE = 48000.0;
constexpr std::size_t RAMP = 24000;
// Every change of level, pause or stop fades over 5 ms.
constexpr std::size_t FADE = 240;

// A mono 16-bit WAV at the device's rate whose samples count up, so the rendered value tells the
// song's position: sample n is (n % RAMP + 1) / 32768.
sound::SharedBytes ramp_song(std::size_t frames = RAMP) {
  std::vector<std::int16_t> samples(frames);
  for (std::size_t n = 0; n < frames; ++n) {
    samples[n] = static_cast<std::int16_t>(n % RAMP + 1);
  }
  return std::make_shared<const std::vector<std::uint8_t>>(testing::mono_wav(samples, 48000));
}

// The position in the ramp a rendered sample shows (gain 1).
long ramp_position(float sample) {
  return std::lround(sample * 32768.0F) - 1;
}

Track song(std::uint64_t id, const char* title) {
  return Track{id, title, "Artist", "lofi", 60, "/songs/" + std::to_string(id) + ".mp3"};
}

class Engine : public ::testing::Test {
 protected:
  std::shared_ptr<sound::TestHost> host = std::make_shared<sound::TestHost>();
  AudioEngine engine{host};
  const Station calm = STATIONS[0];
  const Station focus = STATIONS[1];
  const Track tone_track = song(1, "Tone");
  const sound::SharedBytes tone = testing::fixture("tone.wav");

  // Renders like a device, 10 ms at a time, but four times faster than real time: the decoding
  // worker keeps seconds ahead and wakes sooner for a reader this fast.
  std::vector<float> render(double seconds) {
    const auto frames = static_cast<std::size_t>(seconds * RATE);
    std::vector<float> out(frames * 2);
    for (std::size_t done = 0; done < frames; done += 480) {
      const std::size_t n = std::min<std::size_t>(480, frames - done);
      host->render(std::span<float>{out.data() + done * 2, n * 2});
      std::this_thread::sleep_for(std::chrono::microseconds{2500});
    }
    return out;
  }
  static double amplitude(const std::vector<float>& out, std::size_t ch, double hz) {
    return tone_amplitude(channel(out, 2, ch), RATE, hz);
  }
};

TEST_F(Engine, StationBeforeAnyPlayOpensNothingThenPlayBuildsIt) {
  ASSERT_TRUE(engine.set_station(focus, 100, 100, 100, false));
  ASSERT_TRUE(engine.set_music_track(tone_track, tone, 100, 100, false));
  engine.set_volumes(50, 50, 50, 50);
  engine.pause();
  engine.stop();
  ASSERT_TRUE(engine.set_station(calm, 100, 100, 100, false));
  EXPECT_EQ(host->device_requests(), 0);
  EXPECT_FALSE(engine.output_open());
  EXPECT_EQ(engine.loaded_station(), calm);
  EXPECT_FALSE(engine.binaural_layer() || engine.ambient_layer());

  ASSERT_TRUE(engine.play(calm, std::nullopt, nullptr, 100, 100, 100, 100));
  EXPECT_EQ(host->streams_built(), 1);
  render(0.1);  // past the rate converter's start, so the window below holds whole periods
  const auto out = render(1.0);
  EXPECT_NEAR(amplitude(out, 0, 220.0), 0.2, 0.01);
  EXPECT_NEAR(amplitude(out, 1, 230.0), 0.2, 0.01);
  EXPECT_LT(amplitude(out, 0, 230.0), 0.01);
  EXPECT_LT(amplitude(out, 1, 220.0), 0.01);
  EXPECT_GT(amplitude(out, 0, 174.0), 0.05);  // the ambience, on both sides
  EXPECT_NEAR(amplitude(out, 0, 174.0), amplitude(out, 1, 174.0), 1e-5);
}

TEST_F(Engine, StationChangeWhilePausedBuildsPausedLayersThatPlayResumes) {
  ASSERT_TRUE(engine.play(calm, std::nullopt, nullptr, 100, 100, 100, 100));
  engine.pause();
  ASSERT_TRUE(engine.set_station(focus, 100, 100, 100, false));
  EXPECT_TRUE(engine.binaural_layer()->is_paused());
  EXPECT_TRUE(engine.ambient_layer()->is_paused());
  const auto paused = render(0.2);
  EXPECT_EQ(*std::max_element(paused.begin(), paused.end()), 0.0F);
  const auto binaural_id = engine.binaural_layer()->id();
  ASSERT_TRUE(engine.play(focus, std::nullopt, nullptr, 100, 100, 100, 100));
  EXPECT_EQ(engine.binaural_layer()->id(), binaural_id);  // resumed, not rebuilt
  const auto out = render(1.0);
  EXPECT_NEAR(amplitude(out, 1, 240.0), 0.2, 0.01);
}

TEST_F(Engine, StationChangeWhilePlayingReplacesTheBackgroundAndLeavesTheMusic) {
  ASSERT_TRUE(engine.play(calm, tone_track, tone, 100, 100, 100, 100));
  const auto music = engine.music_layer()->id();
  const auto binaural = engine.binaural_layer()->id();
  const auto ambient = engine.ambient_layer()->id();
  ASSERT_TRUE(engine.set_station(calm, 100, 100, 100, true));  // the same: nothing changes
  EXPECT_EQ(engine.binaural_layer()->id(), binaural);
  EXPECT_EQ(engine.ambient_layer()->id(), ambient);

  ASSERT_TRUE(engine.set_station(focus, 100, 100, 100, true));
  EXPECT_NE(engine.binaural_layer()->id(), binaural);
  EXPECT_NE(engine.ambient_layer()->id(), ambient);
  EXPECT_EQ(engine.music_layer()->id(), music);
  EXPECT_FALSE(engine.binaural_layer()->is_paused());
  EXPECT_EQ(engine.loaded_station(), focus);
  const auto out = render(1.0);
  EXPECT_NEAR(amplitude(out, 1, 240.0), 0.2, 0.01);
  EXPECT_LT(amplitude(out, 1, 230.0), 0.01);
  EXPECT_GT(amplitude(out, 0, 440.0), 0.3);  // the song plays on
}

TEST_F(Engine, PlayRefusesASongWhoseAudioHasNotArrived) {
  EXPECT_EQ(engine.play(calm, tone_track, nullptr, 100, 100, 100, 100).error(),
            "Wait for the selected song to finish loading.");
  EXPECT_EQ(host->device_requests(), 0);
  EXPECT_FALSE(engine.loaded_station());

  // Through set_music_track the song is checked after its queue is made.
  ASSERT_TRUE(engine.play(calm, std::nullopt, nullptr, 100, 100, 100, 100));
  EXPECT_EQ(engine.set_music_track(tone_track, nullptr, 100, 100, true).error(),
            "Audio for 'Tone' has not finished loading.");
  EXPECT_FALSE(engine.music_layer());
  EXPECT_FALSE(engine.loaded_track());
}

TEST_F(Engine, PlayWithoutASongPlaysTheBackgroundAloneAndRemovesTheOldSong) {
  ASSERT_TRUE(engine.play(calm, tone_track, tone, 100, 100, 100, 100));
  ASSERT_TRUE(engine.music_layer());
  ASSERT_TRUE(engine.play(calm, std::nullopt, nullptr, 100, 100, 100, 100));
  EXPECT_FALSE(engine.music_layer());
  EXPECT_FALSE(engine.loaded_track());
  const auto out = render(0.5);
  EXPECT_LT(amplitude(out, 0, 440.0), 0.01);
  EXPECT_NEAR(amplitude(out, 0, 220.0), 0.2, 0.01);
}

// With the background silent, the song's own samples come out unchanged, so each value tells the
// song's position.
class EngineSongPosition : public Engine {
 protected:
  const Track ramp_track = song(2, "Ramp");
  const sound::SharedBytes ramp = ramp_song();

  std::expected<void, std::string> play_ramp() {
    return engine.play(calm, ramp_track, ramp, 100, 0, 0, 100);
  }
  // Where the song stands once a change has ramped in: FADE frames after the render starts.
  long position_after_fade() {
    const auto out = render(0.01);
    return ramp_position(out[2 * FADE]) - static_cast<long>(FADE);
  }
};

TEST_F(EngineSongPosition, PauseThenPlayResumesWhereTheSongWas) {
  ASSERT_TRUE(play_ramp());
  const auto out = render(0.1);
  const long last = ramp_position(out[out.size() - 2]);
  ASSERT_EQ(last, 4799);
  engine.pause();
  render(FADE / RATE);  // fades out, still moving on
  EXPECT_EQ(render(0.1), std::vector<float>(9600, 0.0F));
  ASSERT_TRUE(play_ramp());
  EXPECT_EQ(position_after_fade(), last + 1 + static_cast<long>(FADE));
}

TEST_F(EngineSongPosition, StopThenPlayRestartsTheSongFromItsBeginning) {
  ASSERT_TRUE(play_ramp());
  render(0.1);
  engine.stop();
  EXPECT_FALSE(engine.binaural_layer() || engine.ambient_layer() || engine.music_layer());
  EXPECT_FALSE(engine.loaded_station() || engine.loaded_track());
  EXPECT_TRUE(engine.output_open());  // stop never closes the device
  ASSERT_TRUE(play_ramp());
  EXPECT_EQ(position_after_fade(), 0);
}

TEST_F(EngineSongPosition, TheSongRepeatsEndlesslyFromItsStart) {
  ASSERT_TRUE(play_ramp());
  const auto out = render(2.2);  // four and a bit passes of half a second
  long expected = 0;
  for (std::size_t i = 0; i < out.size(); i += 2) {
    ASSERT_EQ(ramp_position(out[i]), expected) << "frame " << i / 2;
    expected = (expected + 1) % static_cast<long>(RAMP);
  }
}

TEST_F(EngineSongPosition, SameSongAgainKeepsItsPositionAndState) {
  ASSERT_TRUE(play_ramp());
  render(0.1);
  engine.pause();
  const auto id = engine.music_layer()->id();
  ASSERT_TRUE(engine.set_music_track(ramp_track, ramp, 100, 100, true));
  EXPECT_EQ(engine.music_layer()->id(), id);
  EXPECT_TRUE(engine.music_layer()->is_paused());  // whatever `start` says
}

TEST(LayerGain, LevelsAbove100CountAs100) {
  struct Case {
    Level master;
    Level level;
    float gain;
  };
  for (const auto& c :
       {Case{100, 100, 1.0F}, Case{255, 100, 1.0F}, Case{100, 200, 1.0F}, Case{50, 50, 0.25F},
        Case{0, 100, 0.0F}, Case{100, 0, 0.0F}, Case{80, 30, 0.8F * 0.3F}, Case{101, 101, 1.0F}}) {
    EXPECT_EQ(layer_gain(c.master, c.level), c.gain) << +c.master << " " << +c.level;
  }
}

TEST_F(Engine, LevelsReachTheLayersAndMasterZeroSilencesAll) {
  ASSERT_TRUE(engine.play(calm, tone_track, tone, 200, 50, 150, 25));
  EXPECT_EQ(engine.ambient_layer()->volume(), 0.5F);
  EXPECT_EQ(engine.binaural_layer()->volume(), 1.0F);
  EXPECT_EQ(engine.music_layer()->volume(), 0.25F);
  auto out = render(1.0);
  EXPECT_NEAR(amplitude(out, 0, 220.0), 0.2, 0.01);
  EXPECT_NEAR(amplitude(out, 0, 440.0), 0.5 * 0.25, 0.01);

  engine.set_volumes(0, 100, 100, 100);
  render(0.05);  // what the rate converter already holds comes out: a few milliseconds
  out = render(0.5);
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), 0.0F);
  EXPECT_EQ(*std::min_element(out.begin(), out.end()), 0.0F);
}

TEST_F(Engine, NoDeviceGivesTheTextAndALaterPlayTriesAgain) {
  host->settings().has_device = false;
  EXPECT_EQ(engine.play(calm, std::nullopt, nullptr, 100, 100, 100, 100).error(),
            "No audio output device was found.");
  EXPECT_EQ(engine.set_music_track(tone_track, tone, 100, 100, true).error(),
            "No audio output device was found.");
  EXPECT_FALSE(engine.output_open());
  EXPECT_EQ(host->device_requests(), 2);
  host->settings().has_device = true;
  ASSERT_TRUE(engine.play(calm, std::nullopt, nullptr, 100, 100, 100, 100));
  EXPECT_TRUE(engine.output_open());
  EXPECT_TRUE(host->is_playing());
  ASSERT_TRUE(engine.play(calm, std::nullopt, nullptr, 100, 100, 100, 100));
  EXPECT_EQ(host->device_requests(), 3);  // opened once, never again
}

TEST_F(Engine, OpeningFailuresGiveTheTextAndLeaveTheOutputClosed) {
  using K = sound::OpenError::Kind;
  struct Case {
    std::optional<sound::OpenError> sound::TestHost::Settings::*step;
    sound::OpenError error;
    std::string text;
  };
  const std::vector<Case> cases{
      {&sound::TestHost::Settings::format_error,
       {K::format_not_supported, {}},
       "Could not open the audio device: The requested stream type is not supported by the "
       "device."},
      {&sound::TestHost::Settings::build_error,
       {K::build_config_not_supported, {}},
       "Could not open the audio device: The requested stream configuration is not supported by "
       "the device."},
      {&sound::TestHost::Settings::play_error,
       {K::play_device_gone, {}},
       "Could not open the audio device: the device associated with the stream is no longer "
       "available"},
      {&sound::TestHost::Settings::build_error,
       {K::backend_specific, "Connection refused"},
       "Could not open the audio device: A backend-specific error has occurred: Connection "
       "refused"},
  };
  for (const auto& c : cases) {
    host->settings().*(c.step) = c.error;
    EXPECT_EQ(engine.play(calm, std::nullopt, nullptr, 100, 100, 100, 100).error(), c.text);
    EXPECT_FALSE(engine.output_open());
    EXPECT_FALSE(engine.binaural_layer());
    host->settings().*(c.step) = std::nullopt;
  }
  EXPECT_TRUE(engine.play(calm, std::nullopt, nullptr, 100, 100, 100, 100));
}

TEST_F(Engine, DecodeFailuresNameTheSongAndKeepTheOldMusic) {
  ASSERT_TRUE(engine.play(calm, tone_track, tone, 100, 100, 100, 100));
  const auto id = engine.music_layer()->id();
  struct Case {
    sound::SharedBytes audio;
    std::string text;
  };
  const std::vector<Case> cases{
      {testing::bytes_of("<html>Not Found</html> and then some more words"),
       "Could not decode 'Bad': Unrecognized format"},
      {testing::bytes_of(""), "Could not decode 'Bad': Unrecognized format"},
      {testing::fixture("truncated-tone.wav"), "Could not decode 'Bad': No streams"},
      {testing::fixture("truncated-tone.mp3"), "Could not decode 'Bad': Unrecognized format"},
      {testing::fixture("truncated-tone.ogg"),
       "Could not decode 'Bad': Supported file format but file is malformed."},
      {testing::fixture("truncated-tone.flac"),
       "Could not decode 'Bad': Error : unknown error in flac decoder."},
      // Half an upload, and a song that would loop into a buzz.
      {std::make_shared<const std::vector<std::uint8_t>>(tone->begin(), tone->end() - 88200),
       "Could not decode 'Bad': The file ends before the 1.0 s of audio it declares"},
      {ramp_song(480), "Could not decode 'Bad': The song is too short to play: 10 ms of audio"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine.set_music_track(song(9, "Bad"), c.audio, 100, 100, true).error(), c.text);
    EXPECT_EQ(engine.music_layer()->id(), id);
    EXPECT_EQ(engine.loaded_track(), tone_track);
  }
}

TEST_F(Engine, PlayKeepsTheNewBackgroundWhenTheSongThenFails) {
  ASSERT_TRUE(engine.play(calm, std::nullopt, nullptr, 100, 100, 100, 100));
  EXPECT_EQ(
      engine
          .play(focus, song(9, "Bad"), testing::bytes_of("nonsense bytes here"), 100, 100, 100, 100)
          .error(),
      "Could not decode 'Bad': Unrecognized format");
  EXPECT_EQ(engine.loaded_station(), focus);
  EXPECT_FALSE(engine.binaural_layer()->is_paused());
  const auto out = render(0.5);
  EXPECT_NEAR(amplitude(out, 1, 240.0), 0.2, 0.01);
}

TEST_F(Engine, LayerCreationFailuresKeepTheOldLayers) {
  ASSERT_TRUE(engine.play(calm, tone_track, tone, 100, 100, 100, 100));
  const auto binaural = engine.binaural_layer()->id();

  // Every slot but one taken: the binaural queue is made, the ambient one is not.
  std::vector<sound::PlaybackQueue> hogs;
  while (host->mixer()->live_queues() + 1 < sound::Mixer::MAX_QUEUES) {
    hogs.push_back(std::move(*host->mixer()->create_queue()));
  }
  EXPECT_EQ(engine.set_station(focus, 100, 100, 100, true).error(),
            "Could not create the ambient layer: Too many playback queues");
  EXPECT_EQ(engine.binaural_layer()->id(), binaural);
  EXPECT_EQ(engine.loaded_station(), calm);
  hogs.clear();
}

// ---- Losing the output and its return ----------------------------------------------------------

enum class Before { unopened, playing, paused, stopped };

// In every state, with and without a song: the loss is seen and told, nothing is heard and nothing
// of the listener's is dropped; on the return the same layers go on where they were (the song at
// the next sample it had reached), at their levels, paused or not, under the same fade gain.
TEST_F(Engine, LossAndReturnInEveryStateKeepEverythingTheListenerChose) {
  struct Case {
    Before before;
    bool with_song;
  };
  const Case cases[] = {
      {Before::unopened, false}, {Before::unopened, true}, {Before::playing, false},
      {Before::playing, true},   {Before::paused, false},  {Before::paused, true},
      {Before::stopped, false},  {Before::stopped, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "state " << static_cast<int>(c.before)
                                      << (c.with_song ? " with a song" : " without a song"));
    auto test_host = std::make_shared<sound::TestHost>();
    AudioEngine e{test_host};
    int told = 0;
    e.watch_output([&told] { ++told; });
    const auto render_now = [&](double seconds) {
      std::vector<float> out(static_cast<std::size_t>(seconds * RATE) * 2);
      for (std::size_t done = 0; done < out.size(); done += 960) {
        test_host->render(
            std::span<float>{out.data() + done, std::min<std::size_t>(960, out.size() - done)});
        std::this_thread::sleep_for(std::chrono::microseconds{2500});
      }
      return out;
    };
    // With a song only the song is heard, so its samples tell its position; without one only
    // the binaural beat.
    const std::optional<Track> track = c.with_song ? std::optional(song(7, "Ramp")) : std::nullopt;
    const sound::SharedBytes audio = c.with_song ? ramp_song() : nullptr;
    const Level binaural = c.with_song ? 0 : 100;
    e.set_fade_gain(0.5F, std::chrono::milliseconds{0});
    if (c.before == Before::unopened) {
      ASSERT_TRUE(e.set_station(calm, 100, 0, binaural, false));
      ASSERT_TRUE(e.set_music_track(track, audio, 100, 100, false));
    } else {
      ASSERT_TRUE(e.play(calm, track, audio, 100, 0, binaural, 100));
      if (c.before == Before::paused) {
        e.pause();
      } else if (c.before == Before::stopped) {
        e.stop();
      }
    }
    const std::vector<float> heard_before = render_now(0.2);
    const auto ids = [&] {
      return std::vector<std::optional<std::uintptr_t>>{
          e.binaural_layer() ? std::optional(e.binaural_layer()->id()) : std::nullopt,
          e.ambient_layer() ? std::optional(e.ambient_layer()->id()) : std::nullopt,
          e.music_layer() ? std::optional(e.music_layer()->id()) : std::nullopt};
    };
    const auto layers = ids();
    const auto station = e.loaded_station();
    const auto loaded_track = e.loaded_track();

    test_host->lose_device();
    const bool opened = c.before != Before::unopened;
    EXPECT_EQ(e.output_lost(), opened);
    EXPECT_EQ(told, opened ? 1 : 0);
    const std::vector<float> away = render_now(0.1);
    EXPECT_TRUE(std::all_of(away.begin(), away.end(), [](float v) { return v == 0.0F; }));
    e.set_volumes(100, 0, binaural, 100);  // works on the layers as they are
    EXPECT_EQ(ids(), layers);
    EXPECT_EQ(e.loaded_station(), station);
    EXPECT_EQ(e.loaded_track(), loaded_track);
    EXPECT_EQ(e.fade_gain(), 0.5F);

    test_host->device_back();
    EXPECT_FALSE(e.output_lost());
    EXPECT_EQ(told, opened ? 2 : 0);
    EXPECT_EQ(ids(), layers) << "a layer was rebuilt";
    EXPECT_EQ(test_host->streams_built(), opened ? 1 : 0) << "the output was opened again";
    const std::vector<float> heard_after = render_now(0.2);
    const bool sounding = c.before == Before::playing;
    if (!sounding) {
      EXPECT_TRUE(
          std::all_of(heard_after.begin(), heard_after.end(), [](float v) { return v == 0.0F; }));
    } else if (c.with_song) {
      // The next sample of the song, at the fade's half gain.
      const long last = ramp_position(heard_before[heard_before.size() - 2] * 2.0F);
      EXPECT_EQ(ramp_position(heard_after[0] * 2.0F), (last + 1) % static_cast<long>(RAMP));
    } else {
      EXPECT_NEAR(amplitude(heard_after, 0, 220.0), 0.2 * 0.5, 0.01);
    }
  }
}

// While the output is away: PLAY asks for it at once and succeeds (the layers wait for the
// return); a song chosen meanwhile and a stop are what the return brings.
TEST_F(Engine, WhileTheOutputIsAwayPlayAsksForItAndChangesWaitForTheReturn) {
  ASSERT_TRUE(engine.play(calm, std::nullopt, nullptr, 100, 0, 100, 100));
  host->lose_device();
  ASSERT_TRUE(engine.output_lost());
  engine.pause();
  EXPECT_TRUE(engine.play(calm, tone_track, tone, 100, 0, 100, 100));
  EXPECT_EQ(host->reconnect_requests(), 1);
  EXPECT_TRUE(engine.output_lost()) << "no device to come back to";
  EXPECT_TRUE(engine.music_layer()) << "the song was not built for the return";
  EXPECT_FALSE(engine.music_layer()->is_paused());
  ASSERT_TRUE(engine.set_station(focus, 100, 0, 100, true));
  host->device_back();
  const auto out = render(0.5);
  EXPECT_NEAR(amplitude(out, 1, 240.0), 0.2, 0.01) << "the station chosen while away";
  EXPECT_GT(amplitude(out, 0, 440.0), 0.05) << "the song chosen while away";

  host->lose_device();
  engine.stop();
  host->device_back();
  // The stop fades out over its 5 ms, then nothing.
  const auto after_stop = render(0.2);
  EXPECT_TRUE(std::all_of(after_stop.begin() + 2 * FADE, after_stop.end(),
                          [](float v) { return v == 0.0F; }));
  EXPECT_FALSE(engine.loaded_station());

  // Before the first open there is no output to lose: PLAY fails as with no device, and works
  // once there is one.
  auto fresh_host = std::make_shared<sound::TestHost>();
  AudioEngine fresh{fresh_host};
  fresh_host->lose_device();
  EXPECT_EQ(fresh.play(calm, std::nullopt, nullptr, 100, 100, 100, 100).error(),
            "No audio output device was found.");
  EXPECT_FALSE(fresh.output_lost());
  fresh_host->device_back();
  EXPECT_TRUE(fresh.play(calm, std::nullopt, nullptr, 100, 100, 100, 100));
}

TEST_F(Engine, SongChosenBeforeTheOutputOpensIsBuiltByPlay) {
  ASSERT_TRUE(engine.set_music_track(tone_track, tone, 100, 100, false));
  EXPECT_EQ(engine.loaded_track(), tone_track);
  EXPECT_EQ(host->device_requests(), 0);
  // The same song while nothing is open changes nothing.
  ASSERT_TRUE(engine.set_music_track(tone_track, tone, 100, 100, false));
  ASSERT_TRUE(engine.play(calm, tone_track, tone, 100, 100, 100, 100));
  ASSERT_TRUE(engine.music_layer());
  EXPECT_GT(amplitude(render(0.5), 0, 440.0), 0.3);

  // With the output open and start false, a new song is built paused.
  ASSERT_TRUE(engine.set_music_track(song(4, "Ramp"), ramp_song(), 100, 100, false));
  EXPECT_TRUE(engine.music_layer()->is_paused());
}

TEST_F(Engine, DestroyingTheEngineClosesTheDevice) {
  {
    AudioEngine other{host};
    ASSERT_TRUE(other.play(calm, tone_track, tone, 100, 100, 100, 100));
    EXPECT_TRUE(host->is_playing());
  }
  EXPECT_FALSE(host->is_playing());
  EXPECT_FALSE(host->mixer());
}

}  // namespace
}  // namespace velmora
