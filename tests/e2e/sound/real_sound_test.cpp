// Real sound end to end: the engine plays the first station through each host (PulseAudio directly,
// and SDL) on a private PulseAudio server's default output (a null sink); a recorder of the sink's
// monitor captures what came out.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "audio.hpp"
#include "child_process.hpp"
#include "components/player.hpp"
#include "private_pulse.hpp"
#include "signal.hpp"
#include "timed_capture.hpp"
#include "wav.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::channel;
using testing::db;
using testing::tone_amplitude;

constexpr double RATE = 48000.0;

std::vector<double> window(const std::vector<double>& x, double from_s, double to_s) {
  const auto a = static_cast<std::size_t>(from_s * RATE);
  const auto b = std::min(x.size(), static_cast<std::size_t>(to_s * RATE));
  return a < b ? std::vector<double>(x.begin() + static_cast<long>(a),
                                     x.begin() + static_cast<long>(b))
               : std::vector<double>{};
}

struct HostCase {
  const char* name;
  std::shared_ptr<sound::Host> (*make)();
  friend void PrintTo(const HostCase& host, std::ostream* out) { *out << host.name; }
};

class RealSound : public ::testing::TestWithParam<HostCase> {};

TEST_P(RealSound, FirstStationIs220HzLeftAnd230HzRightAtTheLevelsOfTheGainFormula) {
  testing::PrivatePulse pulse;
  ASSERT_EQ(pulse.error(), "");
  // An idle null sink takes about two seconds to start delivering: record well before playing.
  pulse.start_recording();
  std::this_thread::sleep_for(2s);

  {
    AudioEngine engine{GetParam().make()};
    const auto played = engine.play(STATIONS[0], std::nullopt, nullptr, 100, 100, 100, 100);
    ASSERT_TRUE(played) << played.error();
    std::this_thread::sleep_for(3s);
    engine.set_volumes(50, 100, 60, 100);  // binaural 0.5 x 0.6 = 0.3, ambient 0.5
    std::this_thread::sleep_for(3s);
  }
  std::this_thread::sleep_for(2500ms);  // what is still on its way through the server
  pulse.stop_recording();

  const auto samples = pulse.capture();
  const auto left = channel(samples, 2, 0);
  const auto right = channel(samples, 2, 1);
  ASSERT_GT(left.size(), static_cast<std::size_t>(8 * RATE)) << "the capture is too short";
  const auto onset =
      std::find_if(left.begin(), left.end(), [](double v) { return std::abs(v) > 0.02; });
  ASSERT_NE(onset, left.end()) << "nothing was heard";
  const double t0 = static_cast<double>(onset - left.begin()) / RATE;

  // Measured in 200 ms blocks, each a clean window for the tones at least 9 Goertzel bins apart.
  // A block the server left partly silent (the stream ran dry on a busy machine) is left out, and
  // every figure is the median over the blocks of a phase, so a stray dropout cannot move it.
  struct Block {
    double at;
    bool gap;
    double left_220, right_230, left_174, right_174, left_peak, right_peak;
  };
  std::vector<Block> blocks;
  for (double t = t0 + 0.2; t + 0.2 <= static_cast<double>(left.size()) / RATE; t += 0.2) {
    const auto l = window(left, t, t + 0.2);
    const auto r = window(right, t, t + 0.2);
    bool gap = false;
    for (double u = t; u + 0.01 <= t + 0.2 && !gap; u += 0.01) {
      gap = testing::rms(window(left, u, u + 0.01)) < 0.01;
    }
    blocks.push_back(Block{t, gap, tone_amplitude(l, RATE, 220.0), tone_amplitude(r, RATE, 230.0),
                           tone_amplitude(l, RATE, 174.0), tone_amplitude(r, RATE, 174.0), 0.0,
                           0.0});
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const auto median_of = [&](double from, double to, double Block::*field) {
    std::vector<double> v;
    for (const auto& b : blocks) {
      if (!b.gap && b.at >= from && b.at + 0.2 <= to) {
        v.push_back(b.*field);
      }
    }
    return std::pair{median(v), v.size()};
  };
  const double full = median_of(t0, t0 + 1.2, &Block::left_220).first;
  // The server may start the stream late, so the level change is found in the capture rather than
  // assumed three seconds in: the first block from which on the 220 Hz tone stays clearly lower.
  double change = 0.0;
  for (std::size_t i = 0; i + 5 < blocks.size() && change == 0.0; ++i) {
    bool lower = blocks[i].at > t0 + 1.0;
    for (std::size_t k = i; k < i + 5 && lower; ++k) {
      lower = blocks[k].gap || (blocks[k].left_220 < 0.6 * full && blocks[k].left_220 > 0.1 * full);
    }
    if (lower && !blocks[i].gap) {
      change = blocks[i].at;
    }
  }
  ASSERT_GT(change, t0 + 1.2) << "no level change found in the capture";
  const double a_from = t0;
  const double a_to = change - 0.2;
  const double b_from = change + 0.4;
  const double b_to = change + 2.4;
  ASSERT_GE(median_of(a_from, a_to, &Block::left_220).second, 4U) << "too little clean sound";
  ASSERT_GE(median_of(b_from, b_to, &Block::left_220).second, 6U) << "too little clean sound";

  // The frequencies, from the clean blocks of the full-level phase.
  std::vector<double> left_peaks;
  std::vector<double> right_peaks;
  for (const auto& b : blocks) {
    if (!b.gap && b.at >= a_from && b.at + 0.2 <= a_to) {
      left_peaks.push_back(
          testing::peak_hz(window(left, b.at, b.at + 0.2), RATE, 200.0, 250.0, 0.05));
      right_peaks.push_back(
          testing::peak_hz(window(right, b.at, b.at + 0.2), RATE, 200.0, 250.0, 0.05));
    }
  }
  EXPECT_NEAR(median(left_peaks), 220.0, 1.0);
  EXPECT_NEAR(median(right_peaks), 230.0, 1.0);

  // Full levels: the binaural sines at their own amplitude of 0.2. Then each layer moves by its
  // gain: binaural (50 / 100) x (60 / 100) = 0.3, ambient (50 / 100) x (100 / 100) = 0.5.
  const double l_a = median_of(a_from, a_to, &Block::left_220).first;
  const double r_a = median_of(a_from, a_to, &Block::right_230).first;
  const double l_b = median_of(b_from, b_to, &Block::left_220).first;
  const double r_b = median_of(b_from, b_to, &Block::right_230).first;
  const double amb_l = db(median_of(b_from, b_to, &Block::left_174).first /
                          median_of(a_from, a_to, &Block::left_174).first);
  const double amb_r = db(median_of(b_from, b_to, &Block::right_174).first /
                          median_of(a_from, a_to, &Block::right_174).first);
  std::printf("capture: peaks %.2f Hz left, %.2f Hz right; 220 Hz at %.4f (%.2f dB of 0.2)\n",
              median(left_peaks), median(right_peaks), l_a, db(l_a / 0.2));
  std::printf(
      "after set_volumes: binaural %.2f / %.2f dB, ambient %.2f / %.2f dB "
      "(formula %.2f and %.2f dB)\n",
      db(l_b / l_a), db(r_b / r_a), amb_l, amb_r, db(0.3), db(0.5));
  EXPECT_NEAR(db(l_a / 0.2), 0.0, 1.0) << l_a;
  EXPECT_NEAR(db(r_a / 0.2), 0.0, 1.0) << r_a;
  EXPECT_NEAR(db(l_b / l_a), db(0.3), 1.0);
  EXPECT_NEAR(db(r_b / r_a), db(0.3), 1.0);
  EXPECT_NEAR(amb_l, db(0.5), 1.0);
  EXPECT_NEAR(amb_r, db(0.5), 1.0);
}

// PLAY from silence, on the device opened and again after a STOP, while the server still holds a
// third of a second of what was mixed before: it must be heard at once, not after that buffer.
TEST(RealSoundStart, PlayFromSilenceIsHeardWithinAFewFrames) {
  testing::PrivatePulse pulse;
  ASSERT_EQ(pulse.error(), "");
  testing::TimedCapture capture{std::string{testing::PrivatePulse::SINK} + ".monitor"};
  ASSERT_TRUE(capture.started());
  std::this_thread::sleep_for(2500ms);  // an idle null sink first mixes ahead in one burst

  AudioEngine engine{sound::pulse_host()};
  const auto heard_after = [&](testing::TimedCapture::Clock::time_point mark) {
    EXPECT_TRUE(capture.wait_until(mark + 1s, 10s));
    const double from = capture.frame_at(mark);
    const auto first = static_cast<std::size_t>(std::max(0.0, from));
    const std::vector<float> after = capture.samples(first, first + 48000);
    const auto onset =
        std::find_if(after.begin(), after.end(), [](float v) { return std::abs(v) > 0.001F; });
    return onset == after.end() ? 1.0
                                : static_cast<double>((onset - after.begin()) / 2) / RATE +
                                      (static_cast<double>(first) - from) / RATE;
  };
  std::vector<double> delays;
  for (int round = 0; round < 3; ++round) {
    const auto mark = testing::TimedCapture::Clock::now();
    const auto played = engine.play(STATIONS[0], std::nullopt, nullptr, 100, 100, 100, 100);
    ASSERT_TRUE(played) << played.error();
    delays.push_back(heard_after(mark));
    std::this_thread::sleep_for(500ms);
    engine.stop();
    std::this_thread::sleep_for(1s);  // the stream goes on, mixing silence into the server
  }
  for (std::size_t i = 0; i < delays.size(); ++i) {
    std::printf("PLAY %zu heard after %.1f ms\n", i, delays[i] * 1000.0);
  }
  // Before dropping the held mix this was 300 to 400 ms; the capture places frames within 20 ms.
  std::sort(delays.begin(), delays.end());
  EXPECT_LT(delays[1], 0.15);
}

// A person at the deck: a level change, PAUSE, PLAY and STOP must each be heard at once, though
// the server holds a third of a second of mix. Times from the engine call to the change in the
// sink's monitor (placed within about 20 ms, see TimedCapture), over ten rounds of each.
TEST(RealSoundControls, EachChangeIsHeardWithinFiftyMillisecondsWithoutAStep) {
  testing::PrivatePulse pulse;
  ASSERT_EQ(pulse.error(), "");
  testing::TimedCapture capture{std::string{testing::PrivatePulse::SINK} + ".monitor"};
  ASSERT_TRUE(capture.started());
  std::this_thread::sleep_for(2500ms);  // an idle null sink first mixes ahead in one burst

  // The binaural sines alone, 0.2 per channel at full level.
  constexpr double FULL = 0.2;
  AudioEngine engine{sound::pulse_host()};
  const auto play = [&] {
    const auto played = engine.play(STATIONS[0], std::nullopt, nullptr, 100, 0, 100, 100);
    ASSERT_TRUE(played) << played.error();
  };
  struct Event {
    const char* name;
    std::function<void()> act;
    double level;  // the 220 Hz amplitude it leads to
  };
  const std::vector<Event> round{
      {"set_volumes down", [&] { engine.set_volumes(100, 0, 50, 100); }, FULL / 2},
      {"set_volumes up", [&] { engine.set_volumes(100, 0, 100, 100); }, FULL},
      {"pause", [&] { engine.pause(); }, 0.0},
      {"play after pause", play, FULL},
      {"stop", [&] { engine.stop(); }, 0.0},
      {"play after stop", play, FULL},
  };
  play();
  std::this_thread::sleep_for(1s);

  struct Mark {
    std::size_t event;
    testing::TimedCapture::Clock::time_point at;
  };
  std::vector<Mark> marks;
  for (int r = 0; r < 10; ++r) {
    for (std::size_t e = 0; e < round.size(); ++e) {
      marks.push_back({e, testing::TimedCapture::Clock::now()});
      round[e].act();
      std::this_thread::sleep_for(400ms);
    }
  }
  ASSERT_TRUE(capture.wait_until(testing::TimedCapture::Clock::now(), 10s));

  // The 220 Hz level in 5 ms windows (one period and a bit), from the left channel.
  const auto level_at = [&](double frame) {
    const auto from = static_cast<std::size_t>(std::max(0.0, frame));
    const auto left = channel(capture.samples(from, from + 240), 2, 0);
    return testing::rms(left) * std::sqrt(2.0);
  };
  std::vector<std::vector<double>> delays(round.size());
  double largest_step = 0.0;
  for (const Mark& m : marks) {
    const Event& e = round[m.event];
    const double at = capture.frame_at(m.at);
    const double before = level_at(at - 0.1 * RATE);
    const double after = level_at(at + 0.3 * RATE);
    EXPECT_NEAR(after, e.level, 0.02) << e.name;  // it did change, to the right level
    const double threshold = (before + e.level) / 2;
    const bool falling = e.level < before;
    double heard = 1.0;
    for (double f = at - 0.03 * RATE; f < at + 0.3 * RATE; f += 48) {
      const double level = level_at(f);
      if (falling ? level < threshold : level > threshold) {
        heard = (f + 120 - at) / RATE;  // the window's middle
        break;
      }
    }
    delays[m.event].push_back(heard);
    // No gap while it sounds: the queue is kept full through every rewrite.
    if (e.level > 0) {
      const auto start = static_cast<std::size_t>(std::max(0.0, at + 0.05 * RATE));
      const auto sounding = channel(capture.samples(start, start + 15840), 2, 0);
      std::size_t silent = 0;
      std::size_t longest = 0;
      for (const double v : sounding) {
        silent = std::abs(v) < 1e-5 ? silent + 1 : 0;
        longest = std::max(longest, silent);
      }
      EXPECT_LT(longest, 48U) << e.name << ": a gap of " << longest << " frames";
    }
    // No step: from one frame to the next the signal moves no more than the tone itself can.
    const auto from = static_cast<std::size_t>(std::max(0.0, at - 0.05 * RATE));
    const auto left =
        channel(capture.samples(from, from + static_cast<std::size_t>(0.3 * RATE)), 2, 0);
    for (std::size_t i = 1; i < left.size(); ++i) {
      largest_step = std::max(largest_step, std::abs(left[i] - left[i - 1]));
    }
  }
  // The 220 Hz sine moves at most 0.2 x 2 pi x 220 / 48000 per frame, and a 5 ms ramp of its
  // whole level adds 0.2 / 240; a cut would step by up to 0.2.
  const double allowed = FULL * 2 * M_PI * 220.0 / RATE + FULL / 240;
  std::printf("largest step between frames %.5f (tone and ramp: %.5f)\n", largest_step, allowed);
  EXPECT_LT(largest_step, 1.1 * allowed);
  for (std::size_t e = 0; e < round.size(); ++e) {
    auto d = delays[e];
    std::sort(d.begin(), d.end());
    const double median = d[d.size() / 2];
    std::printf("%-17s heard after: median %5.1f ms, max %5.1f ms (min %5.1f)\n", round[e].name,
                median * 1000, d.back() * 1000, d.front() * 1000);
    EXPECT_LT(median, 0.050) << round[e].name;
    EXPECT_LT(d.back(), 0.100) << round[e].name;
  }
}

// STOP lets go of what it stopped before it returns: the song's decoder and its bytes, not at
// some later call. Same for a song replaced by another.
TEST(RealSoundControls, StopFreesTheSongAtOnce) {
  testing::PrivatePulse pulse;
  ASSERT_EQ(pulse.error(), "");
  std::vector<std::int16_t> samples(44100);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(
        3000.0 * std::sin(2 * M_PI * 330.0 * static_cast<double>(i) / 44100.0));
  }
  const auto make_song = [&] {
    return std::make_shared<const std::vector<std::uint8_t>>(testing::mono_wav(samples, 44100));
  };
  const Track first{1, "First", "Tester", "Lofi", 1, "/first.wav"};
  const Track second{2, "Second", "Tester", "Lofi", 1, "/second.wav"};
  sound::SharedBytes song = make_song();
  sound::SharedBytes other = make_song();
  AudioEngine engine{sound::pulse_host()};
  ASSERT_TRUE(engine.play(STATIONS[0], first, song, 100, 100, 100, 100));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(engine.set_music_track(second, other, 100, 100, true));
  EXPECT_EQ(song.use_count(), 1) << "the replaced song is still held";
  std::this_thread::sleep_for(500ms);
  engine.stop();
  EXPECT_EQ(other.use_count(), 1) << "the stopped song is still held";
}

