#pragma once
// A linear rise from silence over the first `total` frames of a stream, applied to interleaved
// samples as they go out. Both output hosts use it when a lost device comes back, so the return
// starts without a click. Audio-thread safe: no allocation, no locks.

#include <cstddef>
#include <cstdint>
#include <span>
#include <velmora/sound/mixer.hpp>

namespace velmora::sound {

// `done` frames of the rise have gone out before `bytes`; returns how many have after them.
inline std::uint64_t fade_in(std::span<std::byte> bytes, SampleType type, std::size_t channels,
                             std::uint64_t done, std::uint64_t total) noexcept {
  if (done >= total || channels == 0) {
    return done;
  }
  const auto scale = [&]<class T>(T*) {
    auto* samples = reinterpret_cast<T*>(bytes.data());
    const std::size_t frames = bytes.size() / sizeof(T) / channels;
    for (std::size_t f = 0; f < frames && done < total; ++f, ++done) {
      const float gain = static_cast<float>(done) / static_cast<float>(total);
      for (std::size_t c = 0; c < channels; ++c) {
        T& v = samples[f * channels + c];
        v = static_cast<T>(static_cast<float>(v) * gain);
      }
    }
  };
  switch (type) {
    case SampleType::f32:
      scale(static_cast<float*>(nullptr));
      break;
    case SampleType::s16:
      scale(static_cast<std::int16_t*>(nullptr));
      break;
    case SampleType::s32:
      scale(static_cast<std::int32_t*>(nullptr));
      break;
  }
  return done;
}

}  // namespace velmora::sound
