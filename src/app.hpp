#pragma once
// The application shell: the window Velmora asks for and the root component `App`.

#include <string_view>
#include <velmora/shell/desktop.hpp>
#include <velmora/shell/icon.hpp>
#include <velmora/ui/component.hpp>

namespace velmora {

// The desktop's name for Velmora: its desktop entry, metainfo and icons carry it too.
inline constexpr std::string_view APPLICATION_ID = "org.velmora.Velmora";

// Title "Velmora", 820 x 820 logical pixels, not resizable, with `icon`; the assets shipped beside
// the executable; one instance per session under APPLICATION_ID. Everything else keeps the
// framework's defaults.
shell::DesktopConfig desktop_config(shell::Icon icon);

// The root component: the favicon and stylesheet links in the page head, then the main view.
// It reads no cell, so it renders once.
ui::Node App(ui::Scope& scope);

}  // namespace velmora
