#pragma once
// What the main view's flow tests share: a local catalog whose replies the test paces, songs made
// of sine tones that can be told apart in the mix, and a mounted view with a test output.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <https_test_server.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <signal.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#include <velmora/shell/media_session.hpp>
#include <velmora/sound/testing/test_output.hpp>
#include <velmora/ui/component.hpp>
#include <velmora/ui/testing/test_dom.hpp>

#include "audio.hpp"
#include "views/home.hpp"
#include "wav.hpp"

namespace velmora::flows {

using namespace std::chrono_literals;

// ---- Songs -------------------------------------------------------------------------------------

// A mono 16-bit WAV at the test device's rate (no rate conversion between the file and the mix):
// sine segments of (seconds, frequency) one after the other, at half of full scale.
inline std::string sine_wav(std::initializer_list<std::pair<double, double>> segments) {
  constexpr std::uint32_t RATE = 48000;
  std::vector<std::int16_t> samples;
  double phase = 0.0;
  for (const auto& [seconds, hz] : segments) {
    const auto frames = static_cast<std::size_t>(seconds * RATE);
    for (std::size_t n = 0; n < frames; ++n) {
      samples.push_back(static_cast<std::int16_t>(std::lround(16384.0 * std::sin(phase))));
      phase = std::fmod(phase + 2.0 * M_PI * hz / RATE, 2.0 * M_PI);
    }
  }
  const std::vector<std::uint8_t> wav = testing::mono_wav(samples, RATE);
  return std::string(wav.begin(), wav.end());
}

inline Track lofi_song(std::uint64_t id, std::string title, std::string file_url = {}) {
  if (file_url.empty()) {
    file_url = fmt::format("/songs/{}.wav", id);
  }
  return Track{.id = id,
               .title = std::move(title),
               .artist = "Tape Ghost",
               .category = "lofi",
               .duration = 125,
               .file_url = std::move(file_url)};
}

inline std::string catalog_json(const std::vector<Track>& songs) {
  std::string data;
  for (const Track& t : songs) {
    data += fmt::format(
        R"({}{{"id":{},"title":"{}","artist":"{}","category":"{}","duration":{},"file_url":"{}"}})",
        data.empty() ? "" : ",", t.id, t.title, t.artist, t.category, t.duration, t.file_url);
  }
  return R"({"data":[)" + data + "]}";
}

// ---- The paced catalog -------------------------------------------------------------------------

// One reply the catalog will give. A held reply waits until the test releases it, so the test
// decides the order in which requests in flight end.
class Reply {
 public:
  Reply(int status, std::string body, bool held)
      : status_(status), body_(std::move(body)), released_(!held) {}

  void release() { released_ = true; }
  // True once the whole reply has been written to the connection.
  [[nodiscard]] bool served() const { return served_; }
  [[nodiscard]] bool requested() const { return requested_; }

  void serve(testing::Exchange& exchange) {
    requested_ = true;
    while (!released_ && exchange.pause(2ms)) {
    }
    if (!released_) {
      return;  // the server is stopping
    }
    exchange.respond(status_, reason(status_), body_,
                     status_ == 200 ? "application/octet-stream" : "text/plain");
    served_ = true;
  }

 private:
  static std::string_view reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 404:
        return "Not Found";
      case 500:
        return "Internal Server Error";
      case 503:
        return "Service Unavailable";
      default:
        return "";
    }
  }
  int status_;
  std::string body_;
  std::atomic<bool> released_;
  std::atomic<bool> served_ = false;
  std::atomic<bool> requested_ = false;
};

// The replies of each target, given in the order requests arrive; the last one answers every
// request after it.
class Replies {
 public:
  std::shared_ptr<Reply> add(const std::string& target, int status, std::string body,
                             bool held = false) {
    auto reply = std::make_shared<Reply>(status, std::move(body), held);
    const std::scoped_lock lock{mutex_};
    queues_[target].push_back(reply);
    return reply;
  }

  void serve(testing::Exchange& exchange) {
    std::shared_ptr<Reply> reply;
    {
      const std::scoped_lock lock{mutex_};
      auto found = queues_.find(exchange.request().target);
      if (found == queues_.end() || found->second.empty()) {
        exchange.respond(404, "Not Found", "no such thing", "text/plain");
        return;
      }
      reply = found->second.front();
      if (found->second.size() > 1) {
        found->second.pop_front();
      }
    }
    reply->serve(exchange);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::deque<std::shared_ptr<Reply>>> queues_;
};

// ---- The mounted view --------------------------------------------------------------------------

inline constexpr double DEVICE_RATE = 48000.0;
// Calm's right channel, a song's tone at the default levels, and what counts as silence.
inline constexpr double CALM_RIGHT_HZ = 230.0;
inline constexpr double FOCUS_RIGHT_HZ = 240.0;
inline constexpr double HEARD = 0.05;
inline constexpr double SILENT = 0.01;

class HomeFlow : public ::testing::Test {
 protected:
  HomeFlow() {
    server.fallback([this](testing::Exchange& exchange) { replies.serve(exchange); });
  }

  void TearDown() override {
    EXPECT_EQ(session.dom().errors(), std::vector<std::string>{}) << "malformed patches";
  }

  // Mounts the view against the local catalog and the test output; the catalog's replies must
  // be set before, as the view asks for the song list at once.
  void open() {
    auto services = std::make_shared<Services>(
        Services{.sound_host = host,
                 .catalog = CatalogService{.base_url = server.base_url(),
                                           .extra_ca_pem = testing::test_certificates().ca_pem,
                                           .timeout = 10s}});
    ui::Context context;
    context.provide(std::move(services));
    if (media) {
      context.provide(std::make_shared<shell::MediaSessionLink>(shell::MediaSessionLink{media}));
    }
    session.mount(ui::component<Home>(), std::move(context));
  }

