// A night of sound server restarts, by hand: the real program plays Calm with a song under a
// private Xvfb and a private PulseAudio server (recorded all along), the server is stopped and
// started again every RESTART seconds and the song switched every SWITCH seconds, for MINUTES
// minutes. Nobody touches the deck after the first PLAY except to choose songs.
//
//   recovery_soak [MINUTES] [RESTART] [SWITCH]     (30, 120 and 30 by default)
//
// For each restart it prints how long the server took to answer again; how long after that the
// deck saw the sound back (its error line cleared, which happens when the new stream plays); when
// the recording first carried sound (a recorder started on a fresh server cannot place its first
// second well, so this figure is rough); whether the deck showed the loss while away; and whether
// 220 Hz left and 230 Hz right were heard 2 to 3 s after the server answered. Every minute it
// prints the program's resident memory and thread count (from /proc), so a leak or a thread left
// behind by each reconnection shows as a trend. It ends with the figures side by side: the
// recoveries' median and worst against the 2 s the program promises, and memory and threads at the
// first and last sample.
//
// The catalog service runs on the address the program is built for; with that port taken this
// cannot run (a network namespace of its own, `unshare -n` with the loopback up, is one way).

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "listening_world.hpp"
#include "signal.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::testing::TimedCapture;
using Clock = std::chrono::steady_clock;

constexpr double RATE = TimedCapture::RATE;
const std::string LOST_TEXT =
    "The sound output has gone away. Velmora will play on by itself as soon as it is back.";
const char* SONGS[] = {"Rainy Window", "Late Bus Home", "Warm Static", "Paper Lanterns"};

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct ProcessFigures {
  long rss_kb = -1;
  long threads = -1;
};

ProcessFigures figures_of(pid_t pid) {
  std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
  ProcessFigures out;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      out.rss_kb = std::stol(line.substr(6));
    } else if (line.starts_with("Threads:")) {
      out.threads = std::stol(line.substr(8));
    }
  }
  return out;
}

// The first moment at or after `from` the capture carries sound, looking `within` ahead.
std::optional<Clock::time_point> sound_starts(TimedCapture& capture, Clock::time_point from,
                                              Clock::duration within) {
  if (!capture.wait_until(from + within, std::chrono::milliseconds{30000})) {
    return std::nullopt;
  }
  const double a = std::max(0.0, capture.frame_at(from));
  const double b = std::max(0.0, capture.frame_at(from + within));
  const auto samples = capture.samples(static_cast<std::size_t>(a), static_cast<std::size_t>(b));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) > 0.01F) {
      return from + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(i / 2) / RATE));
    }
  }
  return std::nullopt;
}

bool click_on(velmora::testing::DesktopSession& desktop, const std::string& element) {
  const auto box = desktop.box(element);
  return box && desktop.click(box->centre_x(), box->centre_y());
}

bool choose_song(velmora::testing::DesktopSession& desktop, const std::string& title) {
  return click_on(desktop,
                  "[...document.querySelectorAll('.track-card')].find(e => "
                  "e.querySelector('.track-card__title')?.textContent === " +
                      velmora::testing::js_string(title) + ")");
}

