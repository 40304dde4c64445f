// Real sound end to end: the engine plays the first preset through SDL on a private PulseAudio
// server's default output (a null sink); a recorder of the sink's monitor captures what came out.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "audio.hpp"
#include "private_pulse.hpp"
#include "signal.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::channel;
using testing::db;
using testing::tone_amplitude;

constexpr double RATE = 48000.0;

std::vector<double> window(const std::vector<double>& x, double from_s, double to_s) {
  const auto a = static_cast<std::size_t>(from_s * RATE);
  const auto b = std::min(x.size(), static_cast<std::size_t>(to_s * RATE));
  return a < b ? std::vector<double>(x.begin() + static_cast<long>(a),
                                     x.begin() + static_cast<long>(b))
               : std::vector<double>{};
}

TEST(RealSound, FirstPresetIs220HzLeftAnd230HzRightAtTheLevelsOfTheGainFormula) {
  testing::PrivatePulse pulse;
  ASSERT_EQ(pulse.error(), "");
  // An idle null sink takes about two seconds to start delivering: record well before playing.
  pulse.start_recording();
  std::this_thread::sleep_for(2s);

  {
    AudioEngine engine;
    const auto played = engine.play(STATIONS[0], std::nullopt, nullptr, 100, 100, 100, 100);
    ASSERT_TRUE(played) << played.error();
    std::this_thread::sleep_for(3s);
    engine.set_volumes(50, 100, 60, 100);  // binaural 0.5 x 0.6 = 0.3, ambient 0.5
    std::this_thread::sleep_for(3s);
  }
  std::this_thread::sleep_for(2500ms);  // what is still on its way through the server
  pulse.stop_recording();

  const auto samples = pulse.capture();
  const auto left = channel(samples, 2, 0);
  const auto right = channel(samples, 2, 1);
  ASSERT_GT(left.size(), static_cast<std::size_t>(8 * RATE)) << "the capture is too short";
  const auto onset =
      std::find_if(left.begin(), left.end(), [](double v) { return std::abs(v) > 0.02; });
  ASSERT_NE(onset, left.end()) << "nothing was heard";
  const double t0 = static_cast<double>(onset - left.begin()) / RATE;
  // The server may start the stream late, so the level change is found in the capture rather than
  // assumed three seconds in: the first 20 ms block clearly below the level of the first second.
  const auto block_rms = [&](double at) { return testing::rms(window(left, at, at + 0.02)); };
  std::vector<double> first_second;
  for (double t = t0 + 0.2; t < t0 + 1.0; t += 0.02) {
    first_second.push_back(block_rms(t));
  }
  std::sort(first_second.begin(), first_second.end());
  const double full_level = first_second[first_second.size() / 2];
  double change = 0.0;
  for (double t = t0 + 1.0; t + 0.1 < static_cast<double>(left.size()) / RATE; t += 0.02) {
    bool lower = true;
    for (int k = 0; k < 5 && lower; ++k) {
      lower = block_rms(t + 0.02 * k) < 0.7 * full_level;
    }
    if (lower) {
      change = t;
      break;
    }
  }
  ASSERT_GT(change, t0 + 1.5) << "no level change found in the capture";

  const auto left_a = window(left, change - 1.5, change - 0.2);
  const auto right_a = window(right, change - 1.5, change - 0.2);
  const auto left_b = window(left, change + 0.2, change + 2.2);
  const auto right_b = window(right, change + 0.2, change + 2.2);
  ASSERT_EQ(left_b.size(), static_cast<std::size_t>(2 * RATE)) << "the capture ends too early";

  EXPECT_NEAR(testing::peak_hz(left_a, RATE, 200.0, 250.0, 0.05), 220.0, 1.0);
  EXPECT_NEAR(testing::peak_hz(right_a, RATE, 200.0, 250.0, 0.05), 230.0, 1.0);
  EXPECT_NEAR(testing::peak_hz(left_b, RATE, 200.0, 250.0, 0.05), 220.0, 1.0);
  EXPECT_NEAR(testing::peak_hz(right_b, RATE, 200.0, 250.0, 0.05), 230.0, 1.0);

  // Full levels: the binaural sines at their own amplitude of 0.2.
  const double l_a = tone_amplitude(left_a, RATE, 220.0);
  const double r_a = tone_amplitude(right_a, RATE, 230.0);
  EXPECT_NEAR(db(l_a / 0.2), 0.0, 1.0) << l_a;
  EXPECT_NEAR(db(r_a / 0.2), 0.0, 1.0) << r_a;
  std::printf("capture: peaks %.2f Hz left, %.2f Hz right; 220 Hz at %.4f (%.2f dB of 0.2)\n",
              testing::peak_hz(left_a, RATE, 200.0, 250.0, 0.05),
              testing::peak_hz(right_a, RATE, 200.0, 250.0, 0.05), l_a, db(l_a / 0.2));
  std::printf(
      "after set_volumes: binaural %.2f dB (formula %.2f dB), ambient %.2f dB (formula %.2f)\n",
      db(tone_amplitude(left_b, RATE, 220.0) / l_a), db(0.3),
      db(tone_amplitude(left_b, RATE, 174.0) / tone_amplitude(left_a, RATE, 174.0)), db(0.5));
  // After the change: each layer moves by its gain.
  const double expected_binaural = db(0.3);
  EXPECT_NEAR(db(tone_amplitude(left_b, RATE, 220.0) / l_a), expected_binaural, 1.0);
  EXPECT_NEAR(db(tone_amplitude(right_b, RATE, 230.0) / r_a), expected_binaural, 1.0);
  EXPECT_NEAR(db(tone_amplitude(left_b, RATE, 174.0) / tone_amplitude(left_a, RATE, 174.0)),
              db(0.5), 1.0);
  EXPECT_NEAR(db(tone_amplitude(right_b, RATE, 174.0) / tone_amplitude(right_a, RATE, 174.0)),
              db(0.5), 1.0);
}

}  // namespace
}  // namespace velmora
