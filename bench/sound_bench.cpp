// The sound figures, each printed beside its reference from the same run:
//  1. CPU time to render ten minutes of the three-layer mix (binaural + ambience + a 44.1 kHz
//     stereo MP3, out at 48 kHz stereo) against sox making the same mix;
//  2. memory added by playing a 10 MB MP3 against the file's size;
//  3. CPU used by real playback of the mix against paplay streaming the same mix pre-rendered,
//     once through the PulseAudio host and once through the SDL host;
//  4. dropouts in two minutes of real playback (default host) while set_volumes runs 1000 times a
//     second and PAUSE and PLAY alternate every two seconds;
//  5. how soon a change is heard (set_volumes, pause, play, stop), from the engine call to the
//     change in the sink's monitor, against the same engine with changes left to wait behind the
//     queued mix (the design before changes were mixed again).
// Real playback goes to a private PulseAudio server's null sink, recorded from its monitor. Usage:
// bench_sound <song.mp3> [--quick] [--no-render] [--no-playback] (--quick: shorter playback
// phases; --no-playback: figure 2 for the decoder alone, pulled without a device).

#include <fmt/core.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <velmora/sound/decoder.hpp>
#include <velmora/sound/mixer.hpp>
#include <velmora/sound/output.hpp>

#include "audio.hpp"
#include "cpu_time.hpp"
#include "private_pulse.hpp"
#include "signal.hpp"
#include "timed_capture.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::sound::Mixer;
using velmora::sound::ResampleQuality;

double rss_mb() {
  std::ifstream statm{"/proc/self/statm"};
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

velmora::sound::SharedBytes read_file(const std::string& path) {
  std::ifstream in{path, std::ios::binary};
  std::vector<char> chars{std::istreambuf_iterator<char>{in}, {}};
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(chars.size());
  std::memcpy(bytes->data(), chars.data(), chars.size());
  return bytes;
}

// CPU seconds of a child command (and its own children), run to its end.
double run_child(const std::vector<std::string>& args) {
  const double before = velmora::bench::cpu_seconds(RUSAGE_CHILDREN);
  std::vector<char*> argv;
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return -1.0;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return velmora::bench::cpu_seconds(RUSAGE_CHILDREN) - before;
}

constexpr double MIX_SECONDS = 600.0;

// Ours: the mixer rendering the three layers offline, as the device callback would.
double render_mix(const velmora::sound::SharedBytes& song, ResampleQuality quality,
                  std::size_t& underruns) {
  const double start = velmora::bench::cpu_seconds(RUSAGE_SELF);
  auto mixer = Mixer::create({48000, 2}, 1024, quality);
  auto binaural = mixer->create_queue();
  auto ambient = mixer->create_queue();
  auto music = mixer->create_queue();
  (void)binaural->append(std::make_unique<velmora::BinauralBeat>(10.0F));
  (void)ambient->append(std::make_unique<velmora::AmbientTone>(174.0F));
  auto decoded = velmora::sound::decode(song);
  if (!decoded) {
    return -1.0;
  }
  velmora::sound::Decoder* decoder = decoded->get();
  (void)music->append(velmora::sound::repeat_forever(std::move(*decoded)));
  std::vector<float> block(1024 * 2);
  const auto frames = static_cast<std::size_t>(MIX_SECONDS * 48000.0);
  for (std::size_t done = 0; done < frames; done += 1024) {
    // Faster than real time, so wait for the decoding worker (it tops up every 40 ms) rather than
    // outrun it. Long sleeps: thousands of short wake-ups would add CPU time of their own.
    while (decoder->buffered_samples() < 2048 * 2 && !decoder->decoded_to_end()) {
      std::this_thread::sleep_for(10ms);
    }
    mixer->render(block);
  }
  underruns = decoder->underrun_samples();
  return velmora::bench::cpu_seconds(RUSAGE_SELF) - start;
}

// The sox command making the same mix: the MP3 decoded, two synthesised layers mixed in, then
// rate-converted to 48 kHz at sox's default quality.
std::vector<std::string> sox_mix(const std::string& song, const std::string& out,
                                 const std::string& seconds) {
  return {"sox",  "-q",    song,   "-t",    out.ends_with(".wav") ? "wav" : "f32",
          out,    "trim",  "0",    seconds, "synth",
          "sine", "mix",   "220",  "sine",  "mix",
          "230",  "synth", "sine", "mix",   "174",
          "rate", "-h",    "48000"};
}

void side_by_side(const char* what, double ours, const char* reference_name, double reference,
                  const char* unit, const char* goal) {
  fmt::print("{:<44} ours {:>9.3f} {:<4} | {:<22} {:>9.3f} {:<4} | ratio {:>6.3f}  ({})\n", what,
             ours, unit, reference_name, reference, unit, reference > 0 ? ours / reference : 0.0,
             goal);
}

// Runs of at least 1 ms of silence inside a signal that is never silent: where the output ran dry.
// Returns when each began, in seconds after from_frame.
std::vector<double> dropouts(const std::vector<float>& capture, std::size_t from_frame,
                             std::size_t to_frame) {
  std::vector<double> at;
  std::size_t run = 0;
  for (std::size_t f = from_frame; f < to_frame && 2 * f < capture.size(); ++f) {
    if (std::abs(capture[2 * f]) < 1e-5F) {
      if (++run == 48) {
        at.push_back(static_cast<double>(f - 47 - from_frame) / 48000.0);
      }
    } else {
      run = 0;
    }
  }
  return at;
}

// CPU seconds of each thread of this process, by name.
std::vector<std::pair<std::string, double>> thread_cpu() {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& entry : std::filesystem::directory_iterator{"/proc/self/task"}) {
    std::ifstream stat{entry.path() / "stat"};
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
      continue;
    }
    std::istringstream rest{line.substr(close + 2)};
    std::vector<std::string> fields{std::istream_iterator<std::string>{rest}, {}};
    if (fields.size() < 13) {
      continue;
    }
    const double ticks = std::stod(fields[11]) + std::stod(fields[12]);  // utime + stime
    out.emplace_back(
        line.substr(open + 1, close - open - 1) + "/" + entry.path().filename().string(),
        ticks / static_cast<double>(sysconf(_SC_CLK_TCK)));
  }
  return out;
}