struct Restart {
  double server_up = 0;     // s from the stop to the server answering again
  double recovered = -1;    // s from the server answering to sound; -1: none within 10 s
  double deck_back = -1;    // s from the server answering to the deck's error line clearing
  bool loss_shown = false;  // the deck showed the loss while away
  bool tones = false;       // 220 Hz left and 230 Hz right after the return
};

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 30.0;
  const auto restart_every = std::chrono::seconds{argc > 2 ? std::atoi(argv[2]) : 120};
  const auto switch_every = std::chrono::seconds{argc > 3 ? std::atoi(argv[3]) : 30};
  const std::string artifacts =
      (std::filesystem::temp_directory_path() / "velmora-recovery-soak").string();
  std::filesystem::create_directories(artifacts);

  velmora::testing::ListeningWorld world;
  world.start(VELMORA_PROBED, VELMORA_CATALOG_SERVER, VELMORA_CATALOG_DIR, artifacts);
  if (!world.error.empty()) {
    std::fprintf(stderr, "cannot start: %s\n", world.error.c_str());
    return 1;
  }
  auto& desktop = *world.desktop;
  const pid_t program = desktop.program_pid();
  if (desktop.wait_for("String(document.querySelectorAll('.track-card').length > 0)", "true",
                       20s) != "true" ||
      !click_on(desktop, "document.querySelector('.transport-key:not(.transport-key--stop)')") ||
      !choose_song(desktop, SONGS[0])) {
    std::fprintf(stderr, "could not start playing\n");
    return 1;
  }
  std::printf("soak: %.1f min, server restarted every %lld s, song switched every %lld s\n",
              minutes, static_cast<long long>(restart_every.count()),
              static_cast<long long>(switch_every.count()));

  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(minutes * 60.0));
  auto next_restart = start + restart_every;
  auto next_switch = start + switch_every;
  auto next_sample = start;
  std::size_t song = 0;
  std::vector<Restart> restarts;
  std::vector<ProcessFigures> samples;
  while (Clock::now() < end) {
    const auto now = Clock::now();
    if (now >= next_sample) {
      const ProcessFigures f = figures_of(program);
      samples.push_back(f);
      std::printf("[%6.1f s] memory %ld kB, %ld threads\n", seconds(now - start), f.rss_kb,
                  f.threads);
      std::fflush(stdout);
      next_sample += 60s;
    }
    if (now >= next_switch) {
      song = (song + 1) % std::size(SONGS);
      if (!choose_song(desktop, SONGS[song])) {
        std::printf("[%6.1f s] could not choose %s\n", seconds(now - start), SONGS[song]);
      }
      next_switch += switch_every;
    }
    if (now >= next_restart) {
      Restart r;
      const auto stopped = Clock::now();
      world.capture.reset();
      world.pulse.stop_server();
      r.loss_shown = desktop.wait_for("(document.querySelector('.deck-error')?.textContent ?? '')",
                                      LOST_TEXT, 1s) == LOST_TEXT;
      std::this_thread::sleep_for(500ms);
      if (const std::string error = world.pulse.start_server(); !error.empty()) {
        std::printf("the server did not start again: %s\n", error.c_str());
        break;
      }
      const auto up = Clock::now();
      r.server_up = seconds(up - stopped);
      world.capture = std::make_unique<TimedCapture>(
          std::string{velmora::testing::PrivatePulse::SINK} + ".monitor");
      if (desktop.wait_for("(document.querySelector('.deck-error')?.textContent ?? '')", "", 10s)
              .empty()) {
        r.deck_back = seconds(Clock::now() - up);
      }
      if (const auto heard = sound_starts(*world.capture, up, 10s)) {
        r.recovered = seconds(*heard - up);
        world.capture->wait_until(up + 3s, 5000ms);
        const auto stretch =
            world.capture->samples(static_cast<std::size_t>(world.capture->frame_at(up + 2s)),
                                   static_cast<std::size_t>(world.capture->frame_at(up + 3s)));
        const auto left = velmora::testing::channel(stretch, 2, 0);
        const auto right = velmora::testing::channel(stretch, 2, 1);
        r.tones = velmora::testing::windowed_tone_amplitude(left, RATE, 220.0) > 0.02 &&
                  velmora::testing::windowed_tone_amplitude(right, RATE, 230.0) > 0.02;
      }
      restarts.push_back(r);
      std::printf(
          "[%6.1f s] restart %zu: server back in %.2f s, deck back %.2f s after, sound %s, "
          "loss shown: %s, 220/230 Hz: %s\n",
          seconds(Clock::now() - start), restarts.size(), r.server_up, r.deck_back,
          r.recovered < 0 ? "NOT BACK" : fmt::format("back {:.2f} s after", r.recovered).c_str(),
          r.loss_shown ? "yes" : "NO", r.tones ? "yes" : "NO");
      std::fflush(stdout);
      next_restart += restart_every;
    }
    std::this_thread::sleep_for(100ms);
  }
  samples.push_back(figures_of(program));

  std::vector<double> times;
  int failed = 0;
  for (const Restart& r : restarts) {
    if (r.recovered < 0 || r.deck_back < 0 || !r.loss_shown || !r.tones) {
      ++failed;
    }
    if (r.deck_back >= 0) {
      times.push_back(r.deck_back);
    }
  }
  std::sort(times.begin(), times.end());
  std::printf("\n%.1f min, %zu restarts, %d not fully recovered\n",
              seconds(Clock::now() - start) / 60.0, restarts.size(), failed);
  if (!times.empty()) {
    std::printf(
        "sound back (deck) after the server answered: median %.2f s, worst %.2f s "
        "(promised: 2 s)\n",
        times[times.size() / 2], times.back());
  }
  if (samples.size() >= 2) {
    std::printf("memory %ld kB -> %ld kB, threads %ld -> %ld (first and last sample)\n",
                samples.front().rss_kb, samples.back().rss_kb, samples.front().threads,
                samples.back().threads);
  }
  return failed == 0 ? 0 : 1;
}
