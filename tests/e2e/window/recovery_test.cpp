// The real program through the failures a night of listening can bring, recorded all along: the
// page's web process killed while the deck plays; the sound server stopped and started again;
// and last the page killed again and again.
// Each step builds on the one before, as one session does: Calm plays with a song, a level moved
// and the sleep timer running; then the failure; then the checks that the listener lost nothing.
// Screenshots go to the artifact folder. Exits 77 (skipped) when the catalog's port is taken by
// another program.
//
//   window_recovery_test --artifacts=DIR [gtest options]

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "desktop_session.hpp"
#include "image.hpp"
#include "listening_world.hpp"
#include "signal.hpp"
#include "timed_capture.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::Image;
using testing::TimedCapture;
using Clock = std::chrono::steady_clock;

constexpr double RATE = TimedCapture::RATE;
std::string g_artifacts;
testing::ListeningWorld* g_world = nullptr;
Clock::time_point g_last_kill;  // of the page's web process
pid_t g_last_killed = 0;

// ---- sound measures ----------------------------------------------------------------------------

std::vector<double> slice(const std::vector<double>& x, std::size_t from, std::size_t to) {
  to = std::min(to, x.size());
  return from < to ? std::vector<double>(x.begin() + static_cast<long>(from),
                                         x.begin() + static_cast<long>(to))
                   : std::vector<double>{};
}

// The left channel recorded from `from` to `until`, once it has all arrived.
std::vector<double> left_between(Clock::time_point from, Clock::time_point until) {
  TimedCapture& capture = *g_world->capture;
  EXPECT_TRUE(capture.wait_until(until, 10s)) << "the recording stalled";
  const double a = std::max(0.0, capture.frame_at(from));
  const double b = std::max(0.0, capture.frame_at(until));
  return testing::channel(capture.samples(static_cast<std::size_t>(a), static_cast<std::size_t>(b)),
                          2, 0);
}

// How many 10 ms stretches are near silence: a gap in the sound.
std::size_t silent_stretches(const std::vector<double>& x) {
  const auto ten_ms = static_cast<std::size_t>(0.01 * RATE);
  std::size_t silent = 0;
  for (std::size_t at = 0; at + ten_ms <= x.size(); at += ten_ms) {
    if (testing::rms(slice(x, at, at + ten_ms)) < 0.005) {
      ++silent;
    }
  }
  return silent;
}

// ---- the program's processes -------------------------------------------------------------------

// The web processes the program started (WebKit names them so; the kernel keeps 15 characters).
std::vector<pid_t> web_processes(pid_t program) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator{"/proc"}) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
      continue;
    }
    std::ifstream stat{entry.path() / "stat"};
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: comm may hold spaces, so read from its closing parenthesis.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
      continue;
    }
    const std::string comm = line.substr(open + 1, close - open - 1);
    char state = 0;
    long parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2) {
      continue;
    }
    if (parent == program && comm.starts_with("WebKitWebProces") && state != 'Z') {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

// ---- the session -------------------------------------------------------------------------------

class Recovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::filesystem::create_directories(g_artifacts);
    g_world = new testing::ListeningWorld;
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

  static std::string text_of(const std::string& selector) {
    const auto r = desktop().evaluate("(document.querySelector(" + testing::js_string(selector) +
                                      ")?.textContent ?? 'none')");
    return r ? *r : "error: " + r.error();
  }
  static bool click_on(const std::string& element_script) {
    const auto box = desktop().box(element_script);
    return box && desktop().click(box->centre_x(), box->centre_y());
  }
  static void save(const Image& image, const std::string& name) {
    EXPECT_TRUE(testing::save_png(image, g_artifacts + "/" + name)) << name;
  }
};

// What the listener chose, as the deck shows it: preset, song, the four levels, the timer's
// minutes, the transport.
const std::string DECK =
    "[document.querySelector('.station-card--selected .station-card__name')?.textContent,"
    " document.querySelector('.deck-music-readout')?.textContent,"
    " [...document.querySelectorAll('.deck-volume input')].map(e => e.value).join('/'),"
    " document.querySelector('.timer-option--selected')?.textContent,"
    " document.querySelector('.transport-status')?.textContent].join(' | ')";
