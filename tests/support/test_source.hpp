#pragma once
// The part of a test's audio source that every test writes the same way: a fixed format, no
// frame-length or duration limits, no seeking. A test source only says what its samples are.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <velmora/sound/source.hpp>

namespace velmora::testing {

class TestSource : public sound::Source {
 public:
  TestSource(std::uint16_t channels, std::uint32_t rate) : channels_{channels}, rate_{rate} {}

  [[nodiscard]] std::uint16_t channels() const noexcept final { return channels_; }
  [[nodiscard]] std::uint32_t sample_rate() const noexcept final { return rate_; }
  [[nodiscard]] std::optional<std::size_t> current_frame_len() const noexcept final {
    return std::nullopt;
  }
  [[nodiscard]] std::optional<std::chrono::duration<double>> total_duration() const noexcept final {
    return std::nullopt;
  }
  std::expected<void, sound::SeekError> try_seek(std::chrono::duration<double>) final {
    return std::unexpected(sound::SeekError::not_supported);
  }

 private:
  std::uint16_t channels_;
  std::uint32_t rate_;
};

}  // namespace velmora::testing
