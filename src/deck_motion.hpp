#pragma once
// The deck's moving parts as the window draws them over the page (see velmora/shell/motion.hpp):
// the reels' hubs turning, the level meters and the playing song's bars. Each is drawn as the
// stylesheet draws it (assets/styling/main.css), pose by pose on the same beat as its keyframes.

#include <chrono>
#include <cstdint>
#include <velmora/shell/motion.hpp>

namespace velmora {

// The beat of every drawn part: the stylesheet's keyframes step ten times a second.
inline constexpr std::chrono::milliseconds DECK_MOTION_BEAT{100};

// Paints `spot` (a data-motion of the deck: supply-hub, takeup-hub, meter-left, meter-right or
// song-bars) as it
// is `step` beats in. An unknown kind paints nothing, so the page shows through.
void paint_deck_motion(cairo_t* cr, const shell::MotionSpot& spot, std::uint64_t step);

}  // namespace velmora
