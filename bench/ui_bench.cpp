// The reactive layer's costs on the program's own page, each beside its reference in one run:
//  - one input event on a level slider of the mounted main view, from the renderer's dispatch to
//    the encoded patch handed to the host, against rendering the whole page again to HTML;
//  - one sleep-timer tick while the deck shows the countdown (the clock moves one second, the deck
//    renders, the patch goes out), against the same reference;
//  - the bytes of each patch, against the size of the page's HTML;
//  - a 1,000-item keyed reorder, against replacing the list with new items.

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <velmora/sound/testing/test_output.hpp>
#include <velmora/ui/component.hpp>
#include <velmora/ui/html.hpp>
#include <velmora/ui/renderer.hpp>
#include <velmora/ui/testing/test_dom.hpp>
#include <velmora/ui/testing/virtual_loop.hpp>

#include "side_by_side.hpp"
#include "views/home.hpp"

namespace ui = velmora::ui;
using ui::Cell;
using ui::Node;
using ui::Scope;

namespace {

using namespace std::chrono_literals;

// Hands every batch to a test DOM while the page is being set up, so the benchmark can find the
// nodes to act on; while measuring it only notes the batch's size, as a host's own work is not the
// layer's cost.
class BenchHost final : public ui::Host {
 public:
  void apply(std::string_view batch) override {
    last_size = batch.size();
    benchmark::DoNotOptimize(batch.data());
    if (following) {
      dom.apply(batch);
    }
  }
  ui::TestDom dom;
  bool following = true;
  std::size_t last_size = 0;
};

// The main view on a test output, with a catalog that refuses at once (its failure has settled
// before anything is measured), playing the first station.
class MountedHome {
 public:
  MountedHome() : renderer_(loop_, host_) {
    auto services = std::make_shared<velmora::Services>(velmora::Services{
        .sound_host = std::make_shared<velmora::sound::TestHost>(),
        .catalog = velmora::CatalogService{.base_url = "https://127.0.0.1:1", .timeout = 5s}});
    ui::Context context;
    context.provide(std::move(services));
    renderer_.mount(ui::component<velmora::Home>(), std::move(context));
    if (!loop_.run_until([&] { return host_.dom.one_by_class("catalog-retry").has_value(); },
                         10s)) {
      fmt::print(stderr, "the catalog's failure never arrived\n");
      std::abort();
    }
    click(node([&] { return host_.dom.one_by_aria_label("Play"); }, "the play key"));
  }

  // A node of the page as it stands; ends the run if the page has no such node.
  template <class Find>
  ui::NodeId node(Find find, const char* what) {
    const std::optional<ui::NodeId> id = find();
    if (!id) {
      fmt::print(stderr, "no {} on the page\n", what);
      std::abort();
    }
    return *id;
  }
  ui::NodeId by_text(std::string_view cls, std::string_view text) {
    for (const ui::NodeId id : host_.dom.by_class(cls)) {
      if (host_.dom.text(id) == text) {
        return id;
      }
    }
    fmt::print(stderr, "no .{} reading {}\n", cls, text);
    std::abort();
  }
  void click(ui::NodeId id) {
    for (const ui::Event& e : host_.dom.click_events(id)) {
      renderer_.dispatch(e);
    }
    loop_.run_until_idle();
  }
  // From here on the DOM is not kept up to date.
  void stop_following() { host_.following = false; }

  ui::VirtualLoop& loop() { return loop_; }
  ui::Renderer& renderer() { return renderer_; }
  BenchHost& host() { return host_; }

