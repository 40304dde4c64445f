#include "views/home.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "build_settings.hpp"
#include "components/display_text.hpp"
#include "components/media_controls.hpp"
#include "components/player.hpp"
#include "components/station_card.hpp"
#include "components/track_card.hpp"

namespace velmora {

using namespace ui;

namespace {

// The whole application state: the deck's cells and the view's own.
struct HomeCells : DeckCells {
  Cell<std::size_t> selected_station;
  Cell<std::vector<Track>> track_list;
  Cell<bool> catalog_loading;
  Cell<std::optional<std::string>> catalog_error;
  Cell<http::Cancellation> download;  // the song download in flight, if any
};

const Services& services_of(const Scope& scope) {
  static const Services defaults;
  const Services* services = scope.context<Services>();
  return services != nullptr ? *services : defaults;
}

// The host is looked up only for the first render, when the engine is made; later renders get
// the same engine back and must not open anything.
Cell<AudioEngine> engine_cell(Scope& scope) {
  if (!scope.first_render()) {
    return scope.cell<AudioEngine>();
  }
  std::shared_ptr<sound::Host> host = services_of(scope).sound_host;
  return scope.cell<AudioEngine>(host ? std::move(host) : sound::default_host());
}

// A scope hands out cells by the position of the call: one statement each, in the order of the
// table, so every render gets the same cells back.
HomeCells home_cells(Scope& scope) {
  HomeCells c;
  c.selected_station = scope.cell<std::size_t>(std::size_t{0});
  c.is_playing = scope.cell<bool>(false);
  c.engine = engine_cell(scope);
  c.playback_error = scope.cell<std::optional<std::string>>();
  make_level_cells(scope, c);
  c.current_track = scope.cell<std::optional<Track>>();
  c.track_audio = scope.cell<std::optional<LoadedAudio>>();
  c.track_list = scope.cell<std::vector<Track>>();
  c.catalog_loading = scope.cell<bool>(true);
  c.catalog_error = scope.cell<std::optional<std::string>>();
  c.timer_minutes = scope.cell<std::optional<std::uint16_t>>();
  c.timer_remaining = scope.cell<std::optional<std::uint64_t>>();
  c.session_complete = scope.cell<bool>(false);
  c.output_lost = scope.cell<bool>(false);
  c.download = scope.cell<http::Cancellation>();
  return c;
}

std::optional<std::string> message_of(const std::expected<void, std::string>& result) {
  return result ? std::nullopt : std::optional(result.error());
}

// Hands the output's news from the sound host's thread to the task below: each change completes
// the completion armed last. One that comes while the task is between two completions is not
// lost: the task reads the engine after arming the next.
class OutputNews {
 public:
  void tell() {
    const std::lock_guard lock{mutex_};
    next_.complete(true);
  }
  Completion<bool> arm() {
    const std::lock_guard lock{mutex_};
    next_ = Completion<bool>{};
    return next_;
  }

