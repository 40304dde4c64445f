#pragma once
// What a playback queue pulls: an audio source of interleaved 32-bit float samples.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velmora::sound {

// How libsoxr trades CPU for precision when a source's rate differs from the device's. The
// mixer's default is `medium` (16-bit precision, which is all an S16 device can show). `quick` is
// cubic interpolation: for content below about 1 kHz it is cleaner than `medium` (a 220 Hz sine
// keeps its residue near -150 dB against -115 dB) at a fraction of the cost, but images of
// content above a few kHz come through (-87 dB at 2 kHz, -38 dB at 8 kHz).
enum class ResampleQuality { quick, low, medium, high, very_high };

// Threads: constructed anywhere, then moved into a playback queue; from then on only the audio
// thread calls it, one call at a time.
class Source {
 public:
  Source() = default;
  Source(const Source&) = default;
  Source& operator=(const Source&) = default;
  Source(Source&&) = default;
  Source& operator=(Source&&) = default;
  virtual ~Source() = default;

  [[nodiscard]] virtual std::uint16_t channels() const noexcept = 0;
  [[nodiscard]] virtual std::uint32_t sample_rate() const noexcept = 0;
  // The conversion this source's content needs, when it knows better than the mixer (a pure low
  // tone converts cleanly with the cheapest recipe); none takes the mixer's. Read once, on the
  // thread that appends the source.
  [[nodiscard]] virtual std::optional<ResampleQuality> resample_quality() const noexcept {
    return std::nullopt;
  }

  // Writes up to out.size() interleaved samples and returns how many it wrote; fewer only at the
  // end of the stream. Called on the audio thread: implementations must not allocate, lock, block
  // or do I/O.
  virtual std::size_t fill(std::span<float> out) noexcept = 0;
};

}  // namespace velmora::sound
