#pragma once
// The window icon as the shell takes it: 8-bit RGBA pixels, rows packed, no padding.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace velmora::shell {

class Icon {
 public:
  // Checks that the buffer holds exactly width x height RGBA pixels; the error text says why not.
  static std::expected<Icon, std::string> from_rgba(std::uint32_t width, std::uint32_t height,
                                                    std::vector<std::uint8_t> pixels);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const std::vector<std::uint8_t>& pixels() const { return pixels_; }
  std::vector<std::uint8_t> release_pixels() && { return std::move(pixels_); }

 private:
  Icon(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels)
      : width_{width}, height_{height}, pixels_{std::move(pixels)} {}

  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint8_t> pixels_;
};

}  // namespace velmora::shell