const std::string COUNTDOWN = "(document.querySelector('.timer-countdown')?.textContent ?? '')";

int seconds_of(const std::string& clock) {
  int minutes = 0;
  int seconds = 0;
  return std::sscanf(clock.c_str(), "%d:%d", &minutes, &seconds) == 2 ? minutes * 60 + seconds : -1;
}

TEST_F(Recovery, CalmPlaysWithASongAMovedLevelAndTheTimerRunning) {
  ASSERT_EQ(desktop().wait_for("String(document.querySelectorAll('.track-card').length > 0)",
                               "true", 20s),
            "true");
  ASSERT_TRUE(click_on("document.querySelector('.transport-key:not(.transport-key--stop)')"));
  ASSERT_EQ(desktop().wait_for("document.querySelector('.transport-status').textContent",
                               "TAPE RUNNING", 5s),
            "TAPE RUNNING");
  ASSERT_TRUE(
      click_on("[...document.querySelectorAll('.track-card')].find(e => "
               "e.querySelector('.track-card__title')?.textContent === 'Rainy Window')"));
  const std::string readout = "document.querySelector('.deck-music-readout').textContent";
  ASSERT_EQ(desktop().wait_for("String(" + readout + ".includes('Rainy Window') && !" + readout +
                                   ".includes('LOADING AUDIO'))",
                               "true", 15s),
            "true");
  // The music level from 42 down by three keys, so the levels are not the defaults.
  ASSERT_TRUE(click_on("document.querySelector('input[aria-label=\"Music\"]')"));
  const std::string music = "document.querySelector('input[aria-label=\"Music\"]').value";
  // The click's value, once the page has it.
  std::string clicked = desktop().evaluate(music).value_or("?");
  for (std::string last; clicked != last;) {
    last = clicked;
    std::this_thread::sleep_for(150ms);
    clicked = desktop().evaluate(music).value_or("?");
  }
  for (int i = 0; i < 3; ++i) {
    desktop().key("Left");
  }
  EXPECT_EQ(desktop().wait_for(music, std::to_string(std::stoi(clicked) - 3), 2s),
            std::to_string(std::stoi(clicked) - 3));
  ASSERT_TRUE(click_on(
      "[...document.querySelectorAll('.timer-option')].find(e => e.textContent === '45')"));
  ASSERT_TRUE(click_on("document.querySelector('.timer-control')"));
  EXPECT_EQ(desktop().wait_for("String(" + COUNTDOWN + " !== '')", "true", 3s), "true");
}

