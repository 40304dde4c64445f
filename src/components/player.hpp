#pragma once
// The cassette deck: readouts of the two layers, the transport keys, the four level controls and
// the sleep timer. It owns no state: everything lives in the main view's cells.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <velmora/ui/component.hpp>
#include <velmora/ui/task.hpp>

#include "audio.hpp"
#include "components/display_text.hpp"
#include "stations.hpp"
#include "tracks.hpp"

namespace velmora {

// The last downloaded song audio and the id of the song it was downloaded for.
using LoadedAudio = std::pair<std::uint64_t, sound::SharedBytes>;

// The four levels in the order every engine operation takes them.
struct Levels {
  Level master;
  Level ambient;
  Level binaural;
  Level music;
};

// The levels every start begins with.
inline constexpr Levels DEFAULT_LEVELS{.master = 72, .ambient = 68, .binaural = 70, .music = 42};

// The deck's state: handles to cells the main view owns. The view holds them as they are and
// hands the same handles to the deck, so the two cannot drift apart.
struct DeckCells {
  ui::Cell<bool> is_playing;
  ui::Cell<Level> master_level;
  ui::Cell<Level> ambient_level;
  ui::Cell<Level> binaural_level;
  ui::Cell<Level> music_level;
  ui::Cell<std::optional<Track>> current_track;
  ui::Cell<std::optional<LoadedAudio>> track_audio;
  ui::Cell<AudioEngine> engine;
  ui::Cell<std::optional<std::string>> playback_error;
  ui::Cell<std::optional<std::uint16_t>> timer_minutes;
  ui::Cell<std::optional<std::uint64_t>> timer_remaining;
  ui::Cell<bool> session_complete;
  // The output's device is away (AudioEngine::output_lost): nothing is heard whatever is_playing
  // says, which keeps the listener's choice for the return.
  ui::Cell<bool> output_lost;

  friend bool operator==(const DeckCells&, const DeckCells&) = default;
};

// The deck's cells and the station it shows.
struct PlayerProps : DeckCells {
  Station station;

  friend bool operator==(const PlayerProps&, const PlayerProps&) = default;
};

ui::Node Player(ui::Scope& scope, const PlayerProps& props);

// Makes the four level cells of `deck` at DEFAULT_LEVELS, in the order master, ambient, binaural,
// music (a scope hands out cells by the position of the call).
void make_level_cells(ui::Scope& scope, DeckCells& deck);

// ---- Transport ----------------------------------------------------------------------------------
// The deck's own actions, behind its keys and the desktop's media controls alike.

void stop_playback(const PlayerProps& props);
void pause_playback(const PlayerProps& props);
// Starts or resumes every layer; `audio` is the chosen song's downloaded audio, null for none yet.
void start_playback(const PlayerProps& props, const sound::SharedBytes& audio);
// The PLAY/PAUSE key: pauses when playing and heard, else starts with `audio` (while the output
// is away the key reads PLAY, and pressing it asks for the output at once).
void toggle_playback(const PlayerProps& props, const sound::SharedBytes& audio);
// The downloaded audio, but only when it belongs to the current song.
[[nodiscard]] sound::SharedBytes matching_audio(const PlayerProps& props);

// ---- Level control ------------------------------------------------------------------------------

struct VolumeControlProps {
  std::string label;  // caption and accessible name
  ui::Cell<Level> value;
  ui::Handler<Level> on_change;

  friend bool operator==(const VolumeControlProps&, const VolumeControlProps&) = default;
};

ui::Node VolumeControl(ui::Scope& scope, const VolumeControlProps& props);

// A slider's value text as a level: ASCII digits after at most one leading '+', at most 255.
// Anything else (empty, a sign alone, a minus, other characters, above 255) is no level.
[[nodiscard]] std::optional<Level> parse_level(std::string_view text) noexcept;

// ---- Sleep timer -----------------------------------------------------------------------------

inline constexpr std::array<std::uint16_t, 4> SLEEP_TIMER_MINUTES{25, 45, 60, 90};

// The sound fades out over the last half minute of a run (or the whole of a shorter one), evenly
// in decibels down to SLEEP_FADE_FLOOR_DB as the last second begins, then to silence.
inline constexpr std::uint64_t SLEEP_FADE_SECONDS = 30;
inline constexpr double SLEEP_FADE_FLOOR_DB = -60.0;
// The fade gain the output glides to over the second after the tick that left `left` seconds of a
// run of `run` seconds; none before the fade begins.
[[nodiscard]] std::optional<float> sleep_fade_gain(std::uint64_t left, std::uint64_t run);

// Ticks once a second for as long as the main view lives; counts a running timer down, fades the
// output over its last half minute and, when it runs out, resets the timer, marks the session
// complete and stops playback.
ui::Task sleep_timer_task(ui::Cell<std::optional<std::uint64_t>> timer_remaining,
                          ui::Cell<std::optional<std::uint16_t>> timer_minutes,
                          ui::Cell<bool> session_complete, ui::Cell<bool> is_playing,
                          ui::Cell<AudioEngine> engine);

}  // namespace velmora
