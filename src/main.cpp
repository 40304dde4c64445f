// Velmora's entry point: decode the embedded icon before anything else, then hand the window and
// the root component to the UI framework until the window closes.
#include <cstdio>
#include <cstdlib>
#include <velmora/shell/launch.hpp>

#include "app.hpp"
#include "icon.hpp"

int main() {
  auto icon = velmora::load_app_icon(velmora::APP_ICON_PNG);
  if (!icon) {
    // The one fatal stop of the program: no window without its icon.
    std::fprintf(stderr, "%s\n", icon.error().c_str());
    return EXIT_FAILURE;
  }
  velmora::shell::launch(velmora::desktop_config(std::move(*icon)),
                         velmora::ui::component<velmora::App>());
  return EXIT_SUCCESS;
}
