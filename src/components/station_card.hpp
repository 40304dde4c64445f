#pragma once
// One binaural station in the station list: a single button that asks the main view to switch.

#include <cstddef>
#include <velmora/ui/component.hpp>

#include "stations.hpp"

namespace velmora {

struct StationCardProps {
  std::size_t index = 0;  // position in STATIONS; the channel number shown
  Station station;
  bool selected = false;
  ui::Handler<> onclick;

  friend bool operator==(const StationCardProps&, const StationCardProps&) = default;
};

ui::Node StationCard(ui::Scope& scope, const StationCardProps& props);

}  // namespace velmora
