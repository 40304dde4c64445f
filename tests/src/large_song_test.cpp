// Songs of the largest size a download may have, handed to the engine on the UI thread. The
// catalog client prepares every song it downloads off the UI thread; after that no engine call
// with the song may hold the UI thread for more than 50 ms, whatever its size or format.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <velmora/sound/testing/test_output.hpp>

#include "audio.hpp"
#include "sound_fixtures.hpp"
#include "wav.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An untagged MP3 of SONG_BODY_LIMIT bytes: the fixture loop's frames over and over, which mpg123
// must scan one by one to learn the length.
sound::SharedBytes largest_mp3() {
  const auto loop = testing::fixture("loop-untagged.mp3");
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  bytes->reserve(SONG_BODY_LIMIT);
  while (bytes->size() + loop->size() <= SONG_BODY_LIMIT) {
    bytes->insert(bytes->end(), loop->begin(), loop->end());
  }
  return bytes;
}

// A WAV of SONG_BODY_LIMIT bytes at the highest rate and channel count played.
sound::SharedBytes largest_wav() {
  const std::size_t frames = (SONG_BODY_LIMIT - 44) / (2 * sound::MAX_CHANNELS);
  return std::make_shared<const std::vector<std::uint8_t>>(
      testing::silent_wav(sound::MAX_CHANNELS, sound::MAX_SAMPLE_RATE, frames));
}

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

Clock::duration timed(const std::function<void()>& call) {
  const auto started = Clock::now();
  call();
  return Clock::now() - started;
}

TEST(LargeSong, NoEngineCallHoldsTheUiThreadOnceTheSongIsPrepared) {
  struct Case {
    const char* what;
    std::function<sound::SharedBytes()> make;
  };
  const Case cases[] = {{"256 MiB untagged MP3", largest_mp3},
                        {"256 MiB WAV, 384 kHz, 8 channels", largest_wav}};
  const Track track{1, "Long Tape", "Artist", "lofi", 600, "/songs/1.mp3"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const sound::SharedBytes song = c.make();
    ASSERT_GE(song->size(), SONG_BODY_LIMIT - (1 << 20));
    // What the catalog client does on its own thread as the download ends.
    std::expected<void, sound::DecodeError> prepared;
    const auto preparing = timed([&] { prepared = sound::prepare(song); });
    ASSERT_TRUE(prepared) << prepared.error().text();

    auto host = std::make_shared<sound::TestHost>();
    AudioEngine engine{host};
    const Station calm = STATIONS[0];
    std::vector<std::pair<const char*, Clock::duration>> calls;
    calls.emplace_back("play with the song",
                       timed([&] { EXPECT_TRUE(engine.play(calm, track, song, 72, 68, 70, 42)); }));
    std::vector<float> mix(4800);
    host->render(mix);
    calls.emplace_back("pause", timed([&] { engine.pause(); }));
    calls.emplace_back("the song again while paused", timed([&] {
                         EXPECT_TRUE(engine.set_music_track(track, song, 72, 42, false));
                       }));
    calls.emplace_back("play again",
                       timed([&] { EXPECT_TRUE(engine.play(calm, track, song, 72, 68, 70, 42)); }));
    calls.emplace_back("the song taken away", timed([&] {
                         EXPECT_TRUE(engine.set_music_track(std::nullopt, nullptr, 72, 42, true));
                       }));
    calls.emplace_back("the song handed over playing", timed([&] {
                         EXPECT_TRUE(engine.set_music_track(track, song, 72, 42, true));
                       }));
    calls.emplace_back("stop", timed([&] { engine.stop(); }));

    std::printf("%s: prepared in %.0f ms off the UI thread;", c.what, milliseconds(preparing));
    for (const auto& [call, took] : calls) {
      std::printf(" %s %.1f ms;", call, milliseconds(took));
      EXPECT_LT(took, 50ms) << call;
    }
    std::printf("\n");
  }
}

}  // namespace
}  // namespace velmora