TEST_F(Recovery, AKilledPageComesBackAsTheSameDeckWithin3sAndTheSoundHasNoGap) {
  const std::string before = desktop().evaluate(DECK).value_or("?");
  const int countdown_before = seconds_of(desktop().evaluate(COUNTDOWN).value_or(""));
  ASSERT_NE(before.find("Rainy Window"), std::string::npos) << before;
  ASSERT_GT(countdown_before, 0);
  const auto processes = web_processes(desktop().program_pid());
  ASSERT_EQ(processes.size(), 1U) << "cannot tell the page's web process";
  // An idle null sink delivers its first recording a second or two after the recorder starts,
  // which on a quick machine is later than this: the recording must already hold the sound
  // before the kill, or its start-up would read as a gap.
  const auto recorded_since = Clock::now() + 5s;
  while (Clock::now() < recorded_since &&
         (g_world->capture->frame_at(Clock::now() - 1s) < 0.0 ||
          silent_stretches(left_between(Clock::now() - 600ms, Clock::now() - 100ms)) > 0)) {
    std::this_thread::sleep_for(100ms);
  }

  const auto killed = Clock::now();
  ASSERT_EQ(kill(processes[0], SIGKILL), 0);
  g_last_kill = killed;
  g_last_killed = processes[0];
  // A fresh page (its own new process) shows the same choices within three seconds.
  std::string after;
  while (Clock::now() < killed + 3s) {
    after = desktop().evaluate(DECK, 1s).value_or("");
    if (after == before) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  const auto back = Clock::now();
  std::printf("page back as before %.2f s after the kill\n",
              std::chrono::duration<double>(back - killed).count());
  EXPECT_EQ(after, before);
  const auto now_processes = web_processes(desktop().program_pid());
  ASSERT_EQ(now_processes.size(), 1U);
  EXPECT_NE(now_processes[0], processes[0]);
  // The timer kept counting meanwhile.
  const int countdown_after = seconds_of(desktop().evaluate(COUNTDOWN).value_or(""));
  EXPECT_GE(countdown_after, countdown_before - 5);
  EXPECT_LE(countdown_after, countdown_before);
  // From half a second before the kill to two and a half seconds after it, the sound never
  // stopped.
  const auto left = left_between(killed - 500ms, killed + 2500ms);
  std::printf("around the kill: %zu frames of %zu, %zu near-silent 10 ms stretches\n", left.size(),
              static_cast<std::size_t>(3.0 * RATE), silent_stretches(left));
  EXPECT_GT(left.size(), static_cast<std::size_t>(2.9 * RATE)) << "the recording has a hole";
  EXPECT_EQ(silent_stretches(left), 0U);

  // And the page works: it reports clicks again (PAUSE, then PLAY).
  ASSERT_TRUE(click_on("document.querySelector('.transport-key:not(.transport-key--stop)')"));
  EXPECT_EQ(desktop().wait_for("document.querySelector('.transport-status').textContent",
                               "TAPE STOPPED", 3s),
            "TAPE STOPPED");
  ASSERT_TRUE(click_on("document.querySelector('.transport-key:not(.transport-key--stop)')"));
  EXPECT_EQ(desktop().wait_for("document.querySelector('.transport-status').textContent",
                               "TAPE RUNNING", 3s),
            "TAPE RUNNING");
  std::this_thread::sleep_for(300ms);
  save(desktop().screenshot(), "deck-after-page-crash.png");
}

// ---- the sound server ---------------------------------------------------------------------------

// The strongest of the two background tones, as amplitudes over the stretch.
struct Background {
  double left_220 = 0;
  double right_230 = 0;
};

Background background_of(const std::vector<float>& interleaved) {
  const auto left = testing::channel(interleaved, 2, 0);
  const auto right = testing::channel(interleaved, 2, 1);
  return {testing::windowed_tone_amplitude(left, RATE, 220.0),
          testing::windowed_tone_amplitude(right, RATE, 230.0)};
}

// The stretch of `capture` from `from` to `until`, once it has all arrived.
std::vector<float> recorded(TimedCapture& capture, Clock::time_point from,
                            Clock::time_point until) {
  EXPECT_TRUE(capture.wait_until(until, 10s)) << "the recording stalled";
  const double a = std::max(0.0, capture.frame_at(from));
  const double b = std::max(0.0, capture.frame_at(until));
  return capture.samples(static_cast<std::size_t>(a), static_cast<std::size_t>(b));
}

// The first moment after `from` at which `capture` carries sound (an absolute sample above 0.02),
// looking up to `within` ahead; none when it stays silent.
std::optional<Clock::time_point> sound_starts(TimedCapture& capture, Clock::time_point from,
                                              std::chrono::milliseconds within) {
  const auto until = from + within;
  const auto samples = recorded(capture, from, until);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) > 0.02F) {
      return from + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(i / 2) / RATE));
    }
  }
  return std::nullopt;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

const std::string STATUS = "document.querySelector('.transport-status').textContent";
const std::string ERROR_LINE = "(document.querySelector('.deck-error')?.textContent ?? '')";
const std::string LOST_TEXT =
    "The sound output has gone away. Velmora will play on by itself as soon as it is back.";

