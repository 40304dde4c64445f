/*
 * Gathers what the shell needs to start: the window settings, and a root node that places the icon
 * and stylesheet links ahead of the main view.
 */
#include "app.hpp"

#include <assets.hpp>

#include "deck_motion.hpp"
#include "views/home.hpp"

namespace velmora {

shell::DesktopConfig desktop_config(shell::Icon icon) {
  shell::DesktopConfig config;
  config.application_id = std::string{APPLICATION_ID};
  config.window.title = "Velmora";
  config.window.inner_size = {820, 820};
  config.window.resizable = false;
  // The icon arrives by value, so it is moved on.
  config.window.icon = std::move(icon);
  config.assets = ASSET_MANIFEST;
  config.motion = shell::NativeMotion{.beat = DECK_MOTION_BEAT, .paint = paint_deck_motion};
  return config;
}

ui::Node App(ui::Scope&) {
  return ui::fragment(ui::head_link("icon", FAVICON.str()),
                      ui::head_link("stylesheet", MAIN_CSS.str()), ui::component<Home>());
}

}  // namespace velmora
