#pragma once
// The parts of the deck that live in sources of their own. Private to the deck's sources.

#include <cstdint>
#include <optional>
#include <velmora/ui/component.hpp>

#include "components/player.hpp"

namespace velmora {

// The levels as their cells hold them now (read outside a render: no subscription).
[[nodiscard]] Levels current_levels(const PlayerProps& props);

// "OUTPUT LEVEL": the four level controls, each storing its level and applying all four.
ui::Node level_section(ui::Scope& scope, const PlayerProps& props);

// "SLEEP TIMER": countdown, duration options and START or CANCEL, for a timer with `remaining`
// seconds left (absent: not running).
ui::Node timer_section(const PlayerProps& props, std::optional<std::uint64_t> remaining);

}  // namespace velmora
