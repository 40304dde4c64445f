#pragma once
// The application shell: the window Velmora asks for and the root component `App`.

#include <velmora/shell/desktop.hpp>
#include <velmora/shell/icon.hpp>

namespace velmora {

// Title "Velmora", 820 x 820 logical pixels, not resizable, with `icon`; the assets shipped beside
// the executable. Everything else keeps the framework's defaults.
shell::DesktopConfig desktop_config(shell::Icon icon);

}  // namespace velmora
