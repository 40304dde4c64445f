#include "components/track_card.hpp"

#include "components/display_text.hpp"

namespace velmora {

using namespace ui;

namespace {

// The category joins the class list in lower case, so the stylesheet sees one spelling of it.
std::string card_class(const Track& track, bool selected) {
  std::string cls = "track-card " + lower_case(track.category);
  if (selected) {
    cls += " track-card--selected";
  }
  return cls;
}

}  // namespace

Node TrackCard(Scope&, const TrackCardProps& props) {
  const Track& track = props.track;
  // The name stands for the card's content, so what it leaves out (the channel number and the
  // mood line) is its description. Ids follow the card's list key, which the song's id makes
  // unique in the list.
  const std::string id = "track-" + std::to_string(track.id);
  return button()
      .cls(card_class(track, props.selected))
      .attr("type", "button")
      .attr("aria-label",
            "Select song " + accessible_text(track.title) + ", " + accessible_text(track.artist))
      .attr("aria-describedby", id + "-channel " + id + "-mood")
      .attr("aria-pressed", aria_bool(props.selected))
      .on_click(props.onclick)(
          span().cls("track-card__channel").attr("id", id + "-channel")(two_digits(props.index)),
          span().cls("track-card__content")(span().cls("track-card__title")(track.title),
                                            span().cls("track-card__artist")(track.artist)),
          span()
              .cls("track-card__mood")
              .attr("id", id + "-mood")(track.category + " \u00b7 " + clock_text(track.duration)),
          span()
              .cls("track-card__indicator")
              .attr("aria-hidden", "true")
              .attr("data-motion", "song-bars"));
}

}  // namespace velmora