 private:
  std::mutex mutex_;
  Completion<bool> next_;
};

// Keeps `output_lost` true exactly while the engine's output is away, for as long as the view
// lives. It sleeps between changes: no polling. (A task starts in a later turn of the loop, never
// inside the render that spawned it.)
Task follow_output(Cell<AudioEngine> engine, Cell<bool> output_lost) {
  auto news = std::make_shared<OutputNews>();
  engine.update([&](AudioEngine& e) { e.watch_output([news] { news->tell(); }); });
  for (;;) {
    Completion<bool> next = news->arm();
    const bool lost = engine.read([](const AudioEngine& e) { return e.output_lost(); });
    if (lost != output_lost.get()) {
      output_lost.set(lost);
    }
    co_await next;
  }
}

// ---- flows ---------------------------------------------------------------------------------

void select_station(const HomeCells& c, std::size_t index) {
  c.selected_station.set(index);
  c.session_complete.set(false);
  const Level master = c.master_level.get();
  const Level ambient = c.ambient_level.get();
  const Level binaural = c.binaural_level.get();
  const bool playing = c.is_playing.get();
  const auto switched = c.engine.update([&](AudioEngine& engine) {
    return engine.set_station(STATIONS[index], master, ambient, binaural, playing);
  });
  c.playback_error.set(message_of(switched));
}

bool is_selected(const HomeCells& c, const Track& track) {
  return c.current_track.read(
      [&](const std::optional<Track>& current) { return current && same_song(*current, track); });
}

// One download at a time: the one a new choice or a deselection supersedes ends at once, and the
// bytes it had received are freed with it.
void cancel_download(const HomeCells& c) {
  c.download.read([](const http::Cancellation& download) { download.cancel(); });
  c.download.set(http::Cancellation{});
}

Task download_track(Track track, HomeCells c, CatalogService catalog) {
  if (!is_selected(c, track)) {
    co_return;  // superseded before it began
  }
  http::Cancellation cancellation;
  auto arriving = fetch_track_audio(track, catalog, &cancellation);
  c.download.set(cancellation);
  TrackAudioResult audio = co_await arriving;
  if (!is_selected(c, track)) {
    co_return;  // the user has moved on
  }
  if (!audio) {
    c.playback_error.set(std::move(audio.error()));
    co_return;
  }
  c.track_audio.set(LoadedAudio{track.id, *audio});
  if (!c.is_playing.get()) {
    co_return;  // PLAY hands the audio to the engine
  }
  const Level master = c.master_level.get();
  const Level music = c.music_level.get();
  const auto started = c.engine.update([&](AudioEngine& engine) {
    return engine.set_music_track(track, *audio, master, music, true);
  });
  c.playback_error.set(message_of(started));
}

void deselect_song(const HomeCells& c) {
  cancel_download(c);
  c.current_track.set(std::nullopt);
  c.track_audio.set(std::nullopt);
  const Level master = c.master_level.get();
  const Level music = c.music_level.get();
  const bool playing = c.is_playing.get();
  const auto removed = c.engine.update([&](AudioEngine& engine) {
    return engine.set_music_track(std::nullopt, nullptr, master, music, playing);
  });
  c.playback_error.set(message_of(removed));
}

// The engine is not called on selection: a playing song goes on until the new audio arrives.
void choose_song(const HomeCells& c, const Track& track, const Spawner& spawner,
                 const CatalogService& catalog) {
  const bool selected = c.current_track.read(
      [&](const std::optional<Track>& current) { return current && same_song(*current, track); });
  if (selected) {
    deselect_song(c);
    return;
  }
  cancel_download(c);
  c.current_track.set(track);
  c.track_audio.set(std::nullopt);
  c.playback_error.set(std::nullopt);
  c.session_complete.set(false);
  spawner.spawn(download_track(track, c, catalog));
}

// ---- layout -------------------------------------------------------------------------------

std::vector<Node> station_cards(Scope& scope, const HomeCells& c, std::size_t selected) {
  std::vector<Node> cards;
  cards.reserve(STATIONS.size());
  for (std::size_t i = 0; i < STATIONS.size(); ++i) {
    std::string key = "preset-" + std::to_string(i);
    Handler<> onclick = scope.handler(key, [c, i] { select_station(c, i); });
    cards.push_back(keyed(std::move(key), component<StationCard>({.index = i,
                                                                  .station = STATIONS[i],
                                                                  .selected = i == selected,
                                                                  .onclick = std::move(onclick)})));
  }
  return cards;
}

Node station_panel(Scope& scope, const HomeCells& c, std::size_t selected) {
  return section().cls("station-panel station-panel--inline")(
      header()
          .cls("station-panel__header")
          .attr("role", "group")(
              div()(span().cls("panel-kicker")("BACKGROUND LAYER"), h1()("BINAURAL")),
              span().cls("station-count")("04 PRESETS")),
      div()
          .cls("station-list")
          .attr("aria-label", "Binaural presets")(station_cards(scope, c, selected)),
      footer().cls("station-panel__footer")(span().cls("footer-led"),
                                            "BACKGROUND \u00b7 BINAURAL + AMBIENCE"));
}

std::vector<Node> track_cards(Scope& scope, const HomeCells& c, const std::vector<Track>& tracks,
                              const CatalogService& catalog) {
  const std::optional<std::uint64_t> selected_id =
      c.current_track.read([](const std::optional<Track>& current) {
        return current ? std::optional(current->id) : std::nullopt;
      });
  std::vector<Node> cards;
  cards.reserve(tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const Track& track = tracks[i];
    std::string key = "track-" + std::to_string(track.id);
    // Keyed, so two songs that share an id still call their own closures.
    Handler<> onclick =
        scope.handler(key, [c, track, spawner = scope.spawner(), catalog = &catalog] {
          choose_song(c, track, spawner, *catalog);
        });
    cards.push_back(keyed(std::move(key), component<TrackCard>({.index = i,
                                                                .track = track,
                                                                .selected = selected_id == track.id,
                                                                .onclick = std::move(onclick)})));
  }
  return cards;
}

Node catalog_error_line(const HomeCells& c, const std::string& message,
                        const CatalogService& catalog, const Spawner& spawner) {
  return fragment(
      p().cls("catalog-status catalog-status--error").attr("role", "alert")(message),
      button()
          .cls("catalog-retry")
          .attr("type", "button")
          .on_click([c, spawner, catalog = &catalog] {
            spawner.spawn(load_catalog(c.track_list, c.catalog_loading, c.catalog_error, *catalog));
          })("RETRY"));
}

const std::string& song_count_prefix() {
  static const std::string prefix = upper_case(CATALOG_DOMAIN) + " \u00b7 ";
  return prefix;
}

Node song_panel(Scope& scope, const HomeCells& c, const CatalogService& catalog) {
  const bool loading = c.catalog_loading.get();
  const std::optional<std::string> error = c.catalog_error.get();
  return c.track_list.read([&](const std::vector<Track>& tracks) {
    return section().cls("station-panel track-panel")(
        header()
            .cls("station-panel__header")
            .attr("role",
                  "group")(div()(span().cls("panel-kicker")("MAIN LAYER"), h1()("LOFI Music"))),
        div()
            .cls("station-list track-list")
            .attr("aria-label", "Lo-fi and chill songs")(
                when(loading, [] { return p().cls("catalog-status")("LOADING CATALOG\u2026"); }),
                when(error.has_value(),
                     [&] { return catalog_error_line(c, *error, catalog, scope.spawner()); }),
                when(!loading && !error && tracks.empty(),
                     [] { return p().cls("catalog-status")("NO LOFI SONGS IN THE CATALOG."); }),
                track_cards(scope, c, tracks, catalog)),
        footer().cls("station-panel__footer")(
            span().cls("footer-led footer-led--music"),
            song_count_prefix() + two_digits(tracks.size()) + " LOFI TRACKS"));
  });
}

}  // namespace

Task load_catalog(Cell<std::vector<Track>> track_list, Cell<bool> catalog_loading,
                  Cell<std::optional<std::string>> catalog_error, CatalogService service) {
  catalog_loading.set(true);
  TracksResult tracks = co_await fetch_tracks(service);
  if (tracks) {
    track_list.set(std::move(*tracks));
    catalog_error.set(std::nullopt);
  } else {
    catalog_error.set(std::move(tracks.error()));
  }
  catalog_loading.set(false);
}

Node Home(Scope& scope) {
  const HomeCells c = home_cells(scope);
  const CatalogService& catalog = services_of(scope).catalog;
  if (scope.first_render()) {
    scope.spawn(load_catalog(c.track_list, c.catalog_loading, c.catalog_error, catalog));
    scope.spawn(sleep_timer_task(c.timer_remaining, c.timer_minutes, c.session_complete,
                                 c.is_playing, c.engine));
    scope.spawn(follow_output(c.engine, c.output_lost));
  }
  const std::size_t selected = c.selected_station.get();
  const PlayerProps deck{static_cast<const DeckCells&>(c), STATIONS[selected]};
  return main_().cls("cassette-root")(
      component<Player>(deck),
      div().cls("library-columns")(station_panel(scope, c, selected),
                                   song_panel(scope, c, catalog)),
      component<MediaControls>({.deck = deck, .station_index = selected}));
}

}  // namespace velmora
