/*
 * Writes RGB images out as PNG and reduces regions of them to single numbers: a count of colours,
 * a mean difference, a mean brightness. The measures share one path: the region is cut to the
 * image, then a callback gets the byte index of each remaining pixel. Nothing here checks that the
 * pixel buffer matches the stated width and height, so callers must keep them in step.
 */
#include "image.hpp"

#include <spng.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_set>
#include <velmora/handle/c_handle.hpp>

namespace velmora::testing {

namespace {

// Clamps both edges rather than the size: x -10 with width 30 on a 100 wide image becomes x 0,
// width 20. A region wholly outside collapses to zero size.
PixelRect clipped(const Image& image, PixelRect r) {
  const int x0 = std::clamp(r.x, 0, image.width);
  const int y0 = std::clamp(r.y, 0, image.height);
  const int x1 = std::clamp(r.x + r.width, 0, image.width);
  const int y1 = std::clamp(r.y + r.height, 0, image.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

template <typename F>
void for_each_pixel(const Image& image, PixelRect region, F&& f) {
  const PixelRect r = clipped(image, region);
  for (int y = r.y; y < r.y + r.height; ++y) {
    for (int x = r.x; x < r.x + r.width; ++x) {
      // Index of the pixel's first byte; in a 100 wide image, x 5, y 2 gives (200 + 5) * 3 = 615.
      f((static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
         static_cast<std::size_t>(x)) *
        3);
    }
  }
}

}  // namespace

bool save_png(const Image& image, const std::string& path) {
  if (image.empty()) {
    return false;
  }
  const handle::CHandle<std::FILE, std::fclose> file{std::fopen(path.c_str(), "wb")};
  if (!file) {
    return false;
  }
  // Declared after the file so that it is freed first, while the stream it writes to is still
  // open.
  const handle::CHandle<spng_ctx, spng_ctx_free> ctx{spng_ctx_new(SPNG_CTX_ENCODER)};
  if (!ctx || spng_set_png_file(ctx.get(), file.get()) != 0) {
    return false;
  }
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(image.width);
  ihdr.height = static_cast<std::uint32_t>(image.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  return spng_set_ihdr(ctx.get(), &ihdr) == 0 &&
         spng_encode_image(ctx.get(), image.rgb.data(), image.rgb.size(), SPNG_FMT_PNG,
                           SPNG_ENCODE_FINALIZE) == 0;
}

std::size_t distinct_colours(const Image& image) {
  return distinct_colours(image, {0, 0, image.width, image.height});
}

std::size_t distinct_colours(const Image& image, PixelRect region) {
  std::unordered_set<std::uint32_t> colours;
  for_each_pixel(image, region, [&](std::size_t i) {
    colours.insert(static_cast<std::uint32_t>(image.rgb[i]) << 16U |
                   static_cast<std::uint32_t>(image.rgb[i + 1]) << 8U | image.rgb[i + 2]);
  });
  return colours.size();
}

double mean_difference(const Image& a, const Image& b, PixelRect region) {
  // Images of different size count as wholly different, the largest value a mean can reach.
  if (a.width != b.width || a.height != b.height) {
    return 255.0;
  }
  double sum = 0.0;
  std::size_t count = 0;
  for_each_pixel(a, region, [&](std::size_t i) {
    for (std::size_t c = 0; c < 3; ++c) {
      sum += std::abs(static_cast<int>(a.rgb[i + c]) - static_cast<int>(b.rgb[i + c]));
    }
    count += 3;
  });
  // Averaged over channels, not pixels: one pixel off by 10, 20 and 30 gives 20. An empty region
  // gives 0, the same as a perfect match.
  return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

double mean_brightness(const Image& image, PixelRect region) {
  double sum = 0.0;
  std::size_t count = 0;
  for_each_pixel(image, region, [&](std::size_t i) {
    sum += image.rgb[i] + image.rgb[i + 1] + image.rgb[i + 2];
    count += 3;
  });
  return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

}  // namespace velmora::testing