TEST_F(Recovery, AStoppedServerIsShownWithin1sAndTheSoundComesBackWithin2sOfItsReturn) {
  ASSERT_EQ(text_of(".transport-status"), "TAPE RUNNING");
  const std::string before = desktop().evaluate(DECK).value_or("?");

  // What the song adds above the background (which lies below 500 Hz), before the loss.
  const auto stopped = Clock::now();
  const auto song_before = testing::rms(testing::high_pass(
      testing::channel(recorded(*g_world->capture, stopped - 1500ms, stopped - 500ms), 2, 0), RATE,
      500.0));
  g_world->pulse.stop_server();
  EXPECT_EQ(desktop().wait_for(ERROR_LINE, LOST_TEXT, 1s), LOST_TEXT);
  const auto shown = Clock::now();
  std::printf("loss shown %.2f s after the server stopped\n", seconds(shown - stopped));
  const Image lost = desktop().screenshot();
  save(lost, "deck-output-lost.png");
  // Never a running tape over silence: the deck reads as stopped the whole time it is away, and
  // the key offers PLAY.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(text_of(".transport-status"), "TAPE STOPPED");
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(text_of(".transport-key:not(.transport-key--stop)"), "PLAY");
  EXPECT_EQ(desktop().evaluate(
                "String(!!document.querySelector('.reel__hub--spinning, .power-led--on'))"),
            "false");

  // The server comes back at the same address; nobody touches the deck.
  g_world->capture.reset();
  ASSERT_EQ(g_world->pulse.start_server(), "");
  const auto up = Clock::now();
  g_world->capture =
      std::make_unique<TimedCapture>(std::string{testing::PrivatePulse::SINK} + ".monitor");
  // The deck sees the return when the stream plays again.
  EXPECT_EQ(desktop().wait_for(ERROR_LINE, "", 2s), "");
  std::printf("deck back %.2f s after the server answered\n", seconds(Clock::now() - up));
  EXPECT_EQ(desktop().wait_for(STATUS, "TAPE RUNNING", 1s), "TAPE RUNNING");
  // Two seconds after the server's return, the background and the song are in the output.
  const auto stretch = recorded(*g_world->capture, up + 2s, up + 3s);
  ASSERT_GT(stretch.size(), static_cast<std::size_t>(0.9 * RATE) * 2) << "too little recorded";
  const Background tones = background_of(stretch);
  EXPECT_GT(tones.left_220, 0.02) << "no 220 Hz on the left";
  EXPECT_GT(tones.right_230, 0.02) << "no 230 Hz on the right";
  const auto song_part = testing::high_pass(testing::channel(stretch, 2, 0), RATE, 500.0);
  std::printf(
      "after the return: 220 Hz at %.3f, 230 Hz at %.3f, above 500 Hz rms %.4f (%.4f before)\n",
      tones.left_220, tones.right_230, testing::rms(song_part), song_before);
  // The background alone leaves about 0.0007 there (the ambience's upper harmonics); the song
  // at its level, 0.005 to 0.02 depending on the passage.
  EXPECT_GT(testing::rms(song_part), 0.003) << "the song is not back";
  // No click: the sound rises from silence rather than starting at full level. The recording
  // is new, so it holds only the return: its first sound is the start.
  {
    const auto left =
        testing::channel(g_world->capture->samples(0, g_world->capture->frames()), 2, 0);
    const auto first =
        std::find_if(left.begin(), left.end(), [](double v) { return std::abs(v) > 0.01; });
    ASSERT_NE(first, left.end());
    const auto at = static_cast<std::size_t>(first - left.begin());
    const double rising =
        testing::rms(slice(left, at, at + static_cast<std::size_t>(0.003 * RATE)));
    const double steady = testing::rms(slice(left, at + static_cast<std::size_t>(0.2 * RATE),
                                             at + static_cast<std::size_t>(0.3 * RATE)));
    std::printf("the return's first 3 ms at %.3f of the level 200 ms on\n", rising / steady);
    EXPECT_LT(rising, 0.5 * steady) << "the sound came back at full level, with a click";
  }
  const std::string after = desktop().evaluate(DECK).value_or("?");
  EXPECT_EQ(after, before) << "the deck lost a choice of the listener's";
  save(desktop().screenshot(), "deck-output-back.png");
}

