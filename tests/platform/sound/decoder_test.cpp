#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>
#include <velmora/sound/decoder.hpp>

#include "signal.hpp"
#include "sound_fixtures.hpp"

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
  ASSERT_TRUE(d.total_duration());
  EXPECT_NEAR(d.total_duration()->count(), 1.0, 0.01);

  const auto samples = pull(d, 3 * c.rate * c.channels);
  // One second of audio, give or take the encoder's padding; then the end.
  EXPECT_NEAR(static_cast<double>(samples.size()) / (c.rate * c.channels), 1.0, 0.01);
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
      {"truncated mp3", fixture("truncated-tone.mp3"), DecodeError::Kind::decoder,
       "File does not exist or is not a regular file (possibly a pipe?)."},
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

TEST(Decode, CutOffMp3PlaysWhatItHasAndPrintsNothing) {
  // Cut mid-stream: mpg123 would warn about the missing frame on stderr if it were not quieted.
  const auto whole = fixture("tone.mp3");
  auto cut = std::make_shared<std::vector<std::uint8_t>>(whole->begin(), whole->begin() + 2000);
  ::testing::internal::CaptureStderr();
  {
    auto decoded = decode(cut);
    ASSERT_TRUE(decoded);
    const auto samples = pull(**decoded, 44100 * 2);
    EXPECT_GT(samples.size(), 1000U);
    EXPECT_LT(samples.size(), 44100U);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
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
    EXPECT_FALSE(endless->total_duration());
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
  const auto whole = fixture("tone.wav");
  // 0.1 s of audio: the worker reaches its end long before it is wrapped.
  auto short_song =
      std::make_shared<std::vector<std::uint8_t>>(whole->begin(), whole->begin() + 44 + 4 * 4410);
  auto decoded = decode(short_song);
  ASSERT_TRUE(decoded);
  std::this_thread::sleep_for(std::chrono::milliseconds{50});
  auto endless = repeat_forever(std::move(*decoded));
  EXPECT_EQ(pull(*endless, 4410 * 2 * 5).size(), 4410U * 2 * 5);
}

TEST(Decode, SeekingIsNotSupported) {
  auto decoded = decode(fixture("tone.flac"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ((*decoded)->try_seek(std::chrono::seconds{0}).error(), SeekError::not_supported);
  EXPECT_FALSE((*decoded)->current_frame_len());
}

}  // namespace
}  // namespace velmora::sound
