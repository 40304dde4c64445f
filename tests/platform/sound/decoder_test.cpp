#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>
#include <velmora/sound/decoder.hpp>

#include "signal.hpp"
#include "sound_fixtures.hpp"
#include "wav.hpp"

namespace velmora::sound {
namespace {

using testing::channel;
using testing::fixture;

// Pulls n samples, waiting for the worker where it has not caught up (a test has no deadline).
std::vector<float> pull(Source& source, std::size_t n) {
  std::vector<float> out(n);
  std::size_t done = 0;
  auto* decoder = dynamic_cast<Decoder*>(&source);
  while (done < n) {
    const std::size_t before = decoder != nullptr ? decoder->underrun_samples() : 0;
    const std::size_t want = std::min<std::size_t>(1024, n - done);
    const std::size_t got = source.fill(std::span<float>{out.data() + done, want});
    if (decoder != nullptr && decoder->underrun_samples() != before) {
      // The worker was behind: drop the silence and ask again.
      std::this_thread::sleep_for(std::chrono::milliseconds{2});
      std::size_t silent = decoder->underrun_samples() - before;
      done += got - silent;
      continue;
    }
    done += got;
    if (got < want) {
      out.resize(done);
      break;
    }
  }
  return out;
}

struct FormatCase {
  const char* file;
  std::uint32_t rate;
  std::uint16_t channels;
};

class DecodeFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DecodeFormat, PlaysTheToneOfTheFileOnceThenEnds) {
  const auto& c = GetParam();
  auto decoded = decode(fixture(c.file));
  ASSERT_TRUE(decoded) << decoded.error().text();
  Decoder& d = **decoded;
  EXPECT_EQ(d.sample_rate(), c.rate);
  EXPECT_EQ(d.channels(), c.channels);