struct Heard {
  std::string name;
  double median_ms;
  double max_ms;
};

// The binaural sines alone on a private server's null sink: each change made `rounds` times, 400
// ms apart, timed from the engine call to where the 220 Hz level crosses halfway to its new value
// in the monitor (5 ms windows; the capture places frames within about 20 ms).
std::vector<Heard> control_latency(velmora::sound::PulseSettings settings, int rounds) {
  velmora::testing::PrivatePulse pulse;
  if (!pulse.error().empty()) {
    return {};
  }
  using Clock = velmora::testing::TimedCapture::Clock;
  velmora::testing::TimedCapture capture{std::string{velmora::testing::PrivatePulse::SINK} +
                                         ".monitor"};
  std::this_thread::sleep_for(2500ms);
  velmora::AudioEngine engine{velmora::sound::pulse_host(settings)};
  const auto play = [&] {
    (void)engine.play(velmora::STATIONS[0], std::nullopt, nullptr, 100, 0, 100, 100);
  };
  struct Event {
    const char* name;
    std::function<void()> act;
    double level;
  };
  const std::vector<Event> events{
      {"set_volumes, level halved", [&] { engine.set_volumes(100, 0, 50, 100); }, 0.1},
      {"set_volumes, level back", [&] { engine.set_volumes(100, 0, 100, 100); }, 0.2},
      {"pause", [&] { engine.pause(); }, 0.0},
      {"play after pause", play, 0.2},
      {"stop", [&] { engine.stop(); }, 0.0},
      {"play after stop", play, 0.2},
  };
  play();
  std::this_thread::sleep_for(1s);
  std::vector<std::pair<std::size_t, Clock::time_point>> marks;
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t e = 0; e < events.size(); ++e) {
      marks.emplace_back(e, Clock::now());
      events[e].act();
      std::this_thread::sleep_for(400ms);
    }
  }
  capture.wait_until(Clock::now(), 10s);
  const auto level_at = [&](double frame) {
    const auto from = static_cast<std::size_t>(std::max(0.0, frame));
    return velmora::testing::rms(
               velmora::testing::channel(capture.samples(from, from + 240), 2, 0)) *
           std::sqrt(2.0);
  };
  std::vector<std::vector<double>> delays(events.size());
  for (const auto& [e, mark] : marks) {
    const double at = capture.frame_at(mark);
    const double before = level_at(at - 0.1 * 48000);
    const double threshold = (before + events[e].level) / 2;
    const bool falling = events[e].level < before;
    double heard = 400.0;
    for (double f = at - 0.03 * 48000; f < at + 0.39 * 48000; f += 48) {
      const double level = level_at(f);
      if (falling ? level < threshold : level > threshold) {
        heard = (f + 120 - at) / 48.0;
        break;
      }
    }
    delays[e].push_back(heard);
  }
  std::vector<Heard> out;
  for (std::size_t e = 0; e < events.size(); ++e) {
    auto& d = delays[e];
    std::sort(d.begin(), d.end());
    out.push_back({events[e].name, d[d.size() / 2], d.back()});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: {} <song.mp3> [--quick]\n", argv[0]);
    return 2;
  }
  const std::string song_path = argv[1];
  bool quick = false;
  bool render = true;
  bool playback = true;
  for (int i = 2; i < argc; ++i) {
    quick = quick || std::string{argv[i]} == "--quick";
    render = render && std::string{argv[i]} != "--no-render";
    playback = playback && std::string{argv[i]} != "--no-playback";
  }

  // Memory baseline before the song is even read.
  const double rss_start = rss_mb();
  const auto song = read_file(song_path);
  const double file_mb = static_cast<double>(song->size()) / 1048576.0;
  const double rss_loaded = rss_mb();

  if (render) {
    fmt::print(
        "== render {:.0f} s of binaural + ambience + 44.1 kHz stereo MP3 to 48 kHz stereo ==\n",
        MIX_SECONDS);
    const double sox_cpu = run_child(sox_mix(song_path, "/dev/null", "600"));
    for (const auto& [quality, name] :
         {std::pair{ResampleQuality::medium, "libsoxr medium (the mixer's default)"},
          std::pair{ResampleQuality::high, "libsoxr high (sox's own rate -h)"}}) {
      std::size_t underruns = 0;
      const double ours = render_mix(song, quality, underruns);
      side_by_side(name, ours, "sox", sox_cpu, "s", "goal <= 0.5");
      if (underruns != 0) {
        fmt::print("  warning: {} samples of the song were missing\n", underruns);
      }
    }
  }

  if (!playback) {
    // Without a sound server the song still plays into nothing: the decoder alone, pulled for
    // five seconds as the device would pull it.
    const double rss_before = rss_mb();
    auto decoded = velmora::sound::decode(song);
    if (!decoded) {
      fmt::print("decoding failed: {}\n", decoded.error().text());
      return 1;
    }
    velmora::sound::Decoder* decoder = decoded->get();
    auto endless = velmora::sound::repeat_forever(std::move(*decoded));
    std::vector<float> block(2048);
    for (std::size_t pulled = 0; pulled < 5 * 44100 * 2;) {
      const std::size_t missing = decoder->underrun_samples();
      endless->fill(block);
      if (decoder->underrun_samples() != missing) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      pulled += block.size();
    }
    const double rss_playing = rss_mb();
    fmt::print("\n== memory added by a playing {:.1f} MB MP3, decoder alone (no device) ==\n",
               file_mb);
    side_by_side("RSS added by playing (bytes already loaded)", rss_playing - rss_before,
                 "file size", file_mb, "MB", "goal <= 1.5");
    side_by_side("RSS added, reading the file included",
                 rss_playing - rss_before + rss_loaded - rss_start, "file size", file_mb, "MB",
                 "goal <= 1.5");
    return 0;
  }
  velmora::testing::PrivatePulse pulse;
  if (!pulse.error().empty()) {
    fmt::print("real playback skipped: {}\n", pulse.error());
    return 1;
  }
  const velmora::Track track{1, "Bench", "Velmora", "lofi", 655, "/bench.mp3"};
  // CPU through each host in turn, each beside paplay measured right after it.
  bool memory_printed = false;
  using MakeHost = std::shared_ptr<velmora::sound::Host> (*)();
  for (const auto& [host_name, make_host] :
       {std::pair{"PulseAudio", MakeHost{+[] { return velmora::sound::pulse_host(); }}},
        std::pair{"SDL", MakeHost{&velmora::sound::sdl_host}}}) {
    velmora::AudioEngine engine{make_host()};
    if (auto played = engine.play(velmora::STATIONS[0], track, song, 100, 100, 100, 100); !played) {
      fmt::print("play through {} failed: {}\n", host_name, played.error());
      return 1;
    }
    std::this_thread::sleep_for(5s);
    if (!memory_printed) {
      memory_printed = true;
      const double rss_playing = rss_mb();
      fmt::print("\n== memory added by playing a {:.1f} MB MP3 ==\n", file_mb);
      side_by_side("RSS added by playing (bytes already loaded)", rss_playing - rss_loaded,
                   "file size", file_mb, "MB", "goal <= 1.5");
      side_by_side("RSS added, reading the file included", rss_playing - rss_start, "file size",
                   file_mb, "MB", "goal <= 1.5");
    }

    const auto cpu_window = quick ? 5s : 20s;
    const auto threads_before = thread_cpu();
    const double cpu_before = velmora::bench::cpu_seconds(RUSAGE_SELF);
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(cpu_window);
    const double ours_cpu = velmora::bench::cpu_seconds(RUSAGE_SELF) - cpu_before;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    const auto threads_after = thread_cpu();

    const auto window_s = std::to_string(static_cast<int>(wall));
    const std::string premixed = "/tmp/velmora-bench-mix.wav";
    run_child(sox_mix(song_path, premixed, window_s));
    fmt::print("\n== CPU of real playback ({:.0f} s, {} host to PulseAudio) ==\n", wall, host_name);
    // paplay plays at the same time as the engine: the sink mixes both; only CPU is compared.
    const double paplay_cpu = run_child({"paplay", premixed});
    std::remove(premixed.c_str());
    side_by_side(fmt::format("CPU, % of one core, {} host", host_name).c_str(),
                 100.0 * ours_cpu / wall, "paplay of premixed WAV", 100.0 * paplay_cpu / wall, "%",
                 "goal < 0.6 %");
    // GStreamer doing the same job live: two sines and the MP3 decoded, mixed and played.
    const double gst_cpu = run_child({"timeout",
                                      "-s",
                                      "INT",
                                      window_s,
                                      "gst-launch-1.0",
                                      "-q",
                                      "audiomixer",
                                      "name=mix",
                                      "!",
                                      "audio/x-raw,rate=48000,channels=2",
                                      "!",
                                      "pulsesink",
                                      "audiotestsrc",
                                      "freq=220",
                                      "volume=0.2",
                                      "!",
                                      "mix.",
                                      "audiotestsrc",
                                      "freq=174",
                                      "volume=0.2",
                                      "!",
                                      "mix.",
                                      "filesrc",
                                      "location=" + song_path,
                                      "!",
                                      "decodebin",
                                      "!",
                                      "audioconvert",
                                      "!",
                                      "audioresample",
                                      "!",
                                      "mix."});
    side_by_side(fmt::format("CPU, % of one core, {} host", host_name).c_str(),
                 100.0 * ours_cpu / wall, "GStreamer, same mix", 100.0 * gst_cpu / wall, "%",
                 "goal: below GStreamer");
    // The engine played on through both references: its figure over all three windows is the
    // steadier one, as a single window moves by more than a change to the engine does.
    const double ours_all = velmora::bench::cpu_seconds(RUSAGE_SELF) - cpu_before;
    const double wall_all =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    side_by_side(fmt::format("CPU, % of one core, {} host, {:.0f} s", host_name, wall_all).c_str(),
                 100.0 * ours_all / wall_all, "paplay of premixed WAV", 100.0 * paplay_cpu / wall,
                 "%", "goal < 0.6 %");
    fmt::print("by thread:");
    for (const auto& [name, after] : threads_after) {
      double before = 0.0;
      for (const auto& [n, b] : threads_before) {
        if (n == name) {
          before = b;
        }
      }
      fmt::print("  {} {:.2f} %", name, 100.0 * (after - before) / wall);
    }
    fmt::print("\n");
  }

  pulse.start_recording();
  std::this_thread::sleep_for(2s);
  const auto play_start = std::chrono::steady_clock::now();
  std::vector<double> toggles;  // seconds after play_start: pause, play, pause...
  {
    // The default host opens PulseAudio whenever a server answers, as the private one does.
    const char* host_name =
        velmora::sound::pulse_host()->default_output_device() ? "PulseAudio" : "SDL";
    velmora::AudioEngine engine;
    if (auto played = engine.play(velmora::STATIONS[0], track, song, 100, 100, 100, 100); !played) {
      fmt::print("play failed: {}\n", played.error());
      return 1;
    }
    const auto pressure = quick ? 20s : 120s;
    fmt::print(
        "\n== {} s of real playback ({} host, the default) while set_volumes runs 1000 times a "
        "second ==\n",
        std::chrono::duration_cast<std::chrono::seconds>(pressure).count(), host_name);
    const auto pressure_start = std::chrono::steady_clock::now();
    auto next = pressure_start;
    auto next_toggle = pressure_start + 2s;
    bool paused = false;
    std::size_t calls = 0;
    while (std::chrono::steady_clock::now() - pressure_start < pressure) {
      const auto level = static_cast<velmora::Level>(40 + calls % 21);
      engine.set_volumes(100, level, 100, static_cast<velmora::Level>(100 - level));
      ++calls;
      if (std::chrono::steady_clock::now() >= next_toggle) {
        toggles.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - play_start).count());
        if (paused) {
          (void)engine.play(velmora::STATIONS[0], track, song, 100, level, 100,
                            static_cast<velmora::Level>(100 - level));
        } else {
          engine.pause();
        }
        paused = !paused;
        next_toggle += 2s;
      }
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
    const double pressure_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - pressure_start).count();
    fmt::print("set_volumes calls: {} ({:.0f} per second)\n", calls,
               static_cast<double>(calls) / pressure_s);
  }
  const double played_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - play_start).count();
  // The reference for dropouts: paplay streaming the same mix, premixed, through the same server
  // on the same machine for a minute, recorded the same way.
  std::this_thread::sleep_for(1s);
  const std::string reference_mix = "/tmp/velmora-bench-reference.wav";
  const std::string reference_s = quick ? "20" : "60";
  run_child(sox_mix(song_path, reference_mix, reference_s));
  const auto reference_start = std::chrono::steady_clock::now();
  run_child({"paplay", reference_mix});
  std::remove(reference_mix.c_str());
  const double reference_offset =
      std::chrono::duration<double>(reference_start - play_start).count();
  std::this_thread::sleep_for(2500ms);
  pulse.stop_recording();
  const auto capture = pulse.capture();
  std::size_t onset = 0;
  while (2 * onset < capture.size() && std::abs(capture[2 * onset]) < 0.02F) {
    ++onset;
  }
  // Everything from the onset to where the engine stopped is counted; each dropout is listed with
  // its time so the stream's start and end can be told apart from steady playback.
  const auto end = onset + static_cast<std::size_t>(played_s * 48000.0);
  // Silence while paused is no dropout: from 50 ms before each PAUSE to 150 ms after the next
  // PLAY is left out (the onset stands for play_start, so times shift by the start's delay).
  const auto while_playing = [&](double t) {
    for (std::size_t i = 0; i < toggles.size(); i += 2) {
      const double resumed = i + 1 < toggles.size() ? toggles[i + 1] : played_s;
      if (t > toggles[i] - 0.05 && t < resumed + 0.15) {
        return false;
      }
    }
    return true;
  };
  auto gaps = dropouts(capture, onset, end);
  std::erase_if(gaps, [&](double t) { return !while_playing(t); });
  const auto steady = static_cast<double>(std::count_if(
      gaps.begin(), gaps.end(), [&](double t) { return t > 1.0 && t < played_s - 1.0; }));
  side_by_side("dropouts (>= 1 ms of silence), all playback", static_cast<double>(gaps.size()),
               "goal", 0.0, "", "goal 0");
  side_by_side("dropouts, first and last second left out", steady, "goal", 0.0, "", "goal 0");
  for (const double t : gaps) {
    fmt::print("  dropout at {:.3f} s after the onset\n", t);
  }
  // paplay's sound starts somewhat after it was started: find it after the engine's last sound.
  std::size_t reference_onset = onset + static_cast<std::size_t>(reference_offset * 48000.0);
  while (2 * reference_onset < capture.size() && std::abs(capture[2 * reference_onset]) < 0.02F) {
    ++reference_onset;
  }
  const double reference_seconds = std::stod(reference_s);
  const auto reference_gaps =
      dropouts(capture, reference_onset + 48000,
               reference_onset + static_cast<std::size_t>((reference_seconds - 1.0) * 48000.0));
  const double ours_per_minute = 60.0 * steady / (played_s - 2.0);
  const double reference_per_minute =
      60.0 * static_cast<double>(reference_gaps.size()) / (reference_seconds - 2.0);
  side_by_side("dropouts per minute, steady playback", ours_per_minute, "paplay, premixed",
               reference_per_minute, "/min", "goal 0");
  fmt::print("captured {:.1f} s of audio after the onset\n",
             static_cast<double>(capture.size() / 2 - onset) / 48000.0);

  fmt::print("\n== how soon a change is heard (PulseAudio host, 20 rounds) ==\n");
  const auto ours = control_latency(velmora::sound::PulseSettings{}, quick ? 5 : 20);
  const auto before =
      control_latency(velmora::sound::PulseSettings{.rerender_queued = false}, quick ? 5 : 20);
  if (ours.empty() || before.empty()) {
    fmt::print("control latency: no capture\n");
    return 1;
  }
  for (std::size_t e = 0; e < ours.size(); ++e) {
    side_by_side(fmt::format("{}: median", ours[e].name).c_str(), ours[e].median_ms,
                 "change waits in queue", before[e].median_ms, "ms", "goal < 50");
    side_by_side(fmt::format("{}: max", ours[e].name).c_str(), ours[e].max_ms,
                 "change waits in queue", before[e].max_ms, "ms", "goal < 100");
  }
  return 0;
}
