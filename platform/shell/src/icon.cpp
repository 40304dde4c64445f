/*
 * Turns raw RGBA bytes into an icon, or returns a message when the size is zero, too large for an
 * int, or at odds with the buffer's length.
 */
#include <fmt/format.h>

#include <limits>
#include <velmora/shell/icon.hpp>

namespace velmora::shell {

std::expected<Icon, std::string> Icon::from_rgba(std::uint32_t width, std::uint32_t height,
                                                 std::vector<std::uint8_t> pixels) {
  // GDK takes the row stride as an int: keep every size representable there.
  constexpr std::uint64_t LIMIT = std::numeric_limits<int>::max();
  if (width == 0 || height == 0) {
    return std::unexpected{fmt::format("icon has no pixels ({}x{})", width, height)};
  }
  const std::uint64_t expected = std::uint64_t{width} * height * 4;
  // A row within an int times a 32-bit height stays below 2^63, so `expected` cannot have wrapped
  // for a size that passes both tests.
  if (std::uint64_t{width} * 4 > LIMIT || expected > LIMIT) {
    return std::unexpected{fmt::format("icon is too large ({}x{})", width, height)};
  }
  if (pixels.size() != expected) {
    return std::unexpected{fmt::format("icon buffer holds {} bytes, {}x{} RGBA needs {}",
                                       pixels.size(), width, height, expected)};
  }
  return Icon{width, height, std::move(pixels)};
}

}  // namespace velmora::shell
