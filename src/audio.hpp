#pragma once
// The background's tone generators and the three-layer audio engine.

#include <cmath>
#include <cstdint>
#include <velmora/sound/source.hpp>

namespace velmora {

inline constexpr std::uint32_t SAMPLE_RATE = 44100;
inline constexpr float TAU = 6.2831855F;
inline constexpr float BEAT_AMPLITUDE = 0.2F;
inline constexpr float AMBIENT_AMPLITUDE = 0.08F;

// Stereo binaural beat: CARRIER_HZ on the left, CARRIER_HZ + beat on the right. Endless.
// All arithmetic is single precision in a fixed order so the samples are reproducible bit for bit.
class BinauralBeat final : public sound::Source {
 public:
  explicit BinauralBeat(float beat_hz) noexcept;
  // Starts from given phases, so tests can reach states that hours of playback would.
  static BinauralBeat resumed_at(float beat_hz, float left_phase, float right_phase) noexcept;

  // Interleaved: left, then right at the same phases; the phases advance once per frame.
  float next_sample() noexcept {
    if (left_next_) {
      left_next_ = false;
      return BEAT_AMPLITUDE * std::sin(left_phase_);
    }
    const float sample = BEAT_AMPLITUDE * std::sin(right_phase_);
    advance();
    left_next_ = true;
    return sample;
  }

  [[nodiscard]] float left_phase() const noexcept { return left_phase_; }
  [[nodiscard]] float right_phase() const noexcept { return right_phase_; }
  [[nodiscard]] float left_step() const noexcept { return left_step_; }
  [[nodiscard]] float right_step() const noexcept { return right_step_; }

  [[nodiscard]] std::uint16_t channels() const noexcept override { return 2; }
  [[nodiscard]] std::uint32_t sample_rate() const noexcept override { return sample_rate_; }
  [[nodiscard]] std::optional<std::size_t> current_frame_len() const noexcept override {
    return std::nullopt;
  }
  [[nodiscard]] std::optional<std::chrono::duration<double>> total_duration()
      const noexcept override {
    return std::nullopt;
  }
  std::expected<void, sound::SeekError> try_seek(std::chrono::duration<double> position) override;
  std::size_t fill(std::span<float> out) noexcept override;

 private:
  void advance() noexcept {
    left_phase_ = std::fmod(left_phase_ + left_step_, TAU);
    right_phase_ = std::fmod(right_phase_ + right_step_, TAU);
  }

  float left_phase_ = 0.0F;
  float right_phase_ = 0.0F;
  float left_step_;
  float right_step_;
  std::uint32_t sample_rate_ = SAMPLE_RATE;
  bool left_next_ = true;
};

// Mono ambience tone: a sine plus a rectified half-phase sine, so one period carries a small
// positive arch on top of the fundamental. Endless.
class AmbientTone final : public sound::Source {
 public:
  explicit AmbientTone(float ambient_hz) noexcept;
  static AmbientTone resumed_at(float ambient_hz, float phase) noexcept;

  float next_sample() noexcept {
    const float a = std::sin(phase_);
    const float b = std::sin(phase_ * 0.5F) * 0.5F;
    const float sample = (a + b) * AMBIENT_AMPLITUDE;
    phase_ = std::fmod(phase_ + step_, TAU);
    return sample;
  }

  [[nodiscard]] float phase() const noexcept { return phase_; }
  [[nodiscard]] float step() const noexcept { return step_; }

  [[nodiscard]] std::uint16_t channels() const noexcept override { return 1; }
  [[nodiscard]] std::uint32_t sample_rate() const noexcept override { return sample_rate_; }
  [[nodiscard]] std::optional<std::size_t> current_frame_len() const noexcept override {
    return std::nullopt;
  }
  [[nodiscard]] std::optional<std::chrono::duration<double>> total_duration()
      const noexcept override {
    return std::nullopt;
  }
  std::expected<void, sound::SeekError> try_seek(std::chrono::duration<double> position) override;
  std::size_t fill(std::span<float> out) noexcept override;

 private:
  float phase_ = 0.0F;
  float step_;
  std::uint32_t sample_rate_ = SAMPLE_RATE;
};

}  // namespace velmora