// The sleep timer's fade as a listener meets it: the engine's fade driven as the timer task does,
// once a second over the last 30 s, recorded from the sink's monitor.
TEST(RealSoundControls, SleepFadeFollowsItsCurveToSilence) {
  testing::PrivatePulse pulse;
  ASSERT_EQ(pulse.error(), "");
  testing::TimedCapture capture{std::string{testing::PrivatePulse::SINK} + ".monitor"};
  ASSERT_TRUE(capture.started());
  std::this_thread::sleep_for(2500ms);
  AudioEngine engine{sound::pulse_host()};
  ASSERT_TRUE(engine.play(STATIONS[0], std::nullopt, nullptr, 100, 0, 100, 100));
  std::this_thread::sleep_for(1s);

  using Clock = testing::TimedCapture::Clock;
  std::vector<Clock::time_point> ticks;
  std::vector<float> targets;
  auto next = Clock::now();
  for (std::uint64_t left = SLEEP_FADE_SECONDS; left >= 1; --left) {
    ticks.push_back(Clock::now());
    targets.push_back(*sleep_fade_gain(left, 25 * 60));
    engine.set_fade_gain(targets.back(), 1s);
    next += 1s;
    std::this_thread::sleep_until(next);
  }
  ticks.push_back(Clock::now());
  engine.stop();
  engine.set_fade_gain(1.0F, 0ms);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(capture.wait_until(Clock::now(), 10s));

  // Just before each tick the glide of the second before has arrived at its target.
  const auto window = [&](Clock::time_point end, double seconds) {
    const double to = capture.frame_at(end);
    const auto from = static_cast<std::size_t>(std::max(0.0, to - seconds * RATE));
    return channel(capture.samples(from, static_cast<std::size_t>(std::max(0.0, to))), 2, 0);
  };
  std::printf("fade, second by second: captured dB against the curve (full = 0.2)\n");
  double largest_step = 0.0;
  for (std::size_t k = 0; k + 1 < targets.size(); ++k) {
    const double expected = db(targets[k]);
    const double got = db(tone_amplitude(window(ticks[k + 1] - 30ms, 0.05), RATE, 220.0) / 0.2);
    std::printf("  %2zu s: %7.2f dB (curve %7.2f)\n", k + 1, got, expected);
    EXPECT_NEAR(got, expected, 1.0) << "second " << k + 1;
    const auto glide = window(ticks[k + 1], 1.0);
    for (std::size_t i = 1; i < glide.size(); ++i) {
      largest_step = std::max(largest_step, std::abs(glide[i] - glide[i - 1]));
    }
  }
  // The 220 Hz sine at 0.2 moves by up to 0.0058 a frame; a step of a whole level would be 0.2.
  EXPECT_LT(largest_step, 0.2 * 2 * M_PI * 220.0 / RATE * 1.05);
  const auto tail = window(ticks.back() + 400ms, 0.3);
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(*std::max_element(tail.begin(), tail.end()), 0.0);
  EXPECT_EQ(*std::min_element(tail.begin(), tail.end()), 0.0);
}

