/*
 * Runs a small HTTPS song service for browser tests: a JSON listing at one path and one
 * synthesized WAV for the paths no route claims. The constructor picks the document, renders the
 * song once and registers both handlers, which then serve those stored bytes. The mode decides how
 * each handler delays or fails, while an atomic counter and an atomic release flag carry state
 * between requests and the test's own thread.
 */
#include "test_catalog.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "wav.hpp"

namespace velmora::test {

namespace {

using namespace std::chrono_literals;

// Nine songs, seven of them lo-fi in assorted letter cases: the view offers the first seven.
constexpr std::string_view DEMO_CATALOG = R"({"data":[
{"id":101,"title":"Rainy Window","artist":"Tape Ghost","category":"lofi","duration":184,"file_url":"/audio/rainy-window.wav"},
{"id":102,"title":"Late Bus Home","artist":"Mellow Circuit","category":"LoFi","duration":161,"file_url":"/audio/late-bus-home.wav"},
{"id":103,"title":"Blue Hour","artist":"Velvet Trio","category":"jazz","duration":203,"file_url":"/audio/blue-hour.wav"},
{"id":104,"title":"Warm Static","artist":"Dust Loops","category":"LOFI","duration":149,"file_url":"/audio/warm-static.wav"},
{"id":105,"title":"Paper Lanterns","artist":"Quiet Hours","category":"lofi","duration":232,"file_url":"/audio/paper-lanterns.wav"},
{"id":106,"title":"Drift","artist":"Open Field","category":"ambient","duration":300,"file_url":"/audio/drift.wav"},
{"id":107,"title":"Slow Sunday","artist":"Tape Ghost","category":"Lofi","duration":175,"file_url":"/audio/slow-sunday.wav"},
{"id":108,"title":"Coffee Rings","artist":"Mellow Circuit","category":"lofI","duration":128,"file_url":"/audio/coffee-rings.wav"},
{"id":110,"title":"Night Shift","artist":"Dust Loops","category":"lofi","duration":196,"file_url":"/audio/night-shift.wav"}
]})";

// Half a second of a quiet 220 Hz sine: 16-bit mono PCM at 22050 Hz in a WAV file.
std::string short_song() {
  constexpr std::uint32_t RATE = 22050;
  std::vector<std::int16_t> samples(RATE / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The cast comes before the division: in integers, i / RATE would be 0 for each sample here
    // and the song silent.
    const double t = static_cast<double>(i) / RATE;
    // A peak of 4000 against the 16-bit limit of 32767 is about 18 dB below full scale, so the
    // narrowing cast cannot overflow.
    samples[i] = static_cast<std::int16_t>(4000.0 * std::sin(2 * std::numbers::pi * 220 * t));
  }
  const std::vector<std::uint8_t> wav = velmora::testing::mono_wav(samples, RATE);
  return std::string(wav.begin(), wav.end());
}

}  // namespace

// Matches whole words, case included. On other text it returns false and leaves `mode` as the
// caller set it.
bool parse_catalog_mode(std::string_view text, CatalogMode& mode) {
  if (text == "demo") {
    mode = CatalogMode::demo;
  } else if (text == "flaky") {
    mode = CatalogMode::flaky;
  } else if (text == "slow") {
    mode = CatalogMode::slow;
  } else {
    return false;
  }
  return true;
}

std::string TestCatalog::ca_pem() {
  return testing::test_certificates().ca_pem;
}

TestCatalog::TestCatalog(CatalogMode mode, std::string document)
    : mode_{mode},
      document_{document.empty() ? std::string{DEMO_CATALOG} : std::move(document)},
      song_{short_song()},
      server_{testing::test_certificates().server_certificate,
              testing::test_certificates().server_key} {
  server_.route("/api/songs", [this](testing::Exchange& exchange) {
    // fetch_add returns the count before this request, so the first listing gets 0 and
    // simultaneous requests get different numbers.
    const int listing = listings_.fetch_add(1);
    // Held for at most a minute, so a driver that never releases still ends.
    for (int waited = 0; mode_ == CatalogMode::slow && !released_.load() && waited < 1200;
         ++waited) {
      // 1200 pauses of 50 ms make the minute. Short pauses let release() take effect within about
      // 50 ms; a false result ends the handler without an answer.
      if (!exchange.pause(50ms)) {
        return;
      }
    }
    if (mode_ == CatalogMode::flaky && listing == 0) {
      exchange.respond(503, "Service Unavailable", "<html><body>down</body></html>", "text/html");
      return;
    }
    exchange.respond(200, "OK", document_, "application/json");
  });
  server_.fallback([this](testing::Exchange& exchange) {
    // Flaky mode shares the 400 ms wait: only its first listing fails, not its songs.
    if (!exchange.pause(mode_ == CatalogMode::slow ? 3000ms : 400ms)) {
      return;
    }
    exchange.respond(200, "OK", song_, "audio/wav");
  });
}

}  // namespace velmora::test
