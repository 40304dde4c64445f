#pragma once
// The deck as the desktop's media player: it tells the media session what plays and offers it the
// deck's own transport actions. It draws nothing.

#include <cstddef>
#include <optional>
#include <velmora/shell/media_session.hpp>
#include <velmora/ui/component.hpp>

#include "components/player.hpp"

namespace velmora {

struct MediaControlsProps {
  PlayerProps deck;
  std::size_t station_index = 0;

  friend bool operator==(const MediaControlsProps&, const MediaControlsProps&) = default;
};

// Without a media session in the mount context (tests, a window of no application) it does
// nothing.
ui::Node MediaControls(ui::Scope& scope, const MediaControlsProps& props);

// What the desktop is told: playing while the deck plays, paused while paused layers wait, else
// stopped; the chosen song's title and artist over the station, or the station alone.
[[nodiscard]] shell::MediaState media_state(std::size_t station_index, bool playing, bool paused,
                                            const std::optional<Track>& song);

}  // namespace velmora
