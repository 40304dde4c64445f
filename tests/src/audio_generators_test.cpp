#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <random>
#include <span>
#include <vector>
#include <velmora/sound/mixer.hpp>

#include "audio.hpp"
#include "signal.hpp"
#include "stations.hpp"

namespace velmora {
namespace {

// The reference formulas, written out independently of the generators.
float ref_step(float hz) {
  return (hz * 6.2831855F) / 44100.0F;
}

TEST(BinauralBeat, FirstFramesAreBitExact) {
  for (const Station& station : STATIONS) {
    SCOPED_TRACE(station.name);
    BinauralBeat beat{station.beat_hz};
    const float left_step = ref_step(220.0F);
    const float right_step = ref_step(220.0F + station.beat_hz);
    EXPECT_EQ(beat.left_step(), left_step);
    EXPECT_EQ(beat.right_step(), right_step);
    EXPECT_EQ(beat.next_sample(), 0.0F);
    EXPECT_EQ(beat.next_sample(), 0.0F);
    EXPECT_EQ(beat.next_sample(), 0.2F * std::sin(left_step));
    EXPECT_EQ(beat.next_sample(), 0.2F * std::sin(right_step));
    const float left2 = std::fmod(left_step + left_step, 6.2831855F);
    const float right2 = std::fmod(right_step + right_step, 6.2831855F);
    EXPECT_EQ(beat.next_sample(), 0.2F * std::sin(left2));
    EXPECT_EQ(beat.next_sample(), 0.2F * std::sin(right2));
  }
  EXPECT_FLOAT_EQ(BinauralBeat{10.0F}.left_step(), 0.031344689F);
}

TEST(BinauralBeat, LeftChannelIsTheSameForEveryStation) {
  std::vector<BinauralBeat> beats;
  for (const Station& station : STATIONS) {
    beats.emplace_back(station.beat_hz);
  }
  for (int frame = 0; frame < 10000; ++frame) {
    const float left = beats.front().next_sample();
    beats.front().next_sample();
    for (std::size_t i = 1; i < beats.size(); ++i) {
      ASSERT_EQ(beats[i].next_sample(), left) << "frame " << frame;
      beats[i].next_sample();
    }
  }
}

TEST(BinauralBeat, ZeroBeatGivesIdenticalChannels) {
  BinauralBeat beat{0.0F};
  for (int frame = 0; frame < 100000; ++frame) {
    const float left = beat.next_sample();
    ASSERT_EQ(beat.next_sample(), left) << "frame " << frame;
  }
}

// The mixer pulls blocks of any size, possibly splitting a frame between calls; the samples must be
// exactly those of one-at-a-time calls.
TEST(Generators, BlockFillYieldsTheSameSamplesAsSingleCalls) {
  const std::size_t block_sizes[] = {1, 2, 3, 7, 64, 511, 1024};
  for (const std::size_t block : block_sizes) {
    SCOPED_TRACE(block);
    BinauralBeat beat_single{STATIONS[1].beat_hz};
    BinauralBeat beat_block{STATIONS[1].beat_hz};
    AmbientTone tone_single{174.0F};
    AmbientTone tone_block{174.0F};
    std::vector<float> out(block);
    for (int round = 0; round < 40; ++round) {
      ASSERT_EQ(beat_block.fill(out), block);
      for (const float sample : out) {
        ASSERT_EQ(sample, beat_single.next_sample());
      }
      ASSERT_EQ(tone_block.fill(out), block);
      for (const float sample : out) {
        ASSERT_EQ(sample, tone_single.next_sample());
      }
    }
  }
}

// fmod is exact, so a non-negative sum wraps into [0, TAU). The risky inputs are phases just below
// TAU, where the sum rounds to TAU or beyond; states hours of playback can reach are set directly.
TEST(Generators, PhasesStayInsideOneTurnFromAnyReachableState) {
  std::vector<float> starts = {0.0F, 1.0F, 3.14159F, std::nextafter(TAU, 0.0F)};
  float p = std::nextafter(TAU, 0.0F);
  for (int i = 0; i < 2000; ++i) {
    p = std::nextafter(p, 0.0F);
    starts.push_back(p);
  }
  std::mt19937 rng{7};
  std::uniform_real_distribution<float> any_phase{0.0F, TAU};
  for (int i = 0; i < 2000; ++i) {
    starts.push_back(any_phase(rng));
  }
  const auto in_turn = [](float phase) { return phase >= 0.0F && phase < TAU; };
  for (const Station& station : STATIONS) {
    for (const float start : starts) {
      auto beat = BinauralBeat::resumed_at(station.beat_hz, start, start);
      auto tone = AmbientTone::resumed_at(station.ambient_hz, start);
      for (int frame = 0; frame < 3; ++frame) {
        beat.next_sample();
        beat.next_sample();
        tone.next_sample();
        ASSERT_TRUE(in_turn(beat.left_phase())) << start;
        ASSERT_TRUE(in_turn(beat.right_phase())) << start;
        ASSERT_TRUE(in_turn(tone.phase())) << start;
      }
    }
  }
}

TEST(Generators, PhasesStayInsideOneTurnOverALongRun) {
  BinauralBeat beat{STATIONS[1].beat_hz};
  AmbientTone tone{174.0F};
  std::vector<float> block(4096);
  // Ten minutes of audio.
  for (int i = 0; i < 10 * 60 * 44100 * 2 / 4096; ++i) {
    beat.fill(block);
    tone.fill(std::span{block}.first(2048));
    ASSERT_GE(beat.left_phase(), 0.0F);
    ASSERT_LT(beat.left_phase(), TAU);
    ASSERT_GE(beat.right_phase(), 0.0F);
    ASSERT_LT(beat.right_phase(), TAU);
    ASSERT_GE(tone.phase(), 0.0F);
    ASSERT_LT(tone.phase(), TAU);
  }
}

TEST(AmbientTone, FirstSamplesAreBitExact) {
  AmbientTone tone{174.0F};
  const float step = ref_step(174.0F);
  EXPECT_EQ(tone.step(), step);
  EXPECT_EQ(tone.next_sample(), 0.0F);
  EXPECT_EQ(tone.next_sample(), (std::sin(step) + std::sin(step * 0.5F) * 0.5F) * 0.08F);
}

TEST(AmbientTone, MeanOverAPeriodIsTheArchNotZero) {
  // One period of 174 Hz is 253.4 samples: average many whole periods to cancel the fraction.
  AmbientTone tone{174.0F};
  const int periods = 174;  // exactly one second
  double sum = 0.0;
  for (int i = 0; i < 44100; ++i) {
    sum += static_cast<double>(tone.next_sample());
  }
  const double mean = sum / 44100.0;
  EXPECT_NEAR(mean, 0.08 / std::numbers::pi, 0.0005) << "over " << periods << " periods";
}

TEST(AmbientTone, StaysInsideItsRangeAndDipsOnlyWhileTheFundamentalIsNegative) {
  AmbientTone tone{174.0F};
  for (int i = 0; i < 44100; ++i) {
    const float phase = tone.phase();
    const float sample = tone.next_sample();
    ASSERT_LE(sample, 0.08F * 1.5F);
    ASSERT_GE(sample, -0.08F);
    if (sample < 0.0F) {
      ASSERT_LT(std::sin(phase), 0.0F) << "phase " << phase;
    }
  }
}

TEST(Generators, AreEndlessSources) {
  BinauralBeat beat{10.0F};
  AmbientTone tone{174.0F};
  EXPECT_EQ(beat.channels(), 2);
  EXPECT_EQ(tone.channels(), 1);
  const sound::Source* sources[] = {&beat, &tone};
  for (const sound::Source* source : sources) {
    EXPECT_EQ(source->sample_rate(), 44100U);
  }

  std::array<float, 1000> block{};
  EXPECT_EQ(tone.fill(block), block.size());
  EXPECT_EQ(beat.fill(block), block.size());
}

// What is left of `x` once the best sine near `hz` (and a constant) is taken out, in dB against
// that sine's power. The generators' single-precision phases run a few millionths off their
// nominal frequency, so the frequency is fitted too.
double fitted_sine_residue_db(std::span<const double> x, double rate, double hz) {
  const auto residue = [&](double f) { return testing::sine_residue_db(x, rate, f); };
  double low = hz * (1.0 - 2e-5);
  double high = hz * (1.0 + 2e-5);
  for (int i = 0; i < 50; ++i) {
    const double lower_third = low + (high - low) / 3.0;
    const double upper_third = high - (high - low) / 3.0;
    if (residue(lower_third) < residue(upper_third)) {
      high = upper_third;
    } else {
      low = lower_third;
    }
  }
  return residue((low + high) / 2.0);
}

// One channel of interleaved samples, past the first `skip` frames.
std::vector<double> channel_of(std::span<const float> interleaved, std::size_t channels,
                               std::size_t index, std::size_t skip = 0) {
  return testing::channel(interleaved.subspan(skip * channels), channels, index);
}

// The tones as the device hears them: converted from 44.1 kHz to 48 kHz by a mixer whose own
// recipe is the default, so each tone's declared one is what plays.
std::vector<float> converted(std::unique_ptr<sound::Source> tone, std::size_t frames) {
  const std::uint16_t channels = tone->channels();
  auto mixer = sound::Mixer::create({48000, channels});
  auto queue = mixer->create_queue();
  EXPECT_TRUE(queue && queue->append(std::move(tone)));
  std::vector<float> out(frames * channels);
  mixer->render(out);
  return out;
}

// The binaural sines leave the conversion as clean as they entered it: what is not the sine
// stays near -113 dB, the generator's own rounding, where the default recipe's 16-bit filters
// alone would leave -115 dB and the cubic one at 2 kHz -87 dB.
TEST(ToneConversion, BinauralSinesComeOutAsCleanAsTheyWentIn) {
  for (const Station& station : STATIONS) {
    SCOPED_TRACE(station.name);
    const BinauralBeat probe{station.beat_hz};
    const double carriers[] = {
        static_cast<double>(probe.left_step()) * 44100.0 / (2.0 * std::numbers::pi),
        static_cast<double>(probe.right_step()) * 44100.0 / (2.0 * std::numbers::pi)};
    std::vector<float> raw(2 * 24000);
    BinauralBeat{station.beat_hz}.fill(raw);
    const auto out = converted(std::make_unique<BinauralBeat>(station.beat_hz), 4800 + 24000);
    for (std::size_t c = 0; c < 2; ++c) {
      SCOPED_TRACE(c);
      const double before = fitted_sine_residue_db(channel_of(raw, 2, c), 44100.0, carriers[c]);
      const double after =
          fitted_sine_residue_db(channel_of(out, 2, c, 4800), 48000.0, carriers[c]);
      EXPECT_LT(after, -100.0);
      EXPECT_LT(after, before + 3.0);
    }
  }
}

// Everything outside the harmonics of `f0` (and DC), in dB against the fundamental: through a
// Kaiser window whose side lobes sit far below what is measured.
double outside_harmonics_db(const std::vector<float>& x, double rate, double f0) {
  std::size_t n = 1;
  while (2 * n <= x.size()) {
    n *= 2;
  }
  const auto bessel_i0 = [](double v) {
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 100; ++k) {
      term *= (v / 2.0 / k) * (v / 2.0 / k);
      sum += term;
    }
    return sum;
  };
  constexpr double BETA = 38.0;
  std::vector<std::complex<double>> a(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double r = 2.0 * static_cast<double>(i) / static_cast<double>(n - 1) - 1.0;
    a[i] = static_cast<double>(x[i]) * bessel_i0(BETA * std::sqrt(std::max(0.0, 1.0 - r * r))) /
           bessel_i0(BETA);
  }
  testing::fft(a, false);
  const double bin = rate / static_cast<double>(n);
  const double guard = 40.0 * bin;  // the window's main lobe, and then some
  double fundamental = 0.0;
  double outside = 0.0;
  for (std::size_t k = 1; k < n / 2; ++k) {
    const double f = static_cast<double>(k) * bin;
    const double power = std::norm(a[k]);
    if (std::abs(f - f0) < guard) {
      fundamental += power;
    } else if (std::abs(f - std::round(f / f0) * f0) >= guard) {
      outside += power;
    }
  }
  return 10.0 * std::log10(outside / fundamental);
}

// The ambience's arch folds its faint upper harmonics back already at 44.1 kHz, about 84 dB
// below the fundamental; the conversion adds nothing to that (it takes a little off the top).
TEST(ToneConversion, AmbienceGainsNothingOutsideItsHarmonics) {
  const AmbientTone probe{174.0F};
  const double f0 = static_cast<double>(probe.step()) * 44100.0 / (2.0 * std::numbers::pi);
  std::vector<float> raw(1U << 17U);
  AmbientTone{174.0F}.fill(raw);
  const double before = outside_harmonics_db(raw, 44100.0, f0);
  const auto out = converted(std::make_unique<AmbientTone>(174.0F), 4800 + (1U << 17U));
  const double after =
      outside_harmonics_db(std::vector<float>(out.begin() + 4800, out.end()), 48000.0, f0);
  EXPECT_LT(before, -80.0);
  EXPECT_LT(after, before + 1.0);
}

}  // namespace
}  // namespace velmora
