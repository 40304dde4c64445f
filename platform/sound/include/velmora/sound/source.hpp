#pragma once
// What a playback queue pulls: an audio source of interleaved 32-bit float samples.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::sound {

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

  // Writes up to out.size() interleaved samples and returns how many it wrote; fewer only at the
  // end of the stream. Called on the audio thread: implementations must not allocate, lock, block
  // or do I/O.
  virtual std::size_t fill(std::span<float> out) noexcept = 0;
};

}  // namespace velmora::sound