  const auto samples = pull(d, 3 * c.rate * c.channels);
  // One second of audio, the encoder's delay and padding trimmed; then the end.
  EXPECT_EQ(samples.size(), c.rate * c.channels);
  const auto rate = static_cast<double>(c.rate);
  const auto left = channel(samples, c.channels, 0);
  EXPECT_NEAR(testing::peak_hz(left, rate, 400, 700, 1.0), 440.0, 1.0);
  EXPECT_NEAR(testing::tone_amplitude(left, rate, 440.0), 0.5, 0.05);  // sox's gain -6
  if (c.channels == 2) {
    const auto right = channel(samples, 2, 1);
    EXPECT_NEAR(testing::peak_hz(right, rate, 400, 700, 1.0), 660.0, 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, DecodeFormat,
                         ::testing::Values(FormatCase{"tone.wav", 44100, 2},
                                           FormatCase{"tone.mp3", 44100, 2},
                                           FormatCase{"tone.ogg", 44100, 2},
                                           FormatCase{"tone.flac", 44100, 2},
                                           FormatCase{"mono.wav", 22050, 1}),
                         [](const auto& param_info) {
                           std::string name = param_info.param.file;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

// Each loop-* file holds one second of 441 Hz left and 882 Hz right (whole periods of 100 and 50
// frames): played twice in a row without a gap, it is one unbroken sine, so each frame equals the
// one a period before it, across the loop point too. A hole of n frames at the joint breaks that
// by about 0.5 * 2 * sin(pi * n / 100): 0.09 for 3 frames (0.07 ms), 0.98 for 1 ms.
struct LoopCase {
  const char* file;
  double max_step;  // the codec's own noise between two periods of the sine
};

class LoopJoint : public ::testing::TestWithParam<LoopCase> {};

TEST_P(LoopJoint, SecondPassFollowsTheFirstWithoutAGap) {
  constexpr std::size_t RATE = 44100;
  constexpr std::size_t PERIOD = 100;
  const auto& c = GetParam();
  auto once = decode(fixture(c.file));
  ASSERT_TRUE(once) << once.error().text();
  // One pass is the song's second, give or take less than a millisecond.
  const std::size_t frames = pull(**once, 3 * RATE * 2).size() / 2;
  EXPECT_NEAR(static_cast<double>(frames), RATE, RATE / 1000.0);

  auto decoded = decode(fixture(c.file));
  ASSERT_TRUE(decoded) << decoded.error().text();

  Decoder* raw = decoded->get();
  auto endless = repeat_forever(std::move(*decoded));
  const auto two_passes = pull(*endless, 2 * frames * 2 + 4000);
  ASSERT_EQ(two_passes.size(), 2 * frames * 2 + 4000);
  EXPECT_GE(raw->passes_restarted(), 1U);
  for (std::size_t ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE(ch == 0 ? "left" : "right");
    const auto x = channel(two_passes, 2, ch);
    double worst = 0.0;
    std::size_t worst_at = 0;
    for (std::size_t i = frames - 4 * PERIOD; i < frames + 10 * PERIOD; ++i) {
      const double step = std::abs(x[i] - x[i - PERIOD]);
      if (step > worst) {
        worst = step;
        worst_at = i;
      }
    }
    EXPECT_LT(worst, c.max_step) << "at frame " << worst_at << ", the joint at " << frames;
    // And the joint is no quieter than the rest of the song.
    EXPECT_NEAR(testing::rms(std::span<const double>{x}.subspan(frames - PERIOD, 2 * PERIOD)),
                testing::rms(std::span<const double>{x}.subspan(frames / 2, 2 * PERIOD)), 0.02);
  }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, LoopJoint,
                         ::testing::Values(LoopCase{"loop.wav", 0.005},
                                           LoopCase{"loop.flac", 0.005}, LoopCase{"loop.ogg", 0.07},
                                           LoopCase{"loop.mp3", 0.05},
                                           LoopCase{"loop-untagged.mp3", 0.09}),
                         [](const auto& param_info) {
                           std::string name = param_info.param.file;
                           std::replace(name.begin(), name.end(), '.', '_');
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(Decode, FailuresGiveTheDecodersText) {
  struct Case {
    const char* what;
    SharedBytes bytes;
    DecodeError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases{
      {"garbage", testing::bytes_of("this is not a song, it is a sentence long enough to test"),
       DecodeError::Kind::unrecognized_format, "Unrecognized format"},
      {"empty", testing::bytes_of(""), DecodeError::Kind::unrecognized_format,
       "Unrecognized format"},
      {"no buffer", nullptr, DecodeError::Kind::unrecognized_format, "Unrecognized format"},
      // A WAV header whose data chunk holds nothing.
      {"truncated wav", fixture("truncated-tone.wav"), DecodeError::Kind::no_streams, "No streams"},
      // Less than one whole MPEG frame.
      {"truncated mp3", fixture("truncated-tone.mp3"), DecodeError::Kind::unrecognized_format,
       "Unrecognized format"},
      {"truncated ogg", fixture("truncated-tone.ogg"), DecodeError::Kind::decoder,
       "Supported file format but file is malformed."},
      {"truncated flac", fixture("truncated-tone.flac"), DecodeError::Kind::decoder,
       "Error : unknown error in flac decoder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    auto decoded = decode(c.bytes);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, c.kind);
    EXPECT_EQ(decoded.error().text(), c.text);
  }
}

SharedBytes prefix(const SharedBytes& whole, std::size_t size) {
  return std::make_shared<std::vector<std::uint8_t>>(whole->begin(),
                                                     whole->begin() + static_cast<long>(size));
}

SharedBytes silent_wav(std::size_t frames, std::uint32_t rate) {
  const std::vector<std::int16_t> silence(frames, 0);
  return std::make_shared<std::vector<std::uint8_t>>(testing::mono_wav(silence, rate));
}

// Files cut short (half an upload) or too short to be anything but a buzz when looped are refused
// at hand-over with a reason, rather than looping what little they hold.
TEST(Decode, RefusesFilesCutShortOrTooShortToLoop) {
  struct Case {
    const char* what;
    SharedBytes bytes;
    std::string text;
  };
  const auto wav = fixture("tone.wav");
  const auto flac = fixture("tone.flac");
  const std::vector<Case> cases{
      {"wav holding a tenth of its data", prefix(wav, 44 + 4 * 4410),
       "The file ends before the 1.0 s of audio it declares"},
      {"tagged mp3 cut after a third", prefix(fixture("tone.mp3"), 6000),
       "The file ends before the 1.0 s of audio it declares"},
      {"flac cut in half", prefix(flac, flac->size() / 2),
       "The file ends before the 1.0 s of audio it declares"},
      {"10.5 ms wav", silent_wav(463, 44100), "The song is too short to play: 10 ms of audio"},
      {"99 ms wav", silent_wav(4799, 48000), "The song is too short to play: 99 ms of audio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    auto decoded = decode(c.bytes);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, DecodeError::Kind::decoder);
    EXPECT_EQ(decoded.error().text(), c.text);
  }
  // A tenth of a second is enough.
  EXPECT_TRUE(decode(silent_wav(4800, 48000)));
}

// A header may claim any rate or channel count; playing what lies outside these bounds costs more
// than real time. Refused before anything is decoded, with the reason.
TEST(Decode, RefusesRatesAndChannelCountsOutsideTheBounds) {
  struct Case {
    const char* what;
    std::uint16_t channels;
    std::uint32_t rate;
    std::string text;  // empty: played
  };
  const std::vector<Case> cases{
      {"2 GHz", 1, 2'000'000'000,
       "The sample rate of 2000000000 Hz is not between 8000 and 384000 Hz"},
      {"one hertz over", 2, 384'001,
       "The sample rate of 384001 Hz is not between 8000 and 384000 Hz"},
      {"one hertz under", 1, 7'999, "The sample rate of 7999 Hz is not between 8000 and 384000 Hz"},
      {"1,024 channels", 1024, 44'100, "The song has 1024 channels; at most 8 are played"},
      {"nine channels", 9, 44'100, "The song has 9 channels; at most 8 are played"},
      {"the lowest rate", 1, 8'000, ""},
      {"the highest rate, eight channels", 8, 384'000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A second's worth, or as much as a small file holds: the bounds come before the length.
    const std::size_t frames = std::min<std::size_t>(c.rate, 48'000);
    const auto bytes = std::make_shared<const std::vector<std::uint8_t>>(
        testing::silent_wav(c.channels, c.rate, frames));
    auto decoded = decode(bytes);
    auto prepared = prepare(bytes);
    if (c.text.empty()) {
      ASSERT_TRUE(decoded) << decoded.error().text();
      EXPECT_EQ(decoded.value()->sample_rate(), c.rate);
      EXPECT_EQ(decoded.value()->channels(), c.channels);
      EXPECT_TRUE(prepared);
      continue;
    }
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, DecodeError::Kind::decoder);
    EXPECT_EQ(decoded.error().text(), c.text);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().text(), c.text);
  }
}

// What prepare() learns is used by decode() of the same buffer only, and only while it lives.
TEST(Decode, APreparedVerdictBelongsToItsBufferAlone) {
  const auto refused =
      std::make_shared<const std::vector<std::uint8_t>>(testing::silent_wav(1024, 44100, 4410));
  ASSERT_FALSE(prepare(refused));
  const auto same_bytes = std::make_shared<const std::vector<std::uint8_t>>(*refused);
  EXPECT_FALSE(decode(same_bytes));  // judged afresh, the same way
  const auto fine = fixture("tone.wav");
  ASSERT_TRUE(prepare(fine));
  EXPECT_TRUE(decode(fine));
  EXPECT_TRUE(decode(fine));  // used again, not used up
  const auto garbage =
      testing::bytes_of("this is not a song, it is a sentence long enough to test");
  EXPECT_FALSE(prepare(garbage));
  EXPECT_EQ(decode(garbage).error().kind, DecodeError::Kind::unrecognized_format);
}

TEST(Decode, CutOffUntaggedMp3PlaysWhatItHasAndPrintsNothing) {
  // Nothing in an untagged MP3 tells its length: what is there is the song. Cut mid-frame, mpg123
  // would warn about the missing frame on stderr if it were not quieted.
  ::testing::internal::CaptureStderr();
  {
    auto decoded = decode(prefix(fixture("loop-untagged.mp3"), 6000));
    ASSERT_TRUE(decoded) << decoded.error().text();
    const auto samples = pull(**decoded, 44100 * 2);
    EXPECT_GT(samples.size(), 20000U);
    EXPECT_LT(samples.size(), 44100U);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Decode, SongDamagedMidwayPlaysOnceThenFallsSilentEvenWhenRepeating) {
  // Its header and its last frame are whole, so it is handed over; the middle does not decode.
  const auto whole = fixture("tone.flac");
  auto damaged = std::make_shared<std::vector<std::uint8_t>>(*whole);
  std::fill(damaged->begin() + static_cast<long>(damaged->size() / 3),
            damaged->begin() + static_cast<long>(damaged->size() / 2), std::uint8_t{0});
  auto decoded = decode(damaged);
  ASSERT_TRUE(decoded) << decoded.error().text();
  Decoder* raw = decoded->get();
  auto endless = repeat_forever(std::move(*decoded));
  const auto samples = pull(*endless, 44100 * 2 * 3);
  EXPECT_LT(samples.size(), 44100U * 2);
  EXPECT_GT(samples.size(), 0U);
  EXPECT_EQ(raw->passes_restarted(), 0U);
}

TEST(Decode, SharesTheBytesAndLetsGoOfThem) {
  const auto bytes = fixture("tone.ogg");
  const std::uint8_t* data = bytes->data();
  {
    auto decoded = decode(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_GT(bytes.use_count(), 1);
    pull(**decoded, 4096);
    EXPECT_EQ(bytes->data(), data);
  }
  EXPECT_EQ(bytes.use_count(), 1);
}

TEST(Decode, RepeatStartsEachPassFromTheBeginning) {
  for (const char* file : {"tone.wav", "tone.mp3", "tone.ogg", "tone.flac"}) {
    SCOPED_TRACE(file);
    auto once = decode(fixture(file));
    ASSERT_TRUE(once);
    const auto first_pass = pull(**once, 44100 * 2 * 2);  // ends after one second

    auto decoded = decode(fixture(file));
    ASSERT_TRUE(decoded);
    Decoder* raw = decoded->get();
    auto endless = repeat_forever(std::move(*decoded));
    const auto three_passes = pull(*endless, first_pass.size() * 3);
    ASSERT_EQ(three_passes.size(), first_pass.size() * 3);
    EXPECT_GE(raw->passes_restarted(), 2U);
    for (std::size_t pass = 1; pass < 3; ++pass) {
      const std::vector<float> again(
          three_passes.begin() + static_cast<long>(pass * first_pass.size()),
          three_passes.begin() + static_cast<long>((pass + 1) * first_pass.size()));
      EXPECT_EQ(again, first_pass) << "pass " << pass;
    }
  }
}

TEST(Decode, ShortSongRepeatsEvenWhenWrappedAfterItWasDecodedToTheEnd) {
  // 0.1 s of audio: the worker reaches its end long before it is wrapped.
  auto decoded = decode(silent_wav(4410, 44100));
  ASSERT_TRUE(decoded);
  std::this_thread::sleep_for(std::chrono::milliseconds{50});
  auto endless = repeat_forever(std::move(*decoded));
  EXPECT_EQ(pull(*endless, 4410 * 5).size(), 4410U * 5);
}

}  // namespace
}  // namespace velmora::sound
