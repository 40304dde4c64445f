// The reactive layer's costs, each beside its reference in one run:
//  - one text change in a page the size of the deck: render + diff + encode of what changed,
//    against rendering the whole page again to HTML;
//  - the bytes sent for that change, against the size of the page's HTML;
//  - a 1,000-item keyed reorder, against replacing the list with new items.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>
#include <velmora/ui/component.hpp>
#include <velmora/ui/html.hpp>
#include <velmora/ui/renderer.hpp>
#include <velmora/ui/virtual_loop.hpp>

namespace ui = velmora::ui;
using ui::Cell;
using ui::Handler;
using ui::Node;
using ui::Scope;

namespace {

class CountingHost final : public ui::Host {
 public:
  void apply(std::string_view batch) override {
    last_size = batch.size();
    benchmark::DoNotOptimize(batch.data());
  }
  std::size_t last_size = 0;
};

// ---- a page shaped like the deck and the preset list -------------------------------------------

std::string two_digits(std::uint64_t n) {
  std::string s = std::to_string(n);
  return s.size() < 2 ? "0" + s : s;
}

struct LevelProps {
  std::string label;
  Cell<std::uint8_t> value;
  Handler<std::uint8_t> on_change;
  bool operator==(const LevelProps&) const = default;
};

Node Level(Scope&, const LevelProps& p) {
  const std::string level = std::to_string(p.value.get());
  return ui::label().cls("deck-volume")(ui::span().cls("deck-volume__label")(p.label),
                                        ui::input()
                                            .attr("type", "range")
                                            .attr("min", "0")
                                            .attr("max", "100")
                                            .value(level)
                                            .attr("aria-label", p.label)
                                            .on_input([h = p.on_change](std::string_view v) {
                                              h(static_cast<std::uint8_t>(v.size()));
                                            }),
                                        ui::span().cls("deck-volume__value")(level));
}

struct CardProps {
  std::size_t index;
  std::string name;
  bool selected;
  Handler<> onclick;
  bool operator==(const CardProps&) const = default;
};

Node Card(Scope&, const CardProps& p) {
  return ui::button()
      .cls(p.selected ? "station-card station-card--selected" : "station-card")
      .attr("type", "button")
      .attr("aria-label", "Select preset " + p.name + ", 10 Hz")
      .attr("aria-pressed", p.selected ? "true" : "false")
      .on_click(p.onclick)(ui::span().cls("station-card__channel")(two_digits(p.index)),
                           ui::span().cls("station-card__content")(
                               ui::span().cls("station-card__name")(p.name),
                               ui::span().cls("station-card__band")("Alpha - calm")),
                           ui::span().cls("station-card__frequency")("10 Hz"),
                           ui::span().cls("station-card__tuning").attr("aria-hidden", "true"));
}

struct DeckCells {
  Cell<bool> playing;
  Cell<std::uint8_t> master, ambient, binaural, music;
  Cell<std::optional<std::uint64_t>> remaining;
};

struct DeckProps {
  DeckCells cells;
  std::string station;
  bool operator==(const DeckProps& o) const {
    return station == o.station && cells.playing == o.cells.playing &&
           cells.music == o.cells.music && cells.remaining == o.cells.remaining;
  }
};

Node Deck(Scope& s, const DeckProps& p) {
  const bool playing = p.cells.playing.get();
  const std::optional<std::uint64_t> remaining = p.cells.remaining.get();
  const std::uint64_t secs = remaining.value_or(0);
  const std::string clock = two_digits(secs / 60) + ":" + two_digits(secs % 60);
  auto lit = [&](const char* base, const char* on) {
    return playing ? std::string(base) + " " + on : std::string(base);
  };
  auto level = [&](const char* label, Cell<std::uint8_t> cell) {
    return ui::component<Level>(
        {label, cell, s.handler<std::uint8_t>([cell](std::uint8_t v) { cell.set(v); })});
  };
  auto readout = [](const char* name, std::string value) {
    return ui::div()(ui::span()(name), ui::strong()(std::move(value)));
  };
  std::vector<Node> options;
  for (int m : {25, 45, 60, 90}) {
    options.push_back(ui::button()
                          .cls("timer-option")
                          .attr("type", "button")
                          .flag("disabled", remaining.has_value())
                          .attr("aria-pressed", "false")
                          .on_click([] {})(std::to_string(m)));
  }
  return ui::section()
      .cls("deck-panel")
      .attr("aria-label", "Cassette player")(
          ui::header().cls("deck-header")(
              ui::img()
                  .cls("deck-brand__image")
                  .attr("src", "/assets/velmora-lockup-1a2b3c4d.svg")
                  .attr("alt", "Velmora"),
              ui::div().cls("deck-power")(ui::span().cls(lit("power-led", "power-led--on")),
                                          ui::span()(playing ? "PLAY" : "READY"))),
          ui::div().cls("cassette-bay")(
              ui::div().cls("cassette-screws")(ui::span().cls("screw"), ui::span()("SIDE A"),
                                               ui::span().cls("screw")),
              ui::div().cls("cassette-window")(
                  ui::div().cls("cassette-window__shine"),
                  ui::div().cls("reel reel--left")(
                      ui::span().cls(lit("reel__hub", "reel__hub--spinning"))),
                  ui::div().cls("tape-path"),
                  ui::div().cls("cassette-window__display")(
                      ui::span().cls("cassette-window__label")("NOW PLAYING"),
                      ui::strong()(p.station), ui::span()("Alpha - calm")),
                  ui::div().cls("reel reel--right")(
                      ui::span().cls(lit("reel__hub", "reel__hub--spinning")))),
              ui::div().cls("cassette-label")(
                  ui::span()
                      .cls("cassette-label__icon")
                      .attr("aria-hidden", "true")("\xe2\x97\x8c"),
                  ui::div()(ui::span()("BACKGROUND PRESET"), ui::strong()(p.station),
                            ui::span()("Alpha - calm \xc2\xb7 10 Hz")),
                  ui::span().cls("cassette-label__counter")(remaining ? clock : "00:00"))),
          ui::div().cls("frequency-strip")(
              readout("BINAURAL BEAT", "10 Hz"), readout("LEFT CHANNEL", "220 Hz"),
              readout("RIGHT CHANNEL", "230 Hz"),
              ui::div().cls("stereo-meter")(ui::span()("L"), ui::span().cls("meter meter--left"),
                                            ui::span()("R"), ui::span().cls("meter meter--right"))),
          ui::div().cls("deck-music-readout")(ui::span().cls("deck-music-readout__led"),
                                              ui::span()("MUSIC"),
                                              ui::strong()("NO TRACK SELECTED")),
          ui::div()
              .cls("transport-row")
              .attr("aria-label", "Playback controls")(
                  ui::button()
                      .cls("transport-key transport-key--stop")
                      .attr("type", "button")
                      .attr("aria-label", "Stop")
                      .on_click([] {})(ui::span().cls("transport-icon transport-icon--stop"),
                                       ui::span()("STOP")),
                  ui::button()
                      .cls("transport-key")
                      .attr("type", "button")
                      .attr("aria-label", playing ? "Pause" : "Play")
                      .on_click([] {})(
                          ui::span().cls(playing ? "transport-icon transport-icon--pause"
                                                 : "transport-icon transport-icon--play"),
                          ui::span()(playing ? "PAUSE" : "PLAY")),
                  ui::div().cls("transport-status")(
                      ui::span().cls(lit("status-led", "status-led--on")),
                      ui::span()(playing ? "TAPE RUNNING" : "TAPE STOPPED"))),
          ui::div().cls("deck-settings")(
              ui::section().cls("deck-section deck-section--levels")(
                  ui::h2()("OUTPUT LEVEL"), level("Ambient", p.cells.ambient),
                  level("Binaural", p.cells.binaural), level("Music", p.cells.music),
                  level("Master", p.cells.master)),
              ui::section().cls("deck-section deck-section--timer")(
                  ui::div().cls("timer-heading")(
                      ui::h2()("SLEEP TIMER"),
                      ui::when(remaining.has_value(),
                               [&] { return ui::span().cls("timer-countdown")(clock); })),
                  ui::div()
                      .cls("timer-options")
                      .attr("aria-label", "Sleep timer duration")(std::move(options)),
                  ui::div().cls("timer-action")(ui::span().cls("timer-message")("SELECT MINUTES"),
                                                ui::button()
                                                    .cls("timer-control")
                                                    .attr("type", "button")
                                                    .flag("disabled", true)
                                                    .on_click([] {})("START")))),
          ui::p().cls("deck-footnote")(
              "MUSIC FROM localhost - BINAURAL STEREO REQUIRES HEADPHONES"));
}

DeckCells* g_cells = nullptr;

Node Page(Scope& s) {
  DeckCells c{s.cell<bool>(false),
              s.cell<std::uint8_t>(std::uint8_t{72}),
              s.cell<std::uint8_t>(std::uint8_t{68}),
              s.cell<std::uint8_t>(std::uint8_t{70}),
              s.cell<std::uint8_t>(std::uint8_t{42}),
              s.cell<std::optional<std::uint64_t>>()};
  if (g_cells != nullptr) {
    *g_cells = c;
  }
  std::vector<Node> cards;
  const char* names[] = {"Calm", "Focus", "Relaxation", "Meditation"};
  for (std::size_t i = 0; i < 4; ++i) {
    cards.push_back(ui::keyed("preset-" + std::to_string(i),
                              ui::component<Card>({i, names[i], i == 0, s.handler([] {})})));
  }
  std::vector<Node> tracks;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string title = "Song " + std::to_string(i);
    tracks.push_back(ui::keyed(
        "track-" + std::to_string(100 + i),
        ui::button()
            .cls("track-card lofi")
            .attr("type", "button")
            .attr("aria-label", "Select song " + title + ", Artist")
            .attr("aria-pressed", "false")
            .on_click([] {})(ui::span().cls("track-card__channel")(two_digits(i)),
                             ui::span().cls("track-card__content")(
                                 ui::span().cls("track-card__title")(title),
                                 ui::span().cls("track-card__artist")("Artist")),
                             ui::span().cls("track-card__mood")("LOFI \xc2\xb7 03:04"),
                             ui::span().cls("track-card__indicator").attr("aria-hidden", "true"))));
  }
  return ui::fragment(
      ui::head_link("icon", "/assets/favicon-0a1b2c3d.ico"),
      ui::head_link("stylesheet", "/assets/main-3f9c2a1b.css"),
      ui::main_().cls("cassette-root")(
          ui::component<Deck>({c, "Calm"}),
          ui::div().cls("library-columns")(
              ui::section().cls("station-panel station-panel--inline")(
                  ui::div()
                      .cls("station-list")
                      .attr("aria-label", "Binaural presets")(std::move(cards))),
              ui::section().cls("station-panel track-panel")(
                  ui::div()
                      .cls("station-list track-list")
                      .attr("aria-label", "Lo-fi and chill songs")(std::move(tracks))))));
}

