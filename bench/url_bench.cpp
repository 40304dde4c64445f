// Resolving a song's file_url against the catalog base and checking that it stays on the catalog's
// origin: our parser beside libcurl's URL API doing the same resolution, in one run.

#include <curl/curl.h>

#include <cstdlib>
#include <string_view>
#include <tuple>
#include <velmora/url/url.hpp>

#include "side_by_side.hpp"

namespace {

namespace url = velmora::url;

constexpr const char* BASE = "https://catalog.example:8443/";
constexpr const char* FILE_URL = "/audio/song-12.mp3";
constexpr const char* EXPECTED = "https://catalog.example:8443/audio/song-12.mp3";

// The base is parsed once, as the catalog client would keep it; each call resolves and checks.
void ours_resolve(benchmark::State& state) {
  const auto base = url::parse(BASE);
  if (!base) {
    state.SkipWithError("base does not parse");
    return;
  }
  for (auto _ : state) {
    auto resolved = url::parse(FILE_URL, *base);
    const bool ok = resolved && url::same_origin(*resolved, *base);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(resolved);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same with libcurl: a parsed base handle duplicated per call, the reference set on it, the
// URL read back (no URL decoding), and scheme, host and port compared with the base's.
void curl_resolve(benchmark::State& state) {
  CURLU* base = curl_url();
  char* base_scheme = nullptr;
  char* base_host = nullptr;
  char* base_port = nullptr;
  if (curl_url_set(base, CURLUPART_URL, BASE, 0) != CURLUE_OK ||
      curl_url_get(base, CURLUPART_SCHEME, &base_scheme, 0) != CURLUE_OK ||
      curl_url_get(base, CURLUPART_HOST, &base_host, 0) != CURLUE_OK ||
      curl_url_get(base, CURLUPART_PORT, &base_port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    state.SkipWithError("base does not parse");
  }
  for (auto _ : state) {
    CURLU* h = curl_url_dup(base);
    char* href = nullptr;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    bool ok = curl_url_set(h, CURLUPART_URL, FILE_URL, 0) == CURLUE_OK &&
              curl_url_get(h, CURLUPART_URL, &href, 0) == CURLUE_OK &&
              curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
              curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
    ok = ok && std::string_view(scheme) == base_scheme && std::string_view(host) == base_host &&
         std::string_view(port) == base_port;
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(href);
    curl_free(href);
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(h);
  }
  curl_free(base_scheme);
  curl_free(base_host);
  curl_free(base_port);
  curl_url_cleanup(base);
  state.SetItemsProcessed(state.iterations());
}

// Both must agree on the answer, or the comparison means nothing.
bool same_answer() {
  const auto base = url::parse(BASE);
  const auto ours = base ? url::parse(FILE_URL, *base) : base;
  CURLU* h = curl_url();
  char* href = nullptr;
  const bool curl_ok = curl_url_set(h, CURLUPART_URL, BASE, 0) == CURLUE_OK &&
                       curl_url_set(h, CURLUPART_URL, FILE_URL, 0) == CURLUE_OK &&
                       curl_url_get(h, CURLUPART_URL, &href, 0) == CURLUE_OK;
  const bool same =
      curl_ok && ours && ours->href() == EXPECTED && std::string_view(href) == EXPECTED;
  curl_free(href);
  curl_url_cleanup(h);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  if (!same_answer()) {
    fmt::print(stderr, "the two resolutions disagree\n");
    return EXIT_FAILURE;
  }
  benchmark::RegisterBenchmark("ours_resolve", ours_resolve)
      ->Repetitions(9)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("curl_resolve", curl_resolve)
      ->Repetitions(9)
      ->ReportAggregatesOnly(true);
  benchmark::Initialize(&argc, argv);
  velmora::bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const auto* ours = reporter.find("ours_resolve");
  const auto* curl = reporter.find("curl_resolve");
  if (ours == nullptr || curl == nullptr) {
    return EXIT_FAILURE;
  }
  const double ns = velmora::bench::ns_per_item(*ours);
  const double ref = velmora::bench::ns_per_item(*curl);
  fmt::print("\n{:<34} {:>10} {:>12} {:>8}  goal\n", "resolve file_url + origin check", "ns/call",
             "curl ns/call", "ratio");
  fmt::print("{:<34} {:>10.1f} {:>12.1f} {:>8.3f}  < 1\n", FILE_URL, ns, ref, ns / ref);
  return 0;
}
