#pragma once
// The application icon, compiled into the executable as PNG bytes.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <velmora/shell/icon.hpp>

namespace velmora {

// Defined by the build from assets/icon.png (the executable's own copy).
extern const std::span<const std::uint8_t> APP_ICON_PNG;

// Decodes a PNG into the window icon as 8-bit RGBA. On failure the message is
// "Could not load the Velmora app icon: " followed by the decoder's or the icon's description.
std::expected<shell::Icon, std::string> load_app_icon(std::span<const std::uint8_t> png);

}  // namespace velmora
