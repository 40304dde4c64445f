// A listening session with the real program, driven the way a person drives it: the window under
// a private X server with a window manager, the catalog service on the address the program is
// built for, and a private PulseAudio server whose null sink is the default output, recorded all
// along. Every action is real input (pointer clicks and drags, key presses through the X server);
// the page is only read, to find where things are and what they say. The steps run in order and
// build on each other, as one session does:
//   the song list arrives and the deck is stopped, with no thread watching memory; PLAY gives
//   220 Hz left and 230 Hz right at the levels' gain; dragging the binaural slider from 70 to 35
//   halves that tone; choosing "Rainy Window" brings that song (and not another) into the output
//   at the music gain; the sleep timer counts down from 25:00 and CANCEL stops it while the sound
//   goes on; closing the window ends the program and the sound.
// Screenshots of the deck stopped, playing, playing a song and with the timer running are kept in
// the artifact folder. Exits 77 (skipped) when the catalog's port is taken by another program.
//
//   window_session_test --artifacts=DIR [gtest options]

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "desktop_session.hpp"
#include "image.hpp"
#include "listening_world.hpp"
#include "private_pulse.hpp"
#include "signal.hpp"
#include "timed_capture.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::Box;
using testing::Image;
using testing::TimedCapture;
using Clock = std::chrono::steady_clock;

constexpr double RATE = TimedCapture::RATE;
std::string g_artifacts;

// ---- sound measures ----------------------------------------------------------------------------

struct Stereo {
  std::vector<double> left;
  std::vector<double> right;
};

Stereo split(const std::vector<float>& interleaved) {
  return {testing::channel(interleaved, 2, 0), testing::channel(interleaved, 2, 1)};
}

std::vector<double> slice(const std::vector<double>& x, std::size_t from, std::size_t to) {
  to = std::min(to, x.size());
  return from < to ? std::vector<double>(x.begin() + static_cast<long>(from),
                                         x.begin() + static_cast<long>(to))
                   : std::vector<double>{};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Tone amplitudes of a stretch of capture, as medians over 200 ms blocks, each seen through a Hann
// window so the ambience at 174 Hz does not leak into the 220 Hz figure. Blocks with a dropout
// (10 ms of near silence) are left out, so a busy machine's stall cannot move the figures.
struct Tones {
  double left_220 = 0;
  double right_230 = 0;
  double left_174 = 0;
  double right_174 = 0;
  double left_peak = 0;
  double right_peak = 0;
  std::size_t blocks = 0;
};

Tones measure_tones(const Stereo& s) {
  const auto block = static_cast<std::size_t>(0.2 * RATE);
  const auto ten_ms = static_cast<std::size_t>(0.01 * RATE);
  std::vector<double> l220, r230, l174, r174, lpeak, rpeak;
  for (std::size_t at = 0; at + block <= s.left.size(); at += block) {
    const auto l = slice(s.left, at, at + block);
    const auto r = slice(s.right, at, at + block);
    bool gap = false;
    for (std::size_t u = 0; u + ten_ms <= block && !gap; u += ten_ms) {
      gap = testing::rms(slice(l, u, u + ten_ms)) < 0.005;
    }
    if (gap) {
      continue;
    }
    l220.push_back(testing::windowed_tone_amplitude(l, RATE, 220.0));
    r230.push_back(testing::windowed_tone_amplitude(r, RATE, 230.0));
    l174.push_back(testing::windowed_tone_amplitude(l, RATE, 174.0));
    r174.push_back(testing::windowed_tone_amplitude(r, RATE, 174.0));
    lpeak.push_back(testing::peak_hz(l, RATE, 200.0, 250.0, 0.1));
    rpeak.push_back(testing::peak_hz(r, RATE, 200.0, 250.0, 0.1));
  }
  return {median(l220),  median(r230),  median(l174), median(r174),
          median(lpeak), median(rpeak), l220.size()};
}

// A song file decoded by sox (not by the program's own decoder) at the capture's rate.
Stereo decode_song(const std::string& path) {
  const testing::Ran ran = testing::run({"sh", "-c",
                                         "sox '" + path +
                                             "' -t raw -e floating-point -b 32 -r 48000 -c 2 - "
                                             "2>/dev/null"});
  std::vector<float> samples(ran.out.size() / sizeof(float));
  std::memcpy(samples.data(), ran.out.data(), samples.size() * sizeof(float));
  return split(samples);
}

// ---- the session -------------------------------------------------------------------------------

struct World : testing::ListeningWorld {
  Image stopped;  // the deck before PLAY, compared with later pictures
};

World* g_world = nullptr;

void save(const Image& image, const std::string& name) {
  EXPECT_TRUE(testing::save_png(image, g_artifacts + "/" + name)) << name;
}

class Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::filesystem::create_directories(g_artifacts);
    g_world = new World;
    g_world->start(VELMORA_PROBED, VELMORA_CATALOG_SERVER, VELMORA_CATALOG_DIR, g_artifacts);
  }
  static void TearDownTestSuite() {
    delete g_world;
    g_world = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(g_world != nullptr && g_world->error.empty()) << g_world->error;
    ASSERT_TRUE(desktop().program_pid() > 0) << "the program has ended";
  }

  static testing::DesktopSession& desktop() { return *g_world->desktop; }
  static TimedCapture& capture() { return *g_world->capture; }

  static std::string text_of(const std::string& selector) {
    const auto r = desktop().evaluate("(document.querySelector(" + testing::js_string(selector) +
                                      ")?.textContent ?? 'none')");
    return r ? *r : "error: " + r.error();
  }
  // Waits until the capture holds everything produced up to `until`, then returns the stretch
  // produced from `from` to `until`.
  static Stereo captured(Clock::time_point from, Clock::time_point until) {
    EXPECT_TRUE(capture().wait_until(until, 10s)) << "the recording stalled";
    const double a = std::max(0.0, capture().frame_at(from));
    const double b = std::max(0.0, capture().frame_at(until));
    return split(capture().samples(static_cast<std::size_t>(a), static_cast<std::size_t>(b)));
  }
  static std::optional<Box> song_card(const std::string& title) {
    return desktop().box(
        "[...document.querySelectorAll('.track-card')].find(e => "
        "e.querySelector('.track-card__title')?.textContent === " +
        testing::js_string(title) + ")");
  }
};

