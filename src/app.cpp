#include "app.hpp"

#include <assets.hpp>

namespace velmora {

shell::DesktopConfig desktop_config(shell::Icon icon) {
  shell::DesktopConfig config;
  config.window.title = "Velmora";
  config.window.inner_size = {820, 820};
  config.window.resizable = false;
  config.window.icon = std::move(icon);
  config.assets = ASSET_MANIFEST;
  return config;
}

}  // namespace velmora
