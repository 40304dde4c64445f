/*
 * Turns PNG bytes into a window icon through one chain of decoder steps. A single error code runs
 * through the chain: each step is skipped once an earlier one has failed, so the first failure is
 * the one reported. The decoder context is freed on every return path by its handle.
 */
#include "icon.hpp"

#include <spng.h>

#include <velmora/handle/c_handle.hpp>

namespace velmora {

namespace {

std::unexpected<std::string> failure(std::string_view why) {
  return std::unexpected{"Could not load the Velmora app icon: " + std::string{why}};
}

}  // namespace

std::expected<shell::Icon, std::string> load_app_icon(std::span<const std::uint8_t> png) {
  handle::CHandle<spng_ctx, spng_ctx_free> ctx{spng_ctx_new(0)};
  if (!ctx) {
    return failure("out of memory");
  }
  // Whatever the file's colour type and depth, ask for 8-bit RGBA.
  int error = spng_set_png_buffer(ctx.get(), png.data(), png.size());
  spng_ihdr header{};
  if (error == 0) {
    error = spng_get_ihdr(ctx.get(), &header);
  }
  std::size_t size = 0;
  if (error == 0) {
    error = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size);
  }
  std::vector<std::uint8_t> pixels;
  if (error == 0) {
    // The buffer must have its full size before decoding, at four bytes a pixel: a 2 by 2 image
    // needs 16.
    pixels.resize(size);
    // SPNG_DECODE_TRNS carries transparency from a tRNS chunk into the alpha channel.
    error = spng_decode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_RGBA8,
                              SPNG_DECODE_TRNS);
  }
  if (error != 0) {
    return failure(spng_strerror(error));
  }
  auto icon = shell::Icon::from_rgba(header.width, header.height, std::move(pixels));
  if (!icon) {
    return failure(icon.error());
  }
  return std::move(*icon);
}

}  // namespace velmora