TEST_F(Recovery, AfterTheReturnPauseAndPlayAndANewSongWork) {
  ASSERT_TRUE(click_on("document.querySelector('.transport-key:not(.transport-key--stop)')"));
  EXPECT_EQ(desktop().wait_for(STATUS, "TAPE STOPPED", 3s), "TAPE STOPPED");
  const auto paused = Clock::now();
  std::this_thread::sleep_for(800ms);
  const auto quiet = recorded(*g_world->capture, paused + 600ms, paused + 800ms);
  EXPECT_LT(testing::rms(testing::channel(quiet, 2, 0)), 0.001) << "PAUSE left sound";
  ASSERT_TRUE(click_on("document.querySelector('.transport-key:not(.transport-key--stop)')"));
  const auto played = Clock::now();
  EXPECT_EQ(desktop().wait_for(STATUS, "TAPE RUNNING", 3s), "TAPE RUNNING");
  EXPECT_TRUE(sound_starts(*g_world->capture, played, 2s).has_value()) << "PLAY brought nothing";

  ASSERT_TRUE(
      click_on("[...document.querySelectorAll('.track-card')].find(e => "
               "e.querySelector('.track-card__title')?.textContent === 'Late Bus Home')"));
  const std::string readout = "document.querySelector('.deck-music-readout').textContent";
  EXPECT_EQ(desktop().wait_for("String(" + readout + ".includes('Late Bus Home') && !" + readout +
                                   ".includes('LOADING AUDIO'))",
                               "true", 15s),
            "true");
  EXPECT_EQ(text_of(".deck-error"), "none") << "an error after choosing a song";
  EXPECT_EQ(text_of(".transport-status"), "TAPE RUNNING");
}

// ---- where the server puts the sound ---------------------------------------------------------

// A second null sink, loaded while it lives, with a recording of its monitor.
class SecondSink {
 public:
  static constexpr const char* NAME = "velmora_second";

  SecondSink() {
    const auto loaded =
        testing::run({"pactl", "load-module", "module-null-sink", std::string{"sink_name="} + NAME,
                      "rate=48000", "channels=2"});
    if (loaded.status == 0) {
      module_ = loaded.out.substr(0, loaded.out.find('\n'));
    }
    keeper_ = keep_busy(NAME);
    capture = std::make_unique<TimedCapture>(std::string{NAME} + ".monitor");
  }
  ~SecondSink() { unload(); }
  SecondSink(const SecondSink&) = delete;
  SecondSink& operator=(const SecondSink&) = delete;

  [[nodiscard]] bool loaded() const { return !module_.empty(); }
  void unload() {
    keeper_.end(SIGTERM);
    if (!module_.empty()) {
      g_world->pulse.pactl({"unload-module", module_});
      module_.clear();
    }
  }

  // Plays silence into `sink`: a sink with no stream renders seconds ahead in one piece, which
  // its monitor then delivers at once, so a recording of it could not be placed in time.
  static testing::Child keep_busy(const std::string& sink) {
    return testing::Child{{"pacat", "--raw", "--latency-msec=20", "--device=" + sink, "/dev/zero"},
                          {.pipe_stdin = false, .pipe_stdout = false, .log_file = {}}};
  }

  std::unique_ptr<TimedCapture> capture;

 private:
  std::string module_;
  testing::Child keeper_;
};