struct Mounted {
  Mounted() : renderer(loop, host) {
    g_cells = &cells;
    renderer.mount(ui::component<Page>());
    g_cells = nullptr;
  }
  ui::VirtualLoop loop;
  CountingHost host;
  ui::Renderer renderer;
  DeckCells cells;
};

// Benchmark name -> median CPU microseconds per iteration. CPU time, not wall time: the machines
// these run on are shared, and waiting for a core is not the layer's cost.
std::map<std::string, double> g_medians;

void BM_LevelTick(benchmark::State& state) {
  Mounted m;
  std::uint8_t v = 0;
  for (auto _ : state) {
    m.cells.music.set(v = static_cast<std::uint8_t>((v + 1) % 101));
    m.renderer.flush();
  }
  state.counters["bytes"] = static_cast<double>(m.host.last_size);
}

void BM_CounterTick(benchmark::State& state) {
  Mounted m;
  std::uint64_t s = 5400;
  for (auto _ : state) {
    m.cells.remaining.set(--s == 0 ? (s = 5400) : s);
    m.renderer.flush();
  }
  state.counters["bytes"] = static_cast<double>(m.host.last_size);
}

void BM_FullHtml(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) {
    std::string html = ui::render_to_html(ui::component<Page>());
    size = html.size();
    benchmark::DoNotOptimize(html.data());
  }
  state.counters["bytes"] = static_cast<double>(size);
}

