#pragma once
// Screenshots as plain RGB pixels, the few measures the end-to-end checks read off them, and
// writing them as PNG files to keep beside the test's other artifacts.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::testing {

struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // row by row, three bytes a pixel

  [[nodiscard]] bool empty() const { return width <= 0 || height <= 0; }
};

// Writes an 8-bit RGB PNG; false when it could not.
bool save_png(const Image& image, const std::string& path);

// How many different colours the image (or one region of it) holds.
std::size_t distinct_colours(const Image& image);
std::size_t distinct_colours(const Image& image, PixelRect region);

// Mean of the absolute channel differences of two images of one size within `region`, 0 to 255.
double mean_difference(const Image& a, const Image& b, PixelRect region);

// Mean brightness (average of the three channels), 0 to 255.
double mean_brightness(const Image& image, PixelRect region);

}  // namespace velmora::testing