 private:
  ui::VirtualLoop loop_;
  BenchHost host_;
  ui::Renderer renderer_;
};

void BM_SliderInput(benchmark::State& state) {
  MountedHome home;
  const ui::NodeId music =
      home.node([&] { return home.host().dom.one_by_aria_label("Music"); }, "Music slider");
  home.stop_following();
  const std::uint64_t batches = home.renderer().stats().batches;
  std::vector<std::string> values;
  for (int v = 0; v <= 100; ++v) {
    values.push_back(std::to_string(v));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    home.renderer().dispatch(music, "input", values[i]);
    home.loop().run_until_idle();  // the render the handler caused, and its patch
    i = i == 100 ? 0 : i + 1;
  }
  if (home.renderer().stats().batches - batches != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("an input event did not make exactly one patch");
  }
  state.counters["bytes"] = static_cast<double>(home.host().last_size);
}

// Each repetition starts the 90-minute timer afresh; no repetition runs long enough to reach its
// end (5,400 ticks), so every tick measured only counts down.
constexpr std::int64_t TIMER_TICKS = 5000;

void BM_TimerTick(benchmark::State& state) {
  MountedHome home;
  home.click(home.by_text("timer-option", "90"));
  home.click(home.by_text("timer-control", "START"));
  home.stop_following();
  const std::uint64_t batches = home.renderer().stats().batches;
  for (auto _ : state) {
    home.loop().advance(1s);
  }
  if (home.renderer().stats().batches - batches != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("a tick did not make exactly one patch");
  }
  state.counters["bytes"] = static_cast<double>(home.host().last_size);
}

void BM_PageToHtml(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) {
    std::string html = ui::render_to_html(ui::component<velmora::Home>());
    size = html.size();
    benchmark::DoNotOptimize(html.data());
  }
  state.counters["bytes"] = static_cast<double>(size);
}

// ---- 1,000 keyed items ----------------------------------------------------------------------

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
  BenchHost host;
  host.following = false;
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

}  // namespace

BENCHMARK(BM_SliderInput)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TimerTick)
    ->Iterations(TIMER_TICKS)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageToHtml)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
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
  velmora::bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  using Run = benchmark::BenchmarkReporter::Run;
  const Run* slider = reporter.find("BM_SliderInput");
  const Run* tick = reporter.find("BM_TimerTick");
  const Run* page = reporter.find("BM_PageToHtml");
  const Run* reorder = reporter.find("BM_KeyedReorder");
  const Run* replace = reporter.find("BM_ReplaceList");
  if (slider == nullptr || tick == nullptr || page == nullptr || reorder == nullptr ||
      replace == nullptr) {
    return 0;  // a filter left some out: nothing to set side by side
  }
  auto bytes = [](const Run* run) { return run->counters.at("bytes").value; };
  const double page_us = page->GetAdjustedCPUTime();
  const double page_bytes = bytes(page);

  fmt::print("\nmain view (deck playing, catalog failed), medians of 15 runs, CPU time\n");
  fmt::print("{:<40} {:>9} {:>9}   {:<26} {:>9} {:>9}  {:>8}\n", "ours", "us", "bytes",
             "whole page to HTML", "us", "bytes", "ratio");
  for (const auto& [label, run, goal] :
       {std::tuple{"slider input: dispatch -> patch", slider, "goal < 50 us"},
        std::tuple{"timer tick: advance 1 s -> patch", tick, ""}}) {
    const double us = run->GetAdjustedCPUTime();
    fmt::print("{:<40} {:>9.2f} {:>9.0f}   {:<26} {:>9.2f} {:>9.0f}  {:>7.1f}x  {}\n", label, us,
               bytes(run), "render_to_html(Home)", page_us, page_bytes, page_us / us, goal);
  }
  fmt::print(
      "slider input wall time median {:.2f} us; patch {:.0f} B is {:.0f}x smaller than the "
      "page's {:.0f} B of HTML\n",
      slider->GetAdjustedRealTime(), bytes(slider), page_bytes / bytes(slider), page_bytes);

  const ui::MutationStats& re = g_list_stats[0];
  const ui::MutationStats& rp = g_list_stats[1];
  fmt::print(
      "1000-item keyed reorder (shuffle): median {:.1f} us, {} moved, {} created, {} removed, {} "
      "B | replacing the list: median {:.1f} us, {} moved, {} created, {} removed, {} B | {:.1f}x "
      "faster, {:.1f}x fewer bytes\n",
      reorder->GetAdjustedCPUTime(), re.moved, re.created, re.removed, re.bytes,
      replace->GetAdjustedCPUTime(), rp.moved, rp.created, rp.removed, rp.bytes,
      replace->GetAdjustedCPUTime() / reorder->GetAdjustedCPUTime(),
      static_cast<double>(rp.bytes) / static_cast<double>(re.bytes));
  return 0;
}