// ---- 1,000 keyed items
// ---------------------------------------------------------------------------

std::vector<std::vector<std::string>> g_lists;  // the orders a list alternates between
Cell<int>* g_list_version = nullptr;

Node List(Scope& s) {
  Cell<int> version = s.cell<int>(0);
  *g_list_version = version;
  std::vector<Node> items;
  items.reserve(1000);
  for (const std::string& k : g_lists[static_cast<std::size_t>(version.get())]) {
    items.push_back(ui::li().key(k).cls("item")(k));
  }
  return ui::ul()(std::move(items));
}

ui::MutationStats g_list_stats[2];

void run_list(benchmark::State& state, int which) {
  ui::VirtualLoop loop;
  CountingHost host;
  ui::Renderer renderer(loop, host);
  Cell<int> version;
  g_list_version = &version;
  renderer.mount(ui::component<List>());
  int v = 0;
  ui::MutationStats before = renderer.stats();
  std::uint64_t flushes = 0;
  for (auto _ : state) {
    version.set(v = 1 - v);
    renderer.flush();
    ++flushes;
  }
  const ui::MutationStats& after = renderer.stats();
  ui::MutationStats per{};
  per.created = (after.created - before.created) / flushes;
  per.removed = (after.removed - before.removed) / flushes;
  per.moved = (after.moved - before.moved) / flushes;
  per.bytes = (after.bytes - before.bytes) / flushes;
  g_list_stats[which] = per;
}