  std::shared_ptr<Reply> serve_catalog(const std::vector<Track>& songs, bool held = false) {
    return replies.add("/api/songs", 200, catalog_json(songs), held);
  }
  std::shared_ptr<Reply> serve_song(const Track& song, std::string bytes, bool held = false) {
    return replies.add(song.file_url, 200, std::move(bytes), held);
  }
  // Mounts the view on a catalog of these songs and waits for their cards.
  void open_with(const std::vector<Track>& songs) {
    serve_catalog(songs);
    open();
    ASSERT_TRUE(wait_until([&] { return !loading_catalog(); })) << "the catalog never arrived";
    ASSERT_EQ(texts("track-card__title").size(), songs.size());
  }

  // Runs the view's loop in real time until done() holds: network results come from the I/O
  // thread. The virtual clock does not move meanwhile. The loop wakes only for work posted to it,
  // so done() is asked again every few milliseconds for what the server's threads change.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!session.loop().run_until(done, 5ms)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
    }
    return true;
  }
  // For a reply that must change nothing on screen: waits until it is written, then gives the
  // client time to hand it to the view.
  void let_arrive(const Reply& reply) {
    ASSERT_TRUE(wait_until([&] { return reply.served(); }));
    session.loop().run_until([] { return false; }, 300ms);
  }
  void wait_requested(const Reply& reply) {
    ASSERT_TRUE(wait_until([&] { return reply.requested(); })) << "no request came";
  }

  // ---- the page

  ui::TestDom& dom() { return session.dom(); }
  std::vector<std::string> texts(std::string_view cls) {
    std::vector<std::string> out;
    for (const ui::NodeId id : dom().by_class(cls)) {
      out.push_back(dom().text(id));
    }
    return out;
  }
  // The text of the one element with that class; "" when there is none.
  std::string text_of(std::string_view cls) {
    const auto all = texts(cls);
    EXPECT_LE(all.size(), 1U) << cls;
    return all.empty() ? "" : all.front();
  }
  bool shows(std::string_view cls) { return !dom().by_class(cls).empty(); }
  bool loading_catalog() {
    const auto lines = texts("catalog-status");
    return std::ranges::find(lines, "LOADING CATALOG\u2026") != lines.end();
  }
  bool loading_audio() { return shows("track-loading"); }
  std::optional<std::string> deck_error() {
    const auto errors = dom().by_class("deck-error");
    if (errors.empty()) {
      return std::nullopt;
    }
    EXPECT_EQ(dom().attr(errors.front(), "role"), "alert");
    return dom().text(errors.front());
  }
  std::string music_readout() { return text_of("deck-music-readout"); }
  std::string status_text() { return text_of("transport-status"); }
  std::string timer_message() { return text_of("timer-message"); }

  void press(std::string_view aria_label) {
    const auto id = dom().one_by_aria_label(aria_label);
    ASSERT_TRUE(id.has_value()) << "no single element labelled " << aria_label;
    session.click(*id);
  }
  void press_text(std::string_view cls, std::string_view text) {
    for (const ui::NodeId id : dom().by_class(cls)) {
      if (dom().text(id) == text) {
        session.click(id);
        return;
      }
    }
    ADD_FAILURE() << "no ." << cls << " reading " << text;
  }
  void choose(const Track& song) { press("Select song " + song.title + ", " + song.artist); }
  void play() {
    press("Play");
    ASSERT_EQ(deck_error(), std::nullopt);
    ASSERT_EQ(status_text(), "TAPE RUNNING");
  }
  std::optional<std::string> pressed(std::string_view aria_label) {
    const auto id = dom().one_by_aria_label(aria_label);
    return id ? dom().attr(*id, "aria-pressed") : std::nullopt;
  }
  // Starts the 25-minute sleep timer and lets it run out.
  void run_out_sleep_timer() {
    press_text("timer-option", "25");
    press_text("timer-control", "START");
    session.advance(25min + 1s);
    ASSERT_EQ(timer_message(), "SESSION COMPLETE");
  }

  // ---- the sound

  // Pulls the mix as the device would, a little faster than real time so the decoding worker
  // keeps ahead; the first tenth of a second (rate converters starting, a queue just swapped) is
  // let go.
  std::vector<float> listen(double seconds = 0.3) {
    pull(0.1);
    return pull(seconds);
  }
  std::vector<float> pull(double seconds) {
    const auto frames = static_cast<std::size_t>(seconds * DEVICE_RATE);
    std::vector<float> out(frames * 2);
    for (std::size_t done = 0; done < frames; done += 480) {
      const std::size_t n = std::min<std::size_t>(480, frames - done);
      host->render(std::span<float>{out.data() + done * 2, n * 2});
      std::this_thread::sleep_for(2500us);
    }
    return out;
  }
  static float peak(const std::vector<float>& mix) {
    float most = 0.0F;
    for (const float v : mix) {
      most = std::max(most, std::abs(v));
    }
    return most;
  }
  static double level(const std::vector<float>& mix, double hz, std::size_t ch = 1) {
    return testing::tone_amplitude(testing::channel(mix, 2, ch), DEVICE_RATE, hz);
  }

  Replies replies;
  testing::HttpsTestServer server{testing::test_certificates().server_certificate,
                                  testing::test_certificates().server_key};
  std::shared_ptr<sound::TestHost> host = std::make_shared<sound::TestHost>();
  // The desktop's media controls, when a test gives the view some before open().
  std::shared_ptr<shell::MediaSession> media;
  ui::TestSession session;
};

}  // namespace velmora::flows