TEST_F(Session, TheSongListArrivesAndTheDeckIsStopped) {
  EXPECT_EQ(desktop().wait_for("String(document.querySelectorAll('.track-card').length > 0 && "
                               "!document.querySelector('.catalog-status'))",
                               "true", 20s),
            "true")
      << "no songs listed; song panel: " << text_of(".track-list");
  EXPECT_TRUE(song_card("Rainy Window").has_value());
  EXPECT_EQ(text_of(".transport-status"), "TAPE STOPPED");
  // Let the first paint of the list settle before the picture.
  std::this_thread::sleep_for(300ms);
  g_world->stopped = desktop().screenshot();
  const Image& shot = g_world->stopped;
  ASSERT_EQ(shot.width, 820);
  ASSERT_EQ(shot.height, 820);
  save(shot, "deck-stopped.png");
  // A painted page, not an empty or single-coloured window.
  EXPECT_GT(testing::distinct_colours(shot), 500U);
  // The reels stand still while the tape is stopped.
  std::this_thread::sleep_for(150ms);
  const auto reel = desktop().box_of(".reel--left");
  ASSERT_TRUE(reel.has_value());
  EXPECT_LT(testing::mean_difference(shot, desktop().screenshot(), reel->pixels()), 0.5);
}

// A deck left stopped costs the machine next to nothing: no thread of the program wakes to watch
// the system's memory (WebKit's watch reads /proc/meminfo a byte at a time every few seconds).
TEST_F(Session, AStoppedDeckRunsNoMemoryWatch) {
  const std::string tasks = "/proc/" + std::to_string(desktop().program_pid()) + "/task";
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator{tasks, ignored}) {
    std::ifstream comm{task.path() / "comm"};
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  ASSERT_GT(names.size(), 1U) << "the program's threads could not be read";
  EXPECT_EQ(std::count(names.begin(), names.end(), "PressureMonitor"), 0);
}

