// The level control and the deck's "OUTPUT LEVEL" section.

#include <charconv>
#include <string>

#include "components/deck_sections.hpp"
#include "components/player.hpp"

namespace velmora {

using namespace ui;

// Accepts a whole string of decimal digits with at most one leading plus: "+40" gives 40, while
// "", "++4", "-1" and "40.5" give nullopt.
std::optional<Level> parse_level(std::string_view text) noexcept {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  // from_chars takes digits only for an unsigned type (no sign, no space) and refuses overflow.
  Level level = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  const auto [stop, error] = std::from_chars(begin, end, level);
  // Both tests are needed: "40.5" parses as 40 without an error, and only the stop position shows
  // that text was left over.
  if (error != std::errc{} || stop != end) {
    return std::nullopt;
  }
  return level;
}

// The slider position and the printed number come from the same string, so they can't differ
// within one render.
Node VolumeControl(Scope&, const VolumeControlProps& props) {
  const std::string level = std::to_string(props.value.get());
  return label().cls("deck-volume")(
      span().cls("deck-volume__label")(props.label),
      input()
          .attr("type", "range")
          .attr("min", "0")
          .attr("max", "100")
          .value(level)
          .attr("aria-label", props.label)
          .on_input([on_change = props.on_change](std::string_view text) {
            // Text that does not parse is dropped without calling on_change, so the stored level
            // stays as it was.
            if (const std::optional<Level> parsed = parse_level(text)) {
              on_change(*parsed);
            }
          }),
      span().cls("deck-volume__value")(level));
}

// Gives the four level cells their starting values; the deck's other cells are not touched here.
void make_level_cells(Scope& scope, DeckCells& deck) {
  deck.master_level = scope.cell<Level>(DEFAULT_LEVELS.master);
  deck.ambient_level = scope.cell<Level>(DEFAULT_LEVELS.ambient);
  deck.binaural_level = scope.cell<Level>(DEFAULT_LEVELS.binaural);
  deck.music_level = scope.cell<Level>(DEFAULT_LEVELS.music);
}

// Reads the cells at the moment of the call, so a caller that changes a level must store it first.
Levels current_levels(const PlayerProps& props) {
  return Levels{.master = props.master_level.get(),
                .ambient = props.ambient_level.get(),
                .binaural = props.binaural_level.get(),
                .music = props.music_level.get()};
}

namespace {

// Stores the level, then applies all four: the one just stored and the others as they are.
Node level_control(Scope& scope, const PlayerProps& props, const char* caption,
                   const Cell<Level>& level) {
  // `level` has to be one of the four cells in `props`, because the levels sent to the engine are
  // read back through `props`, not taken from `value`.
  Handler<Level> on_change = scope.handler<Level>(caption, [&props, level](Level value) {
    level.set(value);
    // Read after the set: taken earlier, this would send the engine the level from before the
    // change.
    const Levels levels = current_levels(props);
    props.engine.update([&](AudioEngine& engine) {
      engine.set_volumes(levels.master, levels.ambient, levels.binaural, levels.music);
    });
  });
  return component<VolumeControl>({caption, level, std::move(on_change)});
}

}  // namespace

// Each control is tied to its cell only by the pairing here, so a caption and its cell must be
// changed together.
Node level_section(Scope& scope, const PlayerProps& props) {
  return section().cls("deck-section deck-section--levels")(
      h2()("OUTPUT LEVEL"), level_control(scope, props, "Ambient", props.ambient_level),
      level_control(scope, props, "Binaural", props.binaural_level),
      level_control(scope, props, "Music", props.music_level),
      level_control(scope, props, "Master", props.master_level));
}

}  // namespace velmora
