// The deck's motion in the real window, driven as a person drives it (real clicks under a private
// Xvfb with openbox, a private PulseAudio server recorded all along, the catalog service). The
// window draws the moving parts over the page; the page is only read (which parts it says move,
// whether anything animates in it) and the window asked how many beats its motion has stepped.
//   While the tape runs with a song chosen, the reels, the meters and the song's level bars move
//   and the page itself animates nothing, and a sequence of pictures shows the reels turning.
//   Minimised, unmapped or covered by another window, nothing moves while the sound goes on;
//   shown again, it moves again. Under the desktop's reduced motion nothing moves at all.
// The pictures (the deck playing, the reels frame by frame) are kept in the artifact folder.
// Exits 77 (skipped) when the catalog's port is taken by another program.
//
//   window_motion_test --artifacts=DIR [gtest options]

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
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
using testing::PixelRect;
using testing::TimedCapture;
using Clock = std::chrono::steady_clock;

std::string g_artifacts;

// The page's moving parts whose animation applies (the window draws those), sorted.
constexpr const char* LIVE =
    "[...document.querySelectorAll('[data-motion]')].filter(e => e.getAnimations({subtree: "
    "true}).length).map(e => e.dataset.motion).sort().join()";
constexpr const char* ALL_LIVE = "meter-left,meter-right,song-bars,supply-hub,takeup-hub";
// What animates in the page itself: nothing while the window draws the motion.
constexpr const char* RUNNING_IN_PAGE =
    "document.getAnimations().filter(a => a.playState === 'running').map(a => a.animationName)"
    ".join()";

void save(const Image& image, const std::string& name) {
  EXPECT_TRUE(testing::save_png(image, g_artifacts + "/" + name)) << name;
}

Image crop(const Image& image, testing::PixelRect r) {
  Image out{r.width, r.height, {}};
  for (int y = r.y; y < r.y + r.height; ++y) {
    const auto* row = image.rgb.data() + (static_cast<std::size_t>(y * image.width + r.x) * 3);
    out.rgb.insert(out.rgb.end(), row, row + static_cast<std::ptrdiff_t>(r.width) * 3);
  }
  return out;
}

// The beats the window's motion has stepped so far.
long motion_steps(testing::DesktopSession& session) {
  const auto r = session.evaluate("#motion-steps");
  return r ? std::stol(*r) : -1000;
}

// Beats the window's motion stepped over 400 ms (four at its pace).
long steps_over_a_while(testing::DesktopSession& session) {
  const long before = motion_steps(session);
  std::this_thread::sleep_for(400ms);
  return motion_steps(session) - before;
}

class Motion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::filesystem::create_directories(g_artifacts);
    world_ = new testing::ListeningWorld;
    world_->start(VELMORA_PROBED, VELMORA_CATALOG_SERVER, VELMORA_CATALOG_DIR, g_artifacts);
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(world_ != nullptr && world_->error.empty()) << world_->error;
    ASSERT_TRUE(desktop().program_pid() > 0) << "the program has ended";
  }

  static testing::DesktopSession& desktop() { return *world_->desktop; }
  static TimedCapture& capture() { return *world_->capture; }

  static std::string live() {
    const auto r = desktop().evaluate(LIVE);
    return r ? *r : "error: " + r.error();
  }
  static std::string wait_live(const std::string& want) {
    return desktop().wait_for(LIVE, want, 5s);
  }
  static long steps_over_a_while() { return ::velmora::steps_over_a_while(desktop()); }
  static bool window_manager(const std::vector<std::string>& args) {
    std::vector<std::string> command{"xdotool"};
    command.insert(command.end(), args.begin(), args.end());
    command.push_back(desktop().window_id());
    return testing::run(command).status == 0;
  }
  // The binaural tone's amplitude in the left channel over one second from now.
  static double tone_from_now() {
    const auto from = Clock::now();
    EXPECT_TRUE(capture().wait_until(from + 1s, 10s)) << "the recording stalled";
    const auto a = static_cast<std::size_t>(std::max(0.0, capture().frame_at(from)));
    const auto b = static_cast<std::size_t>(std::max(0.0, capture().frame_at(from + 1s)));
    const auto left = testing::channel(capture().samples(a, b), 2, 0);
    return testing::windowed_tone_amplitude(left, TimedCapture::RATE, 220.0);
  }

  static testing::ListeningWorld* world_;
};