TEST_F(Session, PlaySounds220HzLeftAnd230HzRightAtTheLevelsGain) {
  const auto play = desktop().box_of(".transport-key:not(.transport-key--stop)");
  ASSERT_TRUE(play.has_value());
  EXPECT_EQ(text_of(".transport-key:not(.transport-key--stop)"), "PLAY");
  const auto clicked = Clock::now();
  ASSERT_TRUE(desktop().click(play->centre_x(), play->centre_y()));
  EXPECT_EQ(desktop().wait_for("document.querySelector('.transport-status').textContent",
                               "TAPE RUNNING", 5s),
            "TAPE RUNNING");

  // The sound starts within three seconds of the click (a loaded machine included); its first
  // 0.3 s are left to settle.
  const Stereo after = captured(clicked, clicked + 3s);
  const auto onset = std::find_if(after.left.begin(), after.left.end(),
                                  [](double v) { return std::abs(v) > 0.02; });
  ASSERT_NE(onset, after.left.end()) << "nothing was heard within three seconds of PLAY";
  const auto onset_time =
      clicked + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    static_cast<double>(onset - after.left.begin()) / RATE));
  const Tones tones = measure_tones(captured(onset_time + 300ms, onset_time + 1800ms));
  ASSERT_GE(tones.blocks, 4U) << "too little clean sound";
  EXPECT_NEAR(tones.left_peak, 220.0, 1.0);
  EXPECT_NEAR(tones.right_peak, 230.0, 1.0);
  // The binaural sines (amplitude 0.2) at master 72 and binaural 70: 0.2 x 0.72 x 0.70.
  const double expected = 0.2 * 0.72 * 0.70;
  EXPECT_NEAR(testing::db(tones.left_220 / expected), 0.0, 1.0) << tones.left_220;
  EXPECT_NEAR(testing::db(tones.right_230 / expected), 0.0, 1.0) << tones.right_230;
  std::printf("PLAY: %.2f Hz left, %.2f Hz right, 220 Hz at %.4f (formula %.4f)\n", tones.left_peak,
              tones.right_peak, tones.left_220, expected);

  const Image shot = desktop().screenshot();
  save(shot, "deck-playing.png");
  ASSERT_EQ(shot.width, g_world->stopped.width);
  // The lamps that light while the tape runs changed; the station list, which nothing here
  // touches, did not.
  for (const char* lamp : {".power-led", ".status-led"}) {
    const auto box = desktop().box_of(lamp);
    ASSERT_TRUE(box.has_value()) << lamp;
    const double change = testing::mean_difference(g_world->stopped, shot, box->pixels());
    std::printf("%s changed by %.1f of 255\n", lamp, change);
    EXPECT_GT(change, 20.0) << lamp;
  }
  // The reels turn: of three pictures taken 130 and 170 ms apart, two in a row differ (a single
  // comparison with the stopped deck could land on a turn that looks the same).
  const auto reel = desktop().box_of(".reel--left");
  ASSERT_TRUE(reel.has_value());
  double turned = 0.0;
  Image previous = shot;
  for (const auto pause : {130ms, 170ms}) {
    std::this_thread::sleep_for(pause);
    Image next = desktop().screenshot();
    turned = std::max(turned, testing::mean_difference(previous, next, reel->pixels()));
    previous = std::move(next);
  }
  std::printf(".reel--left changed by %.1f of 255 while playing\n", turned);
  EXPECT_GT(turned, 1.0) << "the reels do not turn while playing";
  const auto stations = desktop().box_of(".station-panel--inline .station-panel__header");
  ASSERT_TRUE(stations.has_value());
  EXPECT_LT(testing::mean_difference(g_world->stopped, shot, stations->pixels()), 0.5);
}

