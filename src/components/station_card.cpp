/*
 * Builds the button for one station purely from its props, holding no state of its own. The
 * frequency text is made once and used in both the spoken name and the visible span, so the two
 * agree. Selection shows as a class and as aria-pressed, and a click goes straight to the caller's
 * handler.
 */
#include "components/station_card.hpp"

#include "components/display_text.hpp"

namespace velmora {

using namespace ui;

Node StationCard(Scope&, const StationCardProps& props) {
  const Station& station = props.station;
  const std::string frequency = frequency_text(station.beat_hz);
  // What the name leaves out of the card (its channel number and band) is its description; ids
  // follow the card's list key.
  const std::string id = "preset-" + std::to_string(props.index);
  // The two ids in aria-describedby must match those set on the channel and band spans below; for
  // index 2 they are "preset-2-channel" and "preset-2-band".
  return button()
      .cls(props.selected ? "station-card station-card--selected" : "station-card")
      .attr("type", "button")
      .attr("aria-label", std::string("Select preset ") + station.name + ", " + frequency)
      .attr("aria-describedby", id + "-channel " + id + "-band")
      .attr("aria-pressed", aria_bool(props.selected))
      .on_click(props.onclick)(
          span().cls("station-card__channel").attr("id", id + "-channel")(two_digits(props.index)),
          span().cls("station-card__content")(
              span().cls("station-card__name")(station.name),
              span()
                  .cls("station-card__band")
                  .attr("id", id + "-band")(band_label(station.beat_hz))),
          span().cls("station-card__frequency")(frequency),
          span().cls("station-card__tuning").attr("aria-hidden", "true"));
}

}  // namespace velmora
