#pragma once
// The main view: the deck on top, then the binaural presets and the lo-fi songs side by side.

#include <velmora/ui/component.hpp>

namespace velmora {

ui::Node Home(ui::Scope& scope);

}  // namespace velmora