TEST_F(Session, DraggingTheBinauralSliderTo35HalvesTheBinauralTone) {
  const std::string slider = "input[aria-label=\"Binaural\"]";
  const std::string value = "document.querySelector(" + testing::js_string(slider) + ").value";
  ASSERT_EQ(desktop().evaluate(value).value_or("?"), "70");
  const auto box = desktop().box_of(slider);
  ASSERT_TRUE(box.has_value());
  const auto before_start = Clock::now();

  // Press on the thumb and drag left, watching the value as a person watches the number, until
  // it reads 40 or less; then the arrow keys bring it to exactly 35. Input reaches the page a
  // little after xdotool returns, so each reading waits for the value to settle.
  const auto settled = [&] {
    std::string last = desktop().evaluate(value).value_or("");
    for (int same = 0, tries = 0; same < 3 && tries < 40; ++tries) {
      std::this_thread::sleep_for(60ms);
      const std::string now = desktop().evaluate(value).value_or("");
      same = now == last ? same + 1 : 0;
      last = now;
    }
    return std::stoi(last.empty() ? "-1" : last);
  };
  const double thumb = box->height;
  const auto x_of = [&](double level) {
    return box->x + thumb / 2 + level / 100.0 * (box->width - thumb);
  };
  ASSERT_TRUE(desktop().press(x_of(70), box->centre_y()));
  int level = 70;
  for (double x = x_of(70); x > box->x && level > 40; x -= 2.0) {
    desktop().move_to(x, box->centre_y());
    level = std::stoi(desktop().evaluate(value).value_or("0"));
  }
  ASSERT_TRUE(desktop().release());
  level = settled();
  ASSERT_LE(level, 40) << "the drag did not move the slider";
  EXPECT_EQ(desktop().evaluate("String(document.activeElement === document.querySelector(" +
                               testing::js_string(slider) + "))"),
            "true")
      << "the slider has no keyboard focus after the drag";
  const int dragged = level;
  int presses = 0;
  for (; presses < 30 && level != 35; ++presses) {
    const int next = level > 35 ? level - 1 : level + 1;
    desktop().key(level > 35 ? "Left" : "Right");
    ASSERT_EQ(desktop().wait_for(value, std::to_string(next), 2s), std::to_string(next))
        << "an arrow key did not move the slider by one";
    level = next;
  }
  std::printf("binaural slider dragged to %d, then %d arrow presses\n", dragged, presses);
  ASSERT_EQ(settled(), 35);
  EXPECT_EQ(desktop()
                .evaluate("[...document.querySelectorAll('.deck-volume')].find(e => "
                          "e.querySelector('input').getAttribute('aria-label') === 'Binaural')"
                          ".querySelector('.deck-volume__value').textContent")
                .value_or("?"),
            "35");
  const auto done = Clock::now();

  // Before: the second before the drag. After: once the engine's buffer has played out.
  const Tones before = measure_tones(captured(before_start - 1200ms, before_start));
  const Tones after = measure_tones(captured(done + 700ms, done + 2200ms));
  ASSERT_GE(before.blocks, 4U);
  ASSERT_GE(after.blocks, 5U);
  // Binaural gain from 0.72 x 0.70 to 0.72 x 0.35: -6.02 dB on both sines; the ambience stays.
  const double formula = testing::db(35.0 / 70.0);
  std::printf("binaural 70 -> 35: %.2f dB left, %.2f dB right (formula %.2f); ambience %.2f dB\n",
              testing::db(after.left_220 / before.left_220),
              testing::db(after.right_230 / before.right_230), formula,
              testing::db(after.left_174 / before.left_174));
  EXPECT_NEAR(testing::db(after.left_220 / before.left_220), formula, 1.0);
  EXPECT_NEAR(testing::db(after.right_230 / before.right_230), formula, 1.0);
  EXPECT_NEAR(testing::db(after.left_174 / before.left_174), 0.0, 1.0);
  EXPECT_NEAR(testing::db(after.right_174 / before.right_174), 0.0, 1.0);
}

