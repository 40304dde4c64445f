#include "audio.hpp"

#include "stations.hpp"

namespace velmora {
namespace {

// Frequency first, then times TAU, then over the rate: the order fixes the rounding.
float phase_step(float hz) noexcept {
  return (hz * TAU) / static_cast<float>(SAMPLE_RATE);
}

}  // namespace

BinauralBeat::BinauralBeat(float beat_hz) noexcept
    : left_step_{phase_step(CARRIER_HZ)}, right_step_{phase_step(CARRIER_HZ + beat_hz)} {}

BinauralBeat BinauralBeat::resumed_at(float beat_hz, float left_phase, float right_phase) noexcept {
  BinauralBeat beat{beat_hz};
  beat.left_phase_ = left_phase;
  beat.right_phase_ = right_phase;
  return beat;
}

std::size_t BinauralBeat::fill(std::span<float> out) noexcept {
  const std::size_t n = out.size();
  std::size_t i = 0;
  // Finish a frame a previous call left half done, then go a whole frame at a time.
  if (!left_next_ && i < n) {
    out[i++] = next_sample();
  }
  for (; i + 1 < n; i += 2) {
    out[i] = BEAT_AMPLITUDE * std::sin(left_phase_);
    out[i + 1] = BEAT_AMPLITUDE * std::sin(right_phase_);
    advance();
  }
  if (i < n) {
    out[i] = next_sample();
  }
  return n;
}

AmbientTone::AmbientTone(float ambient_hz) noexcept : step_{phase_step(ambient_hz)} {}

AmbientTone AmbientTone::resumed_at(float ambient_hz, float phase) noexcept {
  AmbientTone tone{ambient_hz};
  tone.phase_ = phase;
  return tone;
}

std::size_t AmbientTone::fill(std::span<float> out) noexcept {
  for (float& sample : out) {
    sample = next_sample();
  }
  return out.size();
}

}  // namespace velmora