testing::ListeningWorld* Motion::world_ = nullptr;

TEST_F(Motion, PlayingWithASongEverythingMovesOnOneBeatAndTheReelsTurn) {
  ASSERT_EQ(desktop().wait_for("String(document.querySelectorAll('.track-card').length > 0)",
                               "true", 20s),
            "true")
      << "no songs listed";
  EXPECT_EQ(live(), "") << "something moves while the tape is stopped";
  EXPECT_EQ(steps_over_a_while(), 0) << "the window steps motion while the tape is stopped";
  const auto play = desktop().box_of(".transport-key:not(.transport-key--stop)");
  ASSERT_TRUE(play.has_value());
  ASSERT_TRUE(desktop().click(play->centre_x(), play->centre_y()));
  ASSERT_EQ(desktop().wait_for("document.querySelector('.transport-status').textContent",
                               "TAPE RUNNING", 5s),
            "TAPE RUNNING");
  EXPECT_EQ(wait_live("meter-left,meter-right,supply-hub,takeup-hub"),
            "meter-left,meter-right,supply-hub,takeup-hub");
  const auto song = desktop().box_of(".track-card");
  ASSERT_TRUE(song.has_value());
  ASSERT_TRUE(desktop().click(song->centre_x(), song->centre_y()));
  ASSERT_EQ(wait_live(ALL_LIVE), ALL_LIVE);
  // Ten steps a second, give or take the beat the reads fall in; a busy machine may delay beats,
  // never add any.
  const long first = motion_steps(desktop());
  const auto from = Clock::now();
  std::this_thread::sleep_for(1s);
  const long steps = motion_steps(desktop()) - first;
  const double tenths = std::chrono::duration<double>(Clock::now() - from).count() * 10;
  EXPECT_GE(static_cast<double>(steps), tenths / 2) << "the motion steps too slowly";
  EXPECT_LE(static_cast<double>(steps), tenths + 1.5) << "the motion steps too fast";
  // Once the song has loaded (its LED blinks until then), the page animates nothing itself.
  EXPECT_EQ(desktop().wait_for(RUNNING_IN_PAGE, "", 20s), "");

  std::this_thread::sleep_for(300ms);
  save(desktop().screenshot(), "deck-playing-song.png");
  // Twelve pictures of the reels 45 ms apart: they turn (several different pictures). That they
  // move only on the beat, ten steps a second, the window's count of beats showed above.
  const auto window = desktop().box_of(".cassette-window");
  ASSERT_TRUE(window.has_value());
  std::set<std::vector<std::uint8_t>> different;
  for (int i = 0; i < 12; ++i) {
    const Image frame = crop(desktop().screenshot(), window->pixels());
    char name[32];
    std::snprintf(name, sizeof name, "reels-%02d.png", i);
    save(frame, name);
    different.insert(frame.rgb);
    std::this_thread::sleep_for(45ms);
  }
  std::printf("reels: %zu different pictures of 12\n", different.size());
  EXPECT_GE(different.size(), 4U) << "the reels do not turn";

  // The song's three bars, picture by picture: each must be seen to fall as well as rise. A beat
  // that drew a bar over what the last one left, without the card beneath, could only grow them.
  const auto bars = desktop().box_of("[data-motion=\"song-bars\"]");
  ASSERT_TRUE(bars.has_value());
  const PixelRect at = bars->pixels();
  const auto lit_height = [&](const Image& frame, int column) {
    int lit = 0;
    for (int y = at.y; y < at.y + at.height; ++y) {
      const std::size_t i =
          3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.width) +
               static_cast<std::size_t>(column));
      const bool amber = frame.rgb[i] > 200 && frame.rgb[i + 1] > 140 && frame.rgb[i + 2] < 120;
      lit += amber ? 1 : 0;
    }
    return lit;
  };
  std::vector<std::array<int, 3>> heights;
  for (int i = 0; i < 16; ++i) {
    const Image frame = desktop().screenshot();
    heights.push_back(
        {lit_height(frame, at.x + 1), lit_height(frame, at.x + 6), lit_height(frame, at.x + 11)});
    std::this_thread::sleep_for(60ms);
  }
  for (std::size_t b = 0; b < 3; ++b) {
    bool rose = false;
    bool fell = false;
    for (std::size_t i = 1; i < heights.size(); ++i) {
      rose = rose || heights[i][b] > heights[i - 1][b];
      fell = fell || heights[i][b] < heights[i - 1][b];
    }
    EXPECT_TRUE(rose && fell) << "bar " << b << " rose " << rose << ", fell " << fell;
  }
}