TEST_F(Session, ChoosingASongBringsThatSongIntoTheOutputAtTheMusicGain) {
  const auto card = song_card("Rainy Window");
  ASSERT_TRUE(card.has_value());
  ASSERT_TRUE(desktop().click(card->centre_x(), card->centre_y()));
  const std::string readout = "document.querySelector('.deck-music-readout').textContent";
  EXPECT_EQ(desktop().wait_for("String(" + readout + ".includes('Rainy Window') && !" + readout +
                                   ".includes('LOADING AUDIO'))",
                               "true", 15s),
            "true")
      << desktop().evaluate(readout).value_or("?");
  const auto loaded = Clock::now();
  EXPECT_NE(desktop().evaluate(readout).value_or("?").find("Tape Ghost"), std::string::npos)
      << "the deck does not name the song's artist";

  // Three seconds of output, well after the song started, against the served file decoded by
  // sox. A high-pass at 500 Hz leaves out the background tones (220, 230, 174 Hz). Each second is
  // placed in the song on its own and the figures are medians over the three, so a dropout of
  // a busy machine (which shifts what follows it) spoils one second at most.
  const Stereo out = captured(loaded + 800ms, loaded + 3900ms);
  const Stereo rainy = decode_song(VELMORA_CATALOG_DIR "/demo/songs/rainy-window.mp3");
  const Stereo other = decode_song(VELMORA_CATALOG_DIR "/demo/songs/late-bus-home.ogg");
  ASSERT_GT(rainy.left.size(), static_cast<std::size_t>(10 * RATE)) << "sox decoded nothing";
  ASSERT_GT(other.left.size(), static_cast<std::size_t>(10 * RATE)) << "sox decoded nothing";
  const auto second = static_cast<std::size_t>(RATE);
  // The song repeats: one round and one second more hold any second of its playing.
  const auto prepared = [&](std::vector<double> x) {
    x.insert(x.end(), x.begin(), x.begin() + static_cast<long>(second));
    return testing::high_pass(x, RATE, 500.0);
  };
  const auto out_left = testing::high_pass(out.left, RATE, 500.0);
  const auto out_right = testing::high_pass(out.right, RATE, 500.0);
  const auto rainy_left = prepared(rainy.left);
  const auto rainy_right = prepared(rainy.right);
  const auto other_left = prepared(other.left);
  std::vector<double> found, not_found, gain_left, gain_right, at;
  for (std::size_t from = 0; from + second <= out_left.size(); from += second) {
    const auto part_left = slice(out_left, from, from + second);
    const auto part_right = slice(out_right, from, from + second);
    const auto match = testing::align(part_left, rainy_left);
    found.push_back(match.correlation);
    not_found.push_back(testing::align(part_left, other_left).correlation);
    gain_left.push_back(
        testing::gain_against(part_left, slice(rainy_left, match.offset, match.offset + second)));
    gain_right.push_back(
        testing::gain_against(part_right, slice(rainy_right, match.offset, match.offset + second)));
    at.push_back(static_cast<double>(match.offset) / RATE);
  }
  ASSERT_EQ(found.size(), 3U) << "the capture is too short";
  const double formula = 0.72 * 0.42;  // master 72, music 42
  std::printf(
      "song: correlation %.3f with Rainy Window (%.3f with Late Bus Home), seconds at %.2f, %.2f, "
      "%.2f into it; gain %.4f / %.4f (formula %.4f)\n",
      median(found), median(not_found), at[0], at[1], at[2], median(gain_left), median(gain_right),
      formula);
  EXPECT_GT(median(found), 0.9) << "the chosen song is not in the output";
  // Songs of one style share their drum sounds and tempo range, so another song still matches in
  // part (0.3 to 0.55 seen); the chosen one matches nearly perfectly (0.98).
  EXPECT_LT(median(not_found), 0.75) << "another song matches the output as well";
  // The song runs at its own speed: two seconds of output are two seconds of the song. A rate
  // converter set for the wrong rate (44.1 against 48 kHz is 9 %) would be 0.17 s off; a dropout
  // delays what follows it by a few tens of milliseconds at most.
  const double round = static_cast<double>(rainy.left.size()) / RATE;  // where it starts again
  EXPECT_NEAR(std::fmod(at[2] - at[0] + round, round), 2.0, 0.1);
  EXPECT_NEAR(testing::db(median(gain_left) / formula), 0.0, 1.0);
  EXPECT_NEAR(testing::db(median(gain_right) / formula), 0.0, 1.0);
  // The background goes on under the song.
  const Tones tones = measure_tones(out);
  EXPECT_NEAR(testing::db(tones.left_220 / (0.2 * 0.72 * 0.35)), 0.0, 1.5);

  const Image shot = desktop().screenshot();
  save(shot, "deck-playing-song.png");
  EXPECT_GT(testing::distinct_colours(shot), 500U);
}