void BM_KeyedReorder(benchmark::State& state) {
  std::vector<std::string> keys(1000);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    keys[i] = "track-" + std::to_string(i);
  }
  std::vector<std::string> shuffled = keys;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  g_lists = {keys, shuffled};
  run_list(state, 0);
}

void BM_ReplaceList(benchmark::State& state) {
  std::vector<std::string> a(1000);
  std::vector<std::string> b(1000);
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = "track-" + std::to_string(i);
    b[i] = "other-" + std::to_string(i);
  }
  g_lists = {a, b};
  run_list(state, 1);
}

class Collect final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        g_medians[r.run_name.function_name] = r.GetAdjustedCPUTime();
        auto it = r.counters.find("bytes");
        if (it != r.counters.end()) {
          bytes[r.run_name.function_name] = it->second.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> bytes;
};

}  // namespace

BENCHMARK(BM_LevelTick)->Repetitions(15)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CounterTick)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullHtml)->Repetitions(15)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyedReorder)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplaceList)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const std::string html = ui::render_to_html(ui::component<Page>());
  const auto tags = static_cast<long>(std::count(html.begin(), html.end(), '<'));
  std::size_t closing = 0;
  for (std::size_t at = html.find("</"); at != std::string::npos; at = html.find("</", at + 2)) {
    ++closing;
  }
  const double full = g_medians["BM_FullHtml"];
  const double level = g_medians["BM_LevelTick"];
  const double counter = g_medians["BM_CounterTick"];
  std::printf("\npage: %ld elements (head links included), %zu bytes of HTML\n",
              tags - static_cast<long>(closing), html.size());
  std::printf(
      "level slider tick (Level re-renders): render+diff+encode median %.2f us CPU | "
      "full re-render to HTML median %.2f us CPU | %.1fx cheaper\n",
      level, full, full / level);
  std::printf(
      "deck counter tick (whole deck re-renders): render+diff+encode median %.2f us CPU | "
      "full re-render to HTML median %.2f us CPU | %.1fx cheaper\n",
      counter, full, full / counter);
  std::printf(
      "mutation bytes: level tick %.0f B, counter tick %.0f B | full HTML %.0f B | %.0fx / "
      "%.0fx smaller\n",
      reporter.bytes["BM_LevelTick"], reporter.bytes["BM_CounterTick"],
      reporter.bytes["BM_FullHtml"], reporter.bytes["BM_FullHtml"] / reporter.bytes["BM_LevelTick"],
      reporter.bytes["BM_FullHtml"] / reporter.bytes["BM_CounterTick"]);
  const ui::MutationStats& re = g_list_stats[0];
  const ui::MutationStats& rp = g_list_stats[1];
  std::printf(
      "1000-item keyed reorder (shuffle): median %.1f us, %llu moved, %llu created, %llu "
      "removed, %llu B | replacing the list: median %.1f us, %llu moved, %llu created, %llu "
      "removed, %llu B | %.1fx faster, %.1fx fewer bytes\n",
      g_medians["BM_KeyedReorder"], static_cast<unsigned long long>(re.moved),
      static_cast<unsigned long long>(re.created), static_cast<unsigned long long>(re.removed),
      static_cast<unsigned long long>(re.bytes), g_medians["BM_ReplaceList"],
      static_cast<unsigned long long>(rp.moved), static_cast<unsigned long long>(rp.created),
      static_cast<unsigned long long>(rp.removed), static_cast<unsigned long long>(rp.bytes),
      g_medians["BM_ReplaceList"] / g_medians["BM_KeyedReorder"],
      static_cast<double>(rp.bytes) / static_cast<double>(re.bytes));
  return 0;
}
