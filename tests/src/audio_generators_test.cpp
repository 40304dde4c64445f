#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio.hpp"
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

}  // namespace
}  // namespace velmora
