#pragma once
// One offered song in the song list: a single button that asks the main view to select it.

#include <cstddef>
#include <velmora/ui/component.hpp>

#include "tracks.hpp"

namespace velmora {

struct TrackCardProps {
  std::size_t index = 0;  // position in the offered list; the channel number shown
  Track track;
  bool selected = false;
  ui::Handler<> onclick;

  friend bool operator==(const TrackCardProps&, const TrackCardProps&) = default;
};

ui::Node TrackCard(ui::Scope& scope, const TrackCardProps& props);

}  // namespace velmora
