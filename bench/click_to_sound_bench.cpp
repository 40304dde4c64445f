// From a click on PLAY in the real window to the first sound at the output, beside what the sound
// server alone needs to start a stream (paplay of a short tone through the same server), in one
// run on a private Xvfb (with openbox) and a private PulseAudio server whose null sink is the
// default output.
//
//   click_to_sound_bench [TRIALS]        (10 by default)
//
// How it measures. The program is the real one (the probed copy of the entry point, which only
// adds a page reader, used here to find the PLAY and STOP keys). The pointer rests on PLAY and the
// click is pressed through the XTEST extension, as xdotool does, but from this process: the mark
// is taken once the press has reached the X server (a round trip, printed as "press confirmed
// within"; starting an xdotool process alone takes 50 to 150 ms on this machine, far too vague).
// The sink's monitor is recorded all along through parecord with 20 ms fragments into a pipe; the
// moments at which fragments arrive place the recording on the same steady clock (see
// timed_capture.hpp). The figure is the time from the mark to the first sample above -60 dBFS.
// Each trial then presses STOP, waits for silence, and starts paplay of a 0.3 s tone, the mark
// taken just before the process starts: the reference pays process start, connection, stream
// set-up and the server's buffering, which is what the server needs to start any stream.
//
// Beside the sound, the page notes when the deck first reads TAPE RUNNING (a mutation observer,
// on the wall clock), which splits the delay into the way through the window, the page and the
// handler, and the way through the audio output.
//
// Error bars. The recording's placement errs by about one fragment (20 ms), the same for both
// figures; the click's mark by at most the printed round trip. The very first PLAY opens the
// output device and is shown on its own line; medians and 90th percentiles are over the trials
// after it. Other work on the machine (compilers) moves every figure: compare the two columns of
// one run, and repeat on a quiet machine.

#include <fmt/core.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "desktop_session.hpp"
#include "private_pulse.hpp"
#include "timed_capture.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::testing::TimedCapture;
using Clock = std::chrono::steady_clock;

constexpr float SILENCE = 0.001F;  // -60 dBFS; the null sink's silence is exact zeros

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A 0.3 s, 1 kHz tone at half scale as 48 kHz 16-bit stereo WAV.
void write_tone(const std::string& path) {
  constexpr int rate = 48000;
  constexpr int frames = rate * 3 / 10;
  std::ofstream out{path, std::ios::binary};
  const auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      out.put(static_cast<char>((v >> (8U * static_cast<unsigned>(i))) & 0xFFU));
    }
  };
  const std::uint32_t data = frames * 4;
  out.write("RIFF", 4);
  put(36 + data, 4);
  out.write("WAVEfmt ", 8);
  put(16, 4);
  put(1, 2);
  put(2, 2);
  put(rate, 4);
  put(rate * 4, 4);
  put(4, 2);
  put(16, 2);
  out.write("data", 4);
  put(data, 4);
  for (int i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(
        std::lround(16383.0 * std::sin(2.0 * M_PI * 1000.0 * i / static_cast<double>(rate))));
    put(static_cast<std::uint16_t>(v), 2);
    put(static_cast<std::uint16_t>(v), 2);
  }
}

