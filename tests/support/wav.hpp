#pragma once
// 16-bit PCM WAV files made in memory, for tests that need a song the decoder reads.

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace velmora::testing {

[[nodiscard]] inline std::vector<std::uint8_t> mono_wav(std::span<const std::int16_t> samples,
                                                        std::uint32_t rate) {
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> wav(44 + data_size);
  auto put = [&](std::size_t at, std::uint32_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      wav[at + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
    }
  };
  std::memcpy(wav.data(), "RIFF", 4);
  put(4, 36 + data_size, 4);
  std::memcpy(wav.data() + 8, "WAVEfmt ", 8);
  put(16, 16, 4);
  put(20, 1, 2);  // PCM
  put(22, 1, 2);  // mono
  put(24, rate, 4);
  put(28, rate * 2, 4);
  put(32, 2, 2);
  put(34, 16, 2);
  std::memcpy(wav.data() + 36, "data", 4);
  put(40, data_size, 4);
  for (std::size_t n = 0; n < samples.size(); ++n) {
    put(44 + 2 * n, static_cast<std::uint16_t>(samples[n]), 2);
  }
  return wav;
}

// Silence of any channel count and rate, as a header may claim them; byte rate and block align are
// what those claims make them (cut to their fields' widths, as a careless writer would).
[[nodiscard]] inline std::vector<std::uint8_t> silent_wav(std::uint16_t channels,
                                                          std::uint32_t rate, std::size_t frames) {
  const auto data_size = static_cast<std::uint32_t>(frames * channels * 2);
  std::vector<std::uint8_t> wav(44 + std::size_t{data_size});
  auto put = [&](std::size_t at, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      wav[at + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
    }
  };
  std::memcpy(wav.data(), "RIFF", 4);
  put(4, 36 + std::uint64_t{data_size}, 4);
  std::memcpy(wav.data() + 8, "WAVEfmt ", 8);
  put(16, 16, 4);
  put(20, 1, 2);  // PCM
  put(22, channels, 2);
  put(24, rate, 4);
  put(28, std::uint64_t{rate} * channels * 2, 4);
  put(32, std::uint64_t{channels} * 2, 2);
  put(34, 16, 2);
  std::memcpy(wav.data() + 36, "data", 4);
  put(40, data_size, 4);
  return wav;
}

}  // namespace velmora::testing