// How often this process's PulseAudio thread has been switched out so far: each wake-up of it
// counts at least once. None when it does not run.
std::optional<long> pulse_thread_switches() {
  for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task"}) {
    std::ifstream comm{task.path() / "comm"};
    std::string name;
    if (!std::getline(comm, name) || name != "velmora-pulse") {
      continue;
    }
    std::ifstream status{task.path() / "status"};
    long switches = 0;
    for (std::string line; std::getline(status, line);) {
      for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.starts_with(key)) {
          switches += std::stol(line.substr(std::string{key}.size()));
        }
      }
    }
    return switches;
  }
  return std::nullopt;
}

// What `pactl list` says of the program's stream: "yes" while it is corked, "no" while it plays.
std::string stream_corked() {
  const std::string listed = testing::run({"pactl", "list", "sink-inputs"}).out;
  for (std::size_t at = listed.find("Sink Input #"); at != std::string::npos;) {
    const std::size_t next = listed.find("Sink Input #", at + 1);
    const std::string block = listed.substr(at, next == std::string::npos ? next : next - at);
    const std::size_t corked = block.find("Corked: ");
    if (block.find("application.name = \"Velmora\"") != std::string::npos &&
        corked != std::string::npos) {
      return block.substr(corked + 8, block.find('\n', corked) - corked - 8);
    }
    at = next;
  }
  return "no stream";
}

