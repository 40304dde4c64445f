#pragma once
// Measuring rendered or captured sound: tone power at one frequency, peak frequency, RMS level.

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace velmora::testing {

// One channel out of interleaved samples.
inline std::vector<double> channel(std::span<const float> interleaved, std::size_t channels,
                                   std::size_t index) {
  std::vector<double> out;
  out.reserve(interleaved.size() / channels);
  for (std::size_t i = index; i < interleaved.size(); i += channels) {
    out.push_back(static_cast<double>(interleaved[i]));
  }
  return out;
}

// Goertzel: the power of the signal at `hz`, normalised so a full-scale sine gives about 0.25.
inline double tone_power(std::span<const double> x, double rate, double hz) {
  const double w = 2.0 * M_PI * hz / rate;
  const double c = 2.0 * std::cos(w);
  double s1 = 0.0;
  double s2 = 0.0;
  for (const double v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  const auto n = static_cast<double>(x.size());
  return power / (n * n);
}

// The frequency with the most power in [low, high], searched in `step` Hz steps.
inline double peak_hz(std::span<const double> x, double rate, double low, double high,
                      double step = 0.1) {
  double best = low;
  double best_power = -1.0;
  for (double f = low; f <= high; f += step) {
    const double p = tone_power(x, rate, f);
    if (p > best_power) {
      best_power = p;
      best = f;
    }
  }
  return best;
}

// Amplitude of the sine at `hz` (twice the square root of the Goertzel power).
inline double tone_amplitude(std::span<const double> x, double rate, double hz) {
  return 2.0 * std::sqrt(tone_power(x, rate, hz));
}

inline double rms(std::span<const double> x) {
  double sum = 0.0;
  for (const double v : x) {
    sum += v * v;
  }
  return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

inline double db(double ratio) {
  return 20.0 * std::log10(ratio);
}

}  // namespace velmora::testing