TEST_F(Motion, NothingMovesWhileTheWindowCannotBeSeenAndTheSoundGoesOn) {
  ASSERT_EQ(wait_live(ALL_LIVE), ALL_LIVE) << "the deck is not playing a song";
  const double shown_tone = tone_from_now();
  ASSERT_GT(shown_tone, 0.02) << "no binaural tone while playing";

  struct Hiding {
    const char* what;
    std::vector<std::string> hide;
    std::vector<std::string> show;
  };
  const std::vector<Hiding> hidings = {
      {"minimised", {"windowminimize"}, {"windowactivate"}},
      {"unmapped", {"windowunmap"}, {"windowmap"}},
  };
  for (const Hiding& h : hidings) {
    SCOPED_TRACE(h.what);
    ASSERT_TRUE(window_manager(h.hide));
    EXPECT_EQ(wait_live(""), "");
    EXPECT_EQ(desktop().evaluate("String(document.documentElement.hasAttribute('data-unseen'))"),
              "true");
    // The sound does not care.
    EXPECT_NEAR(testing::db(tone_from_now() / shown_tone), 0.0, 1.0);
    EXPECT_EQ(steps_over_a_while(), 0) << "the window steps motion nobody can see";
    EXPECT_EQ(live(), "") << "the motion came back by itself";
    ASSERT_TRUE(window_manager(h.show));
    EXPECT_EQ(wait_live(ALL_LIVE), ALL_LIVE);
    EXPECT_GE(steps_over_a_while(), 2) << "the motion did not come back";
  }

  // Covered whole by another window: a message box as large as the screen.
  testing::Child cover{
      {"xmessage", "-geometry", "1280x1024+0+0", "covering the deck"},
      {.pipe_stdin = false, .pipe_stdout = false, .log_file = g_artifacts + "/xmessage.log"}};
  EXPECT_EQ(wait_live(""), "") << "the motion goes on under a covering window";
  EXPECT_EQ(steps_over_a_while(), 0) << "the window steps motion under a covering window";
  cover = testing::Child{};  // ends it
  EXPECT_EQ(wait_live(ALL_LIVE), ALL_LIVE);
  EXPECT_GE(steps_over_a_while(), 2) << "the motion did not come back";
}

// The desktop asks for reduced motion (GTK's animations off): a program started there keeps the
// deck still, playing or not.
TEST(ReducedMotion, NothingMovesWhilePlaying) {
  testing::ListeningWorld world;
  // The private sound server's folder is the programs' home from here on.
  const std::string config = std::string{std::getenv("HOME")} + "/.config/gtk-3.0";
  std::filesystem::create_directories(config);
  std::ofstream{config + "/settings.ini"} << "[Settings]\ngtk-enable-animations=false\n";
  std::filesystem::create_directories(g_artifacts + "/reduced");
  world.start(VELMORA_PROBED, VELMORA_CATALOG_SERVER, VELMORA_CATALOG_DIR,
              g_artifacts + "/reduced");
  ASSERT_TRUE(world.error.empty()) << world.error;
  auto& desktop = *world.desktop;
  EXPECT_EQ(desktop.evaluate("String(matchMedia('(prefers-reduced-motion: reduce)').matches)"),
            "true");
  const auto play = desktop.box_of(".transport-key:not(.transport-key--stop)");
  ASSERT_TRUE(play.has_value());
  ASSERT_TRUE(desktop.click(play->centre_x(), play->centre_y()));
  ASSERT_EQ(desktop.wait_for("document.querySelector('.transport-status').textContent",
                             "TAPE RUNNING", 5s),
            "TAPE RUNNING");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(desktop.evaluate(LIVE), "");
  EXPECT_EQ(desktop.evaluate(RUNNING_IN_PAGE), "");
  EXPECT_EQ(steps_over_a_while(desktop), 0);
  save(desktop.screenshot(), "deck-playing-reduced-motion.png");
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  return velmora::testing::run_listening_tests(argc, argv, velmora::g_artifacts);
}