// Waits until `capture` has recorded the last half second in time.
bool recording_in_time(TimedCapture& capture) {
  const auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    if (capture.frame_at(Clock::now() - 500ms) >= 0.0) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(Recovery, TheSoundFollowsTheDefaultSinkAndARemovedOneAndPlaysOnAfterASuspend) {
  ASSERT_EQ(text_of(".transport-status"), "TAPE RUNNING");
  testing::Child keeper = SecondSink::keep_busy(testing::PrivatePulse::SINK);
  SecondSink second;
  ASSERT_TRUE(second.loaded());
  ASSERT_TRUE(recording_in_time(*second.capture));
  ASSERT_TRUE(recording_in_time(*g_world->capture));

  // The desktop's sound settings choose another output: the sound goes there within a second.
  const auto switched = Clock::now();
  ASSERT_EQ(g_world->pulse.pactl({"set-default-sink", SecondSink::NAME}), 0);
  const auto there = sound_starts(*second.capture, switched, 1s);
  ASSERT_TRUE(there.has_value()) << "the sound did not follow the default output";
  std::printf("on the new default output %.3f s after the switch\n", seconds(*there - switched));
  const Background moved = background_of(recorded(*second.capture, *there + 200ms, *there + 700ms));
  EXPECT_GT(moved.left_220, 0.02);
  EXPECT_GT(moved.right_230, 0.02);

  // That output is unplugged while the first is still there: the sound comes back to the first.
  // (The server moves the recording of the first output's monitor with the default too, and
  // back, so it cannot show that the first output fell silent meanwhile.)
  const auto removed = Clock::now();
  second.unload();
  const auto back = sound_starts(*g_world->capture, removed, 1s);
  ASSERT_TRUE(back.has_value()) << "the sound did not move off a removed output";
  std::printf("back on the remaining output %.3f s after the removal\n", seconds(*back - removed));
  ASSERT_EQ(g_world->pulse.pactl({"set-default-sink", testing::PrivatePulse::SINK}), 0);
  EXPECT_EQ(text_of(".deck-error"), "none");

  // The output sleeps for five seconds (as a desktop suspends an idle or switched card) and
  // wakes: the sound plays on from where it was, with nobody touching the deck.
  ASSERT_EQ(g_world->pulse.pactl({"suspend-sink", testing::PrivatePulse::SINK, "1"}), 0);
  std::this_thread::sleep_for(1s);
  const std::size_t asleep = g_world->capture->frames();
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(g_world->capture->frames(), asleep) << "the output did not sleep";
  const auto woken = Clock::now();
  ASSERT_EQ(g_world->pulse.pactl({"suspend-sink", testing::PrivatePulse::SINK, "0"}), 0);
  const auto again = sound_starts(*g_world->capture, woken, 2s);
  ASSERT_TRUE(again.has_value()) << "no sound after the output woke";
  std::printf("sound again %.3f s after the output woke\n", seconds(*again - woken));
  const Background resumed =
      background_of(recorded(*g_world->capture, *again + 500ms, *again + 1000ms));
  EXPECT_GT(resumed.left_220, 0.02);
  EXPECT_GT(resumed.right_230, 0.02);
  EXPECT_EQ(text_of(".transport-status"), "TAPE RUNNING");
  EXPECT_EQ(text_of(".deck-error"), "none");
}

// Last: the page does not come back after this.
TEST_F(Recovery, AThirdCrashWithin10sLeavesAPlainMessageWhileTheSoundPlaysOn) {
  const pid_t program = desktop().program_pid();
  std::vector<Clock::time_point> kills{g_last_kill};
  std::vector<pid_t> killed{g_last_killed};
  for (;;) {
    // The next page's process (the one killed last may linger a moment).
    std::optional<pid_t> next;
    for (int i = 0; i < 100 && !next; ++i) {
      for (const pid_t pid : web_processes(program)) {
        if (std::find(killed.begin(), killed.end(), pid) == killed.end()) {
          next = pid;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    if (!next) {
      break;  // not loaded again
    }
    ASSERT_LT(kills.size(), 5U) << "the page is loaded again and again";
    // Killed only once its page runs: WebKit itself aborts the program when a web process dies
    // before it has told its id (a crash at start-up is not what is tried here).
    ASSERT_EQ(desktop().wait_for("String(!!document.querySelector('.deck-panel'))", "true", 3s),
              "true");
    ASSERT_EQ(kill(*next, SIGKILL), 0);
    kills.push_back(Clock::now());
    killed.push_back(*next);
  }
  // It gave up at the third crash within ten seconds, not before.
  ASSERT_GE(kills.size(), 3U);
  EXPECT_LT(kills.back() - kills[kills.size() - 3], 10s);
  if (kills.size() >= 4) {
    EXPECT_GE(kills[kills.size() - 2] - kills[kills.size() - 4], 10s) << "gave up too early";
  }
  // No page is loaded again: no new web process within two seconds...
  std::this_thread::sleep_for(2s);
  for (const pid_t pid : web_processes(program)) {
    EXPECT_NE(std::find(killed.begin(), killed.end(), pid), killed.end())
        << "the page was loaded again after a crash loop";
  }
  // ...and the window shows a plain message instead: dark text on GTK's plain background.
  const Image shot = desktop().screenshot();
  save(shot, "window-page-given-up.png");
  EXPECT_LT(testing::distinct_colours(shot), 300U)
      << "the window does not look like a plain message";
  // The sound is the program's, not the page's: it plays on.
  const auto now = Clock::now();
  const auto left = left_between(now - 1s, now);
  EXPECT_EQ(silent_stretches(left), 0U);
  EXPECT_GT(left.size(), static_cast<std::size_t>(0.9 * RATE));
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  return velmora::testing::run_listening_tests(argc, argv, velmora::g_artifacts);
}
