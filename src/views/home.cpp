#include "views/home.hpp"

namespace velmora {

using namespace ui;

// The page frame. The deck, the preset cards, the catalog lines and the song cards fill their
// places as those parts arrive; until then the places are empty.
Node Home(Scope&) {
  return main_().cls("cassette-root")(
      nothing(),  // the deck
      div().cls("library-columns")(
          section().cls("station-panel station-panel--inline")(
              header().cls("station-panel__header")(
                  div()(span().cls("panel-kicker")("BACKGROUND LAYER"), h1()("BINAURAL")),
                  span().cls("station-count")("04 PRESETS")),
              div().cls("station-list").attr("aria-label", "Binaural presets")(nothing()),
              footer().cls("station-panel__footer")(span().cls("footer-led"),
                                                    "BACKGROUND \u00b7 BINAURAL + AMBIENCE")),
          section().cls("station-panel track-panel")(
              header().cls("station-panel__header")(
                  div()(span().cls("panel-kicker")("MAIN LAYER"), h1()("LOFI Music"))),
              div()
                  .cls("station-list track-list")
                  .attr("aria-label", "Lo-fi and chill songs")(nothing(), nothing(), nothing(),
                                                               nothing()),
              footer().cls("station-panel__footer")(span().cls("footer-led footer-led--music"),
                                                    nothing()))));
}

}  // namespace velmora