// With the tape stopped or paused, the stream rests: the server is sent nothing, our audio thread
// sleeps, and the sink may suspend, which on a laptop powers the audio hardware down. The next
// PLAY is still heard at once, from its first frame without a click.
TEST(RealSoundRest, NothingIsSentWhileSilentAndTheNextPlayIsHeardAtOnce) {
  testing::PrivatePulse pulse;
  ASSERT_EQ(pulse.error(), "");
  testing::TimedCapture capture{std::string{testing::PrivatePulse::SINK} + ".monitor"};
  ASSERT_TRUE(capture.started());
  std::this_thread::sleep_for(2500ms);

  AudioEngine engine{sound::pulse_host()};
  struct Step {
    const char* name;
    std::function<void()> quieten;
  };
  const Step steps[] = {{"stop", [&] { engine.stop(); }}, {"pause", [&] { engine.pause(); }}};
  for (const auto& step : steps) {
    const auto played = engine.play(STATIONS[0], std::nullopt, nullptr, 100, 0, 100, 100);
    ASSERT_TRUE(played) << played.error();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(stream_corked(), "no") << "playing, before " << step.name;
    const auto playing_from = pulse_thread_switches();
    std::this_thread::sleep_for(3s);
    const auto playing_to = pulse_thread_switches();
    ASSERT_TRUE(playing_from && playing_to);

    step.quieten();
    std::this_thread::sleep_for(1s);  // what was queued plays out, then the stream rests
    EXPECT_EQ(stream_corked(), "yes") << "after " << step.name;
    const auto resting_from = pulse_thread_switches();
    std::this_thread::sleep_for(3s);
    const auto resting_to = pulse_thread_switches();
    ASSERT_TRUE(resting_from && resting_to);
    std::printf("audio thread wake-ups over 3 s: %ld playing, %ld resting after %s\n",
                *playing_to - *playing_from, *resting_to - *resting_from, step.name);
    // Playing, it tops the server up several times a second; resting, what is left is the
    // library's own timing request and its answer, every 1.5 s.
    EXPECT_GE(*playing_to - *playing_from, 12);
    EXPECT_LE(*resting_to - *resting_from, 6) << "the audio thread kept waking after " << step.name;

    // Heard at once, rising from silence without a step.
    const auto again = testing::TimedCapture::Clock::now();
    ASSERT_TRUE(engine.play(STATIONS[0], std::nullopt, nullptr, 100, 0, 100, 100));
    ASSERT_TRUE(capture.wait_until(again + 500ms, 10s));
    const double from = capture.frame_at(again);
    ASSERT_GE(from, 0.0);
    const auto first = static_cast<std::size_t>(from);
    const auto left = channel(capture.samples(first, first + 24000), 2, 0);
    const auto onset =
        std::find_if(left.begin(), left.end(), [](double v) { return std::abs(v) > 0.001; });
    ASSERT_NE(onset, left.end()) << "nothing heard after " << step.name;
    const double delay = static_cast<double>(onset - left.begin()) / RATE;
    std::printf("PLAY after resting from %s heard after %.1f ms\n", step.name, delay * 1000.0);
    EXPECT_LT(delay, 0.050) << step.name;
    double largest_step = 0.0;
    for (std::size_t i = 1; i < left.size(); ++i) {
      largest_step = std::max(largest_step, std::abs(left[i] - left[i - 1]));
    }
    // The 220 Hz sine at 0.2 moves by at most 0.0058 a frame, and its 5 ms rise adds 0.2 / 240;
    // a cut would step by up to 0.2.
    EXPECT_LT(largest_step, 1.1 * (0.2 * 2 * M_PI * 220.0 / RATE + 0.2 / 240)) << step.name;
    EXPECT_NEAR(tone_amplitude(window(left, 0.2, 0.4), RATE, 220.0), 0.2, 0.03) << step.name;
    EXPECT_EQ(stream_corked(), "no") << "playing again after " << step.name;
    engine.stop();
    std::this_thread::sleep_for(1s);
  }

  // With the server's idle suspension on and nothing recording the sink, the resting stream lets
  // the sink suspend; PLAY wakes it.
  capture.stop();
  ASSERT_EQ(pulse.pactl({"load-module", "module-suspend-on-idle", "timeout=1"}), 0);
  const auto sink_state = [] {
    const auto listed = testing::run({"pactl", "list", "short", "sinks"});
    return listed.out.find("SUSPENDED") != std::string::npos ? "suspended" : "awake";
  };
  std::this_thread::sleep_for(2500ms);
  EXPECT_STREQ(sink_state(), "suspended");
  ASSERT_TRUE(engine.play(STATIONS[0], std::nullopt, nullptr, 100, 0, 100, 100));
  std::this_thread::sleep_for(500ms);
  EXPECT_STREQ(sink_state(), "awake");
  engine.stop();
  std::this_thread::sleep_for(2500ms);
  EXPECT_STREQ(sink_state(), "suspended");
}

INSTANTIATE_TEST_SUITE_P(Hosts, RealSound,
                         ::testing::Values(HostCase{"PulseAudio",
                                                    +[] { return sound::pulse_host(); }},
                                           HostCase{"SDL", &sound::sdl_host}),
                         [](const auto& host) { return std::string{host.param.name}; });

}  // namespace
}  // namespace velmora