TEST_F(Session, TheSleepTimerCountsDownFrom25AndCancelStopsItButNotTheSound) {
  const auto option = desktop().box(
      "[...document.querySelectorAll('.timer-option')].find(e => e.textContent === '25')");
  ASSERT_TRUE(option.has_value());
  ASSERT_TRUE(desktop().click(option->centre_x(), option->centre_y()));
  EXPECT_EQ(desktop().wait_for("document.querySelector('.timer-option--selected')?.textContent",
                               "25", 2s),
            "25");
  const Image chosen = desktop().screenshot();
  const auto start = desktop().box_of(".timer-control");
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(text_of(".timer-control"), "START");
  ASSERT_TRUE(desktop().click(start->centre_x(), start->centre_y()));

  const std::string countdown = "document.querySelector('.timer-countdown')?.textContent";
  const std::string first =
      desktop().wait_for("String(['25:00', '24:59'].includes(" + countdown + "))", "true", 3s);
  EXPECT_EQ(first, "true") << desktop().evaluate(countdown).value_or("?");
  EXPECT_EQ(text_of(".timer-message"), "AUTO STOP ENABLED");
  // It ticks: 24:58 or less within four seconds.
  EXPECT_EQ(desktop().wait_for("String(" + countdown + " <= '24:58')", "true", 4s), "true");
  const Image running = desktop().screenshot();
  save(running, "deck-timer-running.png");
  const auto shown = desktop().box_of(".timer-countdown");
  const auto counter = desktop().box_of(".cassette-label__counter");
  ASSERT_TRUE(shown.has_value() && counter.has_value());
  // The countdown appears where there was none, and the cassette counter left 00:00.
  EXPECT_GT(testing::mean_difference(chosen, running, shown->pixels()), 5.0);
  EXPECT_GT(testing::mean_difference(chosen, running, counter->pixels()), 5.0);
  EXPECT_EQ(text_of(".cassette-label__counter"), desktop().evaluate(countdown).value_or("?"));

  const auto cancel = desktop().box_of(".timer-control");
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(text_of(".timer-control"), "CANCEL");
  ASSERT_TRUE(desktop().click(cancel->centre_x(), cancel->centre_y()));
  const auto cancelled = Clock::now();
  EXPECT_EQ(desktop().wait_for("String(!document.querySelector('.timer-countdown'))", "true", 2s),
            "true");
  EXPECT_EQ(text_of(".timer-message"), "SELECT MINUTES");
  EXPECT_EQ(text_of(".cassette-label__counter"), "00:00");
  EXPECT_EQ(desktop().evaluate("String(document.querySelector('.timer-option--selected'))"),
            "null");
  EXPECT_EQ(desktop().evaluate("String(document.querySelector('.timer-control').disabled)"),
            "true");
  const Image after = desktop().screenshot();
  EXPECT_LT(testing::mean_difference(g_world->stopped, after, counter->pixels()), 2.0)
      << "the cassette counter does not look as it did at 00:00";

  // Playback goes on.
  EXPECT_EQ(text_of(".transport-status"), "TAPE RUNNING");
  const Tones tones = measure_tones(captured(cancelled + 500ms, cancelled + 1500ms));
  EXPECT_GE(tones.blocks, 3U) << "the sound stopped";
  EXPECT_NEAR(tones.left_peak, 220.0, 1.0);
}

TEST_F(Session, ClosingTheWindowEndsTheProgramAndTheSound) {
  const auto closed = Clock::now();
  const auto status = desktop().close_window(10s);
  ASSERT_TRUE(status.has_value()) << "the program still runs after its window was closed";
  EXPECT_EQ(*status, 0);
  const Stereo tail = captured(closed + 1500ms, closed + 2500ms);
  EXPECT_LT(testing::rms(tail.left), 0.001) << "sound goes on after the program ended";
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  return velmora::testing::run_listening_tests(argc, argv, velmora::g_artifacts);
}
