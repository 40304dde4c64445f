// The deck panel: readouts, transport keys, and the level and timer sections around them.

#include "components/player.hpp"

#include <assets.hpp>

#include "build_settings.hpp"
#include "components/deck_sections.hpp"

namespace velmora {

using namespace ui;

namespace {

// ---- parts of the panel -----------------------------------------------------------------------

Node deck_header(bool playing) {
  return header().cls("deck-header")(
      img().cls("deck-brand__image").attr("src", VELMORA_LOCKUP.str()).attr("alt", "Velmora"),
      div()
          .cls("deck-power")
          .attr("role", "group")(span().cls(playing ? "power-led power-led--on" : "power-led"),
                                 span()(playing ? "PLAY" : "READY")));
}

Node cassette_window(const Station& station, bool playing) {
  const char* hub = playing ? "reel__hub reel__hub--spinning" : "reel__hub";
  return div().cls("cassette-window")(
      div().cls("cassette-window__shine"),
      div().cls("reel reel--left")(span().cls(hub).attr("data-motion", "supply-hub")),
      div().cls("tape-path"),
      div()
          .cls("cassette-window__display")
          .attr("role", "group")(span().cls("cassette-window__label")("NOW PLAYING"),
                                 strong()(station.name), span()(band_label(station.beat_hz))),
      div().cls("reel reel--right")(span().cls(hub).attr("data-motion", "takeup-hub")));
}

Node cassette_label(const Station& station, std::optional<std::uint64_t> remaining) {
  return div().cls("cassette-label")(
      span().cls("cassette-label__icon").attr("aria-hidden", "true")("\u25cc"),
      div().attr("role", "group")(span()("BACKGROUND PRESET"), strong()(station.name),
                                  span()(std::string(band_label(station.beat_hz)) + " \u00b7 " +
                                         frequency_text(station.beat_hz))),
      // A stopped timer reads 00:00, which is also what clock_text(0) prints. A timer region is
      // read when asked for and never announced: it changes every second while the timer runs.
      span()
          .cls("cassette-label__counter")
          .attr("role", "timer")(clock_text(remaining.value_or(0))));
}

Node cassette_bay(const Station& station, bool playing, std::optional<std::uint64_t> remaining) {
  return div().cls("cassette-bay")(
      div()
          .cls("cassette-screws")
          .attr("role", "group")(span().cls("screw"), span()("SIDE A"), span().cls("screw")),
      cassette_window(station, playing), cassette_label(station, remaining));
}

Node frequency_readout(const char* name, std::string value) {
  return div()(span()(name), strong()(std::move(value)));
}

Node frequency_strip(const Station& station) {
  return div()
      .cls("frequency-strip")
      .attr("role", "group")(
          frequency_readout("BINAURAL BEAT", frequency_text(station.beat_hz)),
          frequency_readout("LEFT CHANNEL", "220 Hz"),
          frequency_readout("RIGHT CHANNEL", frequency_text(station.right_hz())),
          div().cls("stereo-meter")(
              span()("L"), span().cls("meter meter--left").attr("data-motion", "meter-left"),
              span()("R"), span().cls("meter meter--right").attr("data-motion", "meter-right")));
}

Node track_readout(const std::optional<Track>& track, bool audio_ready) {
  if (!track) {
    return strong()("NO TRACK SELECTED");
  }
  // Each song's readout is built anew (keyed by the song), so that the live region around it
  // gains an object and announces it; the loading line is an object of its own for the same
  // reason, and its removal is the news that the song is ready.
  return keyed(
      "track-" + std::to_string(track->id),
      fragment(strong()(track->title), span()("\u2014 " + track->artist), when(!audio_ready, [] {
                 return span().cls("track-loading").attr("role", "status")("LOADING AUDIO\u2026");
               })));
}

Node music_readout(const PlayerProps& props, bool audio_ready) {
  // A polite live region read whole: choosing a song announces it with "LOADING AUDIO…", and
  // the end of the loading announces the song again without it.
  return div()
      .cls("deck-music-readout")
      .attr("aria-live", "polite")
      .attr("aria-atomic", "true")
      .attr("aria-relevant", "additions removals text")(
          span().cls("deck-music-readout__led"), span()("MUSIC"),
          props.current_track.read([&](const std::optional<Track>& track) {
            return track_readout(track, audio_ready);
          }));
}

// The loss of the output goes before any other message: it is what the listener must know, and
// it clears by itself when the sound is back.
Node error_line(const PlayerProps& props, bool output_lost) {
  if (output_lost) {
    return p().cls("deck-error").attr("role", "alert")(std::string{OUTPUT_LOST_TEXT});
  }
  return props.playback_error.read([](const std::optional<std::string>& error) {
    return when(error.has_value(),
                [&] { return p().cls("deck-error").attr("role", "alert")(*error); });
  });
}

Node transport_row(const PlayerProps& props, bool playing, sound::SharedBytes audio) {
  return div()
      .cls("transport-row")
      .attr("aria-label", "Playback controls")(
          button()
              .cls("transport-key transport-key--stop")
              .attr("type", "button")
              .attr("aria-label", "Stop")
              .on_click([&props] { stop_playback(props); })(
                  span().cls("transport-icon transport-icon--stop"), span()("STOP")),
          button()
              .cls("transport-key")
              .attr("type", "button")
              .attr("aria-label", playing ? "Pause" : "Play")
              // The audio the deck shows as loaded: the matching audio of this render.
              .on_click([&props, audio = std::move(audio)] { toggle_playback(props, audio); })(
                  span().cls(playing ? "transport-icon transport-icon--pause"
                                     : "transport-icon transport-icon--play"),
                  span()(playing ? "PAUSE" : "PLAY")),
          // The tape's state is announced when it changes, politely. The accessibility tree sends
          // no event when a text changes in place, so the state's text is built anew (keyed by
          // the state) as an object of its own, which the live region reports as added.
          div()
              .cls("transport-status")
              .attr("aria-live", "polite")(
                  span().cls(playing ? "status-led status-led--on" : "status-led"),
                  keyed(playing ? "running" : "stopped",
                        span().attr("role", "status")(playing ? "TAPE RUNNING" : "TAPE STOPPED"))));
}

const std::string& footnote_text() {
  static const std::string text =
      "MUSIC FROM " + lower_case(CATALOG_DOMAIN) + " - BINAURAL STEREO REQUIRES HEADPHONES";
  return text;
}

}  // namespace

// ---- transport ---------------------------------------------------------------------------------

void stop_playback(const PlayerProps& props) {
  props.engine.update([](AudioEngine& engine) { engine.stop(); });
  props.is_playing.set(false);
  props.playback_error.set(std::nullopt);
}

void pause_playback(const PlayerProps& props) {
  props.engine.update([](AudioEngine& engine) { engine.pause(); });
  props.is_playing.set(false);
}

void start_playback(const PlayerProps& props, const sound::SharedBytes& audio) {
  std::optional<Track> track = props.current_track.get();
  const Levels levels = current_levels(props);
  const std::expected<void, std::string> played = props.engine.update([&](AudioEngine& engine) {
    return engine.play(props.station, std::move(track), audio, levels.master, levels.ambient,
                       levels.binaural, levels.music);
  });
  props.playback_error.set(played ? std::nullopt : std::optional(played.error()));
  props.is_playing.set(played.has_value());
}

void toggle_playback(const PlayerProps& props, const sound::SharedBytes& audio) {
  // The flags as they are now, not as they were rendered.
  if (props.is_playing.get() && !props.output_lost.get()) {
    pause_playback(props);
  } else {
    start_playback(props, audio);
  }
}

sound::SharedBytes matching_audio(const PlayerProps& props) {
  return props.current_track.read([&](const std::optional<Track>& track) -> sound::SharedBytes {
    if (!track) {
      return nullptr;
    }
    return props.track_audio.read(
        [&](const std::optional<LoadedAudio>& loaded) -> sound::SharedBytes {
          return loaded && loaded->first == track->id ? loaded->second : nullptr;
        });
  });
}

Node Player(Scope& scope, const PlayerProps& props) {
  // The deck shows what is heard: never a running tape over silence.
  const bool output_lost = props.output_lost.get();
  const bool playing = props.is_playing.get() && !output_lost;
  const std::optional<std::uint64_t> remaining = props.timer_remaining.get();
  sound::SharedBytes audio = matching_audio(props);
  const bool audio_ready = audio != nullptr;
  return section()
      .cls("deck-panel")
      .attr("aria-label", "Cassette player")(
          deck_header(playing), cassette_bay(props.station, playing, remaining),
          frequency_strip(props.station), music_readout(props, audio_ready),
          error_line(props, output_lost), transport_row(props, playing, std::move(audio)),
          div().cls("deck-settings")(level_section(scope, props), timer_section(props, remaining)),
          p().cls("deck-footnote")(footnote_text()));
}

}  // namespace velmora
