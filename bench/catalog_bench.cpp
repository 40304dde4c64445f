// Catalog reading throughput: our strict reader from text to records, against simdjson's own DOM
// parse of the same bytes with a reused parser (the floor: it validates and builds the tape, but
// checks no rule and copies no text).

#include <simdjson.h>

#include <array>
#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>

#include "side_by_side.hpp"
#include "tracks.hpp"

namespace {

constexpr std::size_t SONGS = 100'000;

// Songs as a catalog serves them: mixed categories, an escape now and then, an extra key.
std::string catalog_document() {
  static const char* const CATEGORIES[] = {"lofi", "jazz", "LoFi", "ambient", "lofi"};
  std::string json = "{\"data\":[";
  for (std::size_t i = 0; i < SONGS; ++i) {
    json += fmt::format(
        R"({{"id":{},"title":"Song {} \"take {}\"","artist":"Artist {}","category":"{}",)"
        R"("duration":{},"file_url":"/audio/{}.mp3","plays":{}}},)",
        1'000'000 + i, i, i % 7, i % 311, CATEGORIES[i % 5], 60 + i % 240, i, i * 37);
  }
  json.back() = ']';
  return json + '}';
}

const std::string& document() {
  static const std::string json = catalog_document();
  return json;
}

// Each reader is measured twice: with its parse buffers reused between reads (SongsReader), and
// fresh each time as the program's one catalog read does (read_songs_response); the raw parse is
// measured both ways too, and each is compared with its like.
template <bool REUSED>
void read_catalog(benchmark::State& state) {
  const std::string& json = document();
  velmora::SongsReader reader;
  if (REUSED) {
    (void)reader.read(json);  // warm up: the buffers are allocated and faulted in once, untimed
  }
  for (auto _ : state) {
    auto read = REUSED ? reader.read(json) : velmora::read_songs_response(json);
    if (!read || read->data.size() != SONGS) {
      state.SkipWithError("the generated catalog did not read");
      break;
    }
    benchmark::DoNotOptimize(read->data.data());
    state.PauseTiming();  // freeing the songs is not reading them
    read = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(json.size()));
}

// The same bytes through the same entry point as the reader: an unpadded text, which simdjson
// first copies into its padded buffer.
template <bool REUSED>
void simdjson_dom_parse(benchmark::State& state) {
  const std::string& json = document();
  simdjson::dom::parser reused;
  if (REUSED) {
    (void)reused.parse(json.data(), json.size());  // warm up as above
  }
  for (auto _ : state) {
    simdjson::dom::parser fresh;
    simdjson::dom::element root;
    if ((REUSED ? reused : fresh).parse(json.data(), json.size()).get(root) != simdjson::SUCCESS) {
      state.SkipWithError("simdjson refused the generated catalog");
      break;
    }
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(json.size()));
}

double megabytes_per_second(const benchmark::BenchmarkReporter::Run& run) {
  const auto bytes = run.counters.find("bytes_per_second");
  return bytes == run.counters.end() ? 0.0 : bytes->second.value / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::array<std::pair<const char*, void (*)(benchmark::State&)>, 4> runs{{
      {"songs_reader", read_catalog<true>},
      {"dom_parse_reused", simdjson_dom_parse<true>},
      {"read_songs_response", read_catalog<false>},
      {"dom_parse_fresh", simdjson_dom_parse<false>},
  }};
  for (const auto& [name, run] : runs) {
    benchmark::RegisterBenchmark(name, run)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
  }
  benchmark::Initialize(&argc, argv);
  velmora::bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  fmt::print("\n{} songs, {:.1f} MB of JSON; MB/s of CPU time, median of 7 runs\n", SONGS,
             static_cast<double>(document().size()) / 1e6);
  fmt::print("{:<36} {:>6}   {:<30} {:>6} {:>6}  goal\n", "reader", "MB/s",
             "raw simdjson DOM parse", "MB/s", "ratio");
  for (const auto& [label, ours_name, raw_label, raw_name] :
       {std::tuple{"SongsReader::read (parser reused)", "songs_reader", "parser reused",
                   "dom_parse_reused"},
        std::tuple{"read_songs_response (fresh parser)", "read_songs_response", "fresh parser",
                   "dom_parse_fresh"}}) {
    const auto* ours = reporter.find(ours_name);
    const auto* raw = reporter.find(raw_name);
    if (ours == nullptr || raw == nullptr) {
      return EXIT_FAILURE;
    }
    const double ours_mbs = megabytes_per_second(*ours);
    const double raw_mbs = megabytes_per_second(*raw);
    fmt::print("{:<36} {:>6.0f}   {:<30} {:>6.0f} {:>6.3f}  >= 0.5\n", label, ours_mbs, raw_label,
               raw_mbs, ours_mbs / raw_mbs);
  }
  return 0;
}
