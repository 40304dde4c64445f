#include "components/media_controls.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "components/display_text.hpp"

namespace velmora {

using namespace ui;

namespace {

// Offers the actions for as long as the component lives; when it goes (the window closes), the
// desktop is told that nothing plays and nothing can be asked for.
class OfferedActions {
 public:
  OfferedActions(std::shared_ptr<shell::MediaSession> session, shell::MediaActions actions)
      : session_{std::move(session)} {
    session_->offer(std::move(actions));
  }
  ~OfferedActions() {
    session_->offer({});
    session_->publish({});
  }
  OfferedActions(const OfferedActions&) = delete;
  OfferedActions& operator=(const OfferedActions&) = delete;

 private:
  std::shared_ptr<shell::MediaSession> session_;
};

bool has_paused_layers(const AudioEngine& engine) {
  return engine.binaural_layer() || engine.ambient_layer() || engine.music_layer();
}

}  // namespace

shell::MediaState media_state(std::size_t station_index, bool playing, bool paused,
                              const std::optional<Track>& song) {
  const Station& station = STATIONS.at(station_index);
  const std::string station_line =
      fmt::format("{} \u00b7 {} binaural", station.name, frequency_text(station.beat_hz));
  shell::MediaState state;
  state.status = playing  ? shell::PlaybackStatus::playing
                 : paused ? shell::PlaybackStatus::paused
                          : shell::PlaybackStatus::stopped;
  shell::MediaMetadata& metadata = state.metadata;
  if (song) {
    metadata.track_id =
        fmt::format("/org/velmora/Velmora/Station{}/Song{}", station_index, song->id);
    metadata.title = song->title;
    metadata.artists = {song->artist};
    metadata.album = station_line;
  } else {
    metadata.track_id = fmt::format("/org/velmora/Velmora/Station{}", station_index);
    metadata.title = station_line;
  }
  return state;
}

Node MediaControls(Scope& scope, const MediaControlsProps& props) {
  const PlayerProps& deck = props.deck;
  // Handlers keep their identity across renders and always run this render's closure, so the
  // actions offered once stay current. Keyed rather than found by call site, which would write
  // this file's path into the program.
  const Handler<> play = scope.handler("play", [deck] {
    if (!deck.is_playing.get()) {
      start_playback(deck, matching_audio(deck));
    }
  });
  const Handler<> pause = scope.handler("pause", [deck] {
    if (deck.is_playing.get()) {
      pause_playback(deck);
    }
  });
  const Handler<> play_pause =
      scope.handler("play-pause", [deck] { toggle_playback(deck, matching_audio(deck)); });
  const Handler<> stop = scope.handler("stop", [deck] { stop_playback(deck); });

  const auto* link = scope.context<shell::MediaSessionLink>();
  if (link == nullptr || !link->session) {
    return Node{};
  }
  scope.cell<OfferedActions>(link->session,
                             shell::MediaActions{.play = [play] { play(); },
                                                 .pause = [pause] { pause(); },
                                                 .play_pause = [play_pause] { play_pause(); },
                                                 .stop = [stop] { stop(); }});
  // What is heard: with the output away the player reads as paused.
  const bool playing = deck.is_playing.get() && !deck.output_lost.get();
  // While playing the engine is not read, so level changes do not render this again.
  const bool paused = !playing && deck.engine.read(has_paused_layers);
  link->session->publish(deck.current_track.read([&](const std::optional<Track>& song) {
    return media_state(props.station_index, playing, paused, song);
  }));
  return Node{};
}

}  // namespace velmora
