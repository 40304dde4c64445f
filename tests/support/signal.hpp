#pragma once
// Measuring rendered or captured sound: tone power at one frequency, peak frequency, RMS level;
// and finding a known recording inside a capture (high-pass, alignment, gain).

#include <array>
#include <cmath>
#include <complex>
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

// Amplitude of the sine at `hz` measured through a Hann window: neighbouring tones a few bins away
// leak into it about 30 dB less than through the plain window above.
inline double windowed_tone_amplitude(std::span<const double> x, double rate, double hz) {
  std::vector<double> w(x.begin(), x.end());
  const auto n = static_cast<double>(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    w[i] *= 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / n);
  }
  return 2.0 * tone_amplitude(w, rate, hz);  // the window's mean is one half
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

// A fourth-order high-pass (two second-order Butterworth sections) at `hz`: keeps what lies well
// above a few low tones, so a recording can be compared with a capture that mixes it with them.
inline std::vector<double> high_pass(std::span<const double> x, double rate, double hz) {
  const double w = 2.0 * M_PI * hz / rate;
  const double alpha = std::sin(w) / (2.0 * M_SQRT1_2);
  const double cw = std::cos(w);
  const double a0 = 1.0 + alpha;
  const double b0 = (1.0 + cw) / 2.0 / a0;
  const double b1 = -(1.0 + cw) / a0;
  const double b2 = b0;
  const double a1 = -2.0 * cw / a0;
  const double a2 = (1.0 - alpha) / a0;
  std::vector<double> y(x.begin(), x.end());
  for (int section = 0; section < 2; ++section) {
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    for (double& v : y) {
      const double out = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = out;
      v = out;
    }
  }
  return y;
}

// What is left of `x` once the sine at `hz` (and a constant) is fitted out by least squares, in dB
// against the fitted sine's power: how clean a tone is, distortion and noise together.
inline double sine_residue_db(std::span<const double> x, double rate, double hz) {
  std::array<std::array<double, 4>, 3> m{};  // normal equations, right-hand side last
  const auto basis = [&](std::size_t i) {
    const double w = 2.0 * M_PI * hz * static_cast<double>(i) / rate;
    return std::array<double, 3>{1.0, std::sin(w), std::cos(w)};
  };
  for (std::size_t i = 0; i < x.size(); ++i) {
    const auto v = basis(i);
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t c = 0; c < 3; ++c) {
        m[r][c] += v[r] * v[c];
      }
      m[r][3] += v[r] * x[i];
    }
  }
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::size_t r = k + 1; r < 3; ++r) {
      const double factor = m[r][k] / m[k][k];
      for (std::size_t c = k; c < 4; ++c) {
        m[r][c] -= factor * m[k][c];
      }
    }
  }
  std::array<double, 3> a{};
  for (std::size_t r = 3; r-- > 0;) {
    double sum = m[r][3];
    for (std::size_t c = r + 1; c < 3; ++c) {
      sum -= m[r][c] * a[c];
    }
    a[r] = sum / m[r][r];
  }
  double error = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const auto v = basis(i);
    const double d = x[i] - (a[0] * v[0] + a[1] * v[1] + a[2] * v[2]);
    error += d * d;
  }
  return 10.0 *
         std::log10(error / static_cast<double>(x.size()) / ((a[1] * a[1] + a[2] * a[2]) / 2.0));
}

// In-place radix-2 FFT (size a power of two); `inverse` leaves the result unscaled.
inline void fft(std::vector<std::complex<double>>& a, bool inverse) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1U;
    for (; (j & bit) != 0; bit >>= 1U) {
      j ^= bit;
    }
    j ^= bit;
    if (i < j) {
      std::swap(a[i], a[j]);
    }
  }
  for (std::size_t len = 2; len <= n; len <<= 1U) {
    const double angle = 2.0 * M_PI / static_cast<double>(len) * (inverse ? 1.0 : -1.0);
    const std::complex<double> step{std::cos(angle), std::sin(angle)};
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w{1.0, 0.0};
      for (std::size_t k = 0; k < len / 2; ++k) {
        const auto u = a[i + k];
        const auto v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

struct Alignment {
  std::size_t offset = 0;    // where `part` starts inside `whole`
  double correlation = 0.0;  // normalised, 1 for a perfect (scaled) copy
};

// Where in `whole` the excerpt `part` fits best, by normalised cross-correlation over every offset.
inline Alignment align(std::span<const double> part, std::span<const double> whole) {
  Alignment best;
  if (part.empty() || whole.size() < part.size()) {
    return best;
  }
  std::size_t n = 1;
  while (n < whole.size() + part.size()) {
    n <<= 1U;
  }
  std::vector<std::complex<double>> a(n);
  std::vector<std::complex<double>> b(n);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    a[i] = whole[i];
  }
  for (std::size_t i = 0; i < part.size(); ++i) {
    b[i] = part[i];
  }
  fft(a, false);
  fft(b, false);
  for (std::size_t i = 0; i < n; ++i) {
    a[i] *= std::conj(b[i]);
  }
  fft(a, true);
  double part_energy = 0.0;
  for (const double v : part) {
    part_energy += v * v;
  }
  // Energy of each stretch of `whole` the length of `part`, from running sums.
  std::vector<double> running(whole.size() + 1, 0.0);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    running[i + 1] = running[i] + whole[i] * whole[i];
  }
  for (std::size_t k = 0; k + part.size() <= whole.size(); ++k) {
    const double energy = running[k + part.size()] - running[k];
    if (energy <= 0.0 || part_energy <= 0.0) {
      continue;
    }
    const double c = a[k].real() / static_cast<double>(n) / std::sqrt(energy * part_energy);
    if (c > best.correlation) {
      best = {k, c};
    }
  }
  return best;
}

// The factor g that makes g * reference closest to x (least squares).
inline double gain_against(std::span<const double> x, std::span<const double> reference) {
  double xr = 0.0;
  double rr = 0.0;
  for (std::size_t i = 0; i < x.size() && i < reference.size(); ++i) {
    xr += x[i] * reference[i];
    rr += reference[i] * reference[i];
  }
  return rr > 0.0 ? xr / rr : 0.0;
}

}  // namespace velmora::testing
