#pragma once
// The part of a test's audio source that every test writes the same way: a fixed format. A test
// source only says what its samples are.

#include <cstdint>
#include <velmora/sound/source.hpp>

namespace velmora::testing {

class TestSource : public sound::Source {
 public:
  TestSource(std::uint16_t channels, std::uint32_t rate) : channels_{channels}, rate_{rate} {}

  [[nodiscard]] std::uint16_t channels() const noexcept final { return channels_; }
  [[nodiscard]] std::uint32_t sample_rate() const noexcept final { return rate_; }

 private:
  std::uint16_t channels_;
  std::uint32_t rate_;
};

}  // namespace velmora::testing