// The time from `mark` to the first sound after it, waiting up to `limit` for it.
std::optional<double> first_sound_after(const TimedCapture& capture, Clock::time_point mark,
                                        Clock::duration limit) {
  const auto deadline = Clock::now() + limit + 2s;
  const double from = std::max(0.0, capture.frame_at(mark));
  while (Clock::now() < deadline) {
    const auto samples = capture.samples(static_cast<std::size_t>(from), capture.frames());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (std::abs(samples[i]) > SILENCE) {
        const double frame = std::floor(from) + static_cast<double>(i / 2);
        return (frame - capture.frame_at(mark)) / TimedCapture::RATE * 1000.0;
      }
    }
    if (static_cast<double>(capture.frames()) - from >
        TimedCapture::RATE * std::chrono::duration<double>(limit).count()) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Waits until the last 200 ms of the recording are silent.
bool wait_for_silence(const TimedCapture& capture) {
  const auto deadline = Clock::now() + 5s;
  const auto window = static_cast<std::size_t>(0.2 * TimedCapture::RATE);
  while (Clock::now() < deadline) {
    const std::size_t end = capture.frames();
    if (end > window) {
      const auto tail = capture.samples(end - window, end);
      if (std::all_of(tail.begin(), tail.end(), [](float v) { return std::abs(v) <= SILENCE; })) {
        return true;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// What the server says of the playing streams: how much each one keeps queued ahead.
std::string server_view_of_streams() {
  const auto listed = velmora::testing::run({"pactl", "list", "sink-inputs"});
  std::string out;
  std::istringstream lines{listed.out};
  for (std::string line; std::getline(lines, line);) {
    const auto text = line.find_first_not_of(" \t");
    if (text != std::string::npos && (line.compare(text, 14, "Buffer Latency") == 0 ||
                                      line.compare(text, 12, "Sink Latency") == 0)) {
      out += (out.empty() ? "" : ", ") + line.substr(text);
    }
  }
  return out.empty() ? "(not reported)" : out;
}

struct Stats {
  double median = 0;
  double p90 = 0;
  double min = 0;
  double max = 0;
};

Stats stats(std::vector<double> v) {
  if (v.empty()) {
    return {};
  }
  std::sort(v.begin(), v.end());
  const auto rank = [&](double q) {
    const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
  };
  const double median =
      v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
  return {median, rank(0.9), v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int trials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  char pattern[] = "/tmp/velmora-click-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    return 1;
  }
  const std::string work = pattern;
  const std::string tone = work + "/tone.wav";
  write_tone(tone);

  velmora::testing::PrivatePulse pulse;
  if (!pulse.error().empty()) {
    fmt::print(stderr, "PulseAudio: {}\n", pulse.error());
    return 1;
  }
  velmora::testing::DesktopSession desktop{work};
  if (!desktop.error().empty()) {
    fmt::print(stderr, "{}\n", desktop.error());
    return 1;
  }
  TimedCapture capture{std::string{velmora::testing::PrivatePulse::SINK} + ".monitor"};
  if (!desktop.launch(VELMORA_PROBED, "Velmora")) {
    fmt::print(stderr, "{}\n", desktop.error());
    return 1;
  }
  const auto play = desktop.box_of(".transport-key:not(.transport-key--stop)");
  const auto stop = desktop.box_of(".transport-key--stop");
  if (!play || !stop) {
    fmt::print(stderr, "the transport keys were not found\n");
    return 1;
  }
  // An idle null sink takes about two seconds before it delivers promptly.
  std::this_thread::sleep_for(2500ms);

  std::string stream_latency;
  std::vector<double> ours;
  std::vector<double> shown;
  std::vector<double> reference;
  std::vector<double> click_spans;
  // The page notes when the deck first reads TAPE RUNNING, on the wall clock (the web process
  // has its own monotonic origin); the bench takes the wall clock beside its mark.
  const std::string watch =
      "window.__running = 0; new MutationObserver((m, o) => { if (document.querySelector("
      "'.transport-status').textContent === 'TAPE RUNNING') { window.__running = "
      "performance.timeOrigin + performance.now(); o.disconnect(); } }).observe(document.body, "
      "{subtree: true, childList: true, characterData: true}); 'watching'";
  fmt::print(
      "trial   PLAY click -> sound   (deck shows it)   paplay start -> sound   press within\n");
  for (int trial = 0; trial <= trials; ++trial) {
    if (!wait_for_silence(capture)) {
      fmt::print(stderr, "the output did not fall silent\n");
      return 1;
    }
    desktop.move_to(play->centre_x(), play->centre_y());
    desktop.evaluate(watch);
    std::this_thread::sleep_for(300ms);
    const auto before = Clock::now();
    const auto mark = desktop.click_here();
    const double mark_wall_ms = std::chrono::duration<double, std::milli>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count() -
                                ms(Clock::now() - mark);
    const auto heard = first_sound_after(capture, mark, 3s);
    if (!heard) {
      fmt::print(stderr, "trial {}: no sound within 3 s of PLAY\n", trial);
      return 1;
    }
    const double deck_ms =
        std::stod(desktop.evaluate("String(window.__running)").value_or("0")) - mark_wall_ms;
    std::this_thread::sleep_for(300ms);
    if (trial == 0) {
      stream_latency = server_view_of_streams();
    }
    desktop.click(stop->centre_x(), stop->centre_y());
    if (!wait_for_silence(capture)) {
      fmt::print(stderr, "the output did not fall silent after STOP\n");
      return 1;
    }
    std::this_thread::sleep_for(300ms);

    const auto started = Clock::now();
    velmora::testing::Child player{{"paplay", tone}, {}};
    const auto reached = first_sound_after(capture, started, 3s);
    player.wait_for(5s);
    if (!reached) {
      fmt::print(stderr, "trial {}: paplay made no sound within 3 s\n", trial);
      return 1;
    }
    if (trial == 0) {
      fmt::print("first   {:7.1f} ms {:13.1f} ms {:17.1f} ms {:17.1f} ms   (opens the device)\n",
                 *heard, deck_ms, *reached, ms(mark - before));
      continue;
    }
    ours.push_back(*heard);
    shown.push_back(deck_ms);
    reference.push_back(*reached);
    click_spans.push_back(ms(mark - before));
    fmt::print("{:5}   {:7.1f} ms {:13.1f} ms {:17.1f} ms {:17.1f} ms\n", trial, *heard, deck_ms,
               *reached, ms(mark - before));
  }
  desktop.close_window(10s);

  const Stats a = stats(ours);
  const Stats d = stats(shown);
  const Stats b = stats(reference);
  const Stats c = stats(click_spans);
  fmt::print("\nover {} trials after the first       median     p90     min     max\n", trials);
  fmt::print("PLAY click -> first sound        {:8.1f} {:7.1f} {:7.1f} {:7.1f} ms\n", a.median,
             a.p90, a.min, a.max);
  fmt::print("paplay start -> first sound      {:8.1f} {:7.1f} {:7.1f} {:7.1f} ms\n", b.median,
             b.p90, b.min, b.max);
  fmt::print("PLAY click -> deck shows it      {:8.1f} {:7.1f} {:7.1f} {:7.1f} ms\n", d.median,
             d.p90, d.min, d.max);
  fmt::print("press confirmed within           {:8.1f} {:7.1f} {:7.1f} {:7.1f} ms\n", c.median,
             c.p90, c.min, c.max);
  fmt::print("the program's stream while playing, as the server reports it: {}\n", stream_latency);
  fmt::print("ratio of medians (ours / paplay): {:.2f}; goal, median under 20 ms: {}\n",
             b.median > 0 ? a.median / b.median : 0.0, a.median < 20.0 ? "met" : "missed");
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  return 0;
}
