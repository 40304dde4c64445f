// The deck's motion in the real window, driven as a person drives it (real clicks under a private
// Xvfb with openbox, a private PulseAudio server recorded all along, the catalog service). The
// page is only read: which of its animations run, and what the screen shows.
//   While the tape runs with a song chosen, the reels, the meters and the song's level bars move,
//   all on one beat, and a sequence of pictures shows the reels turning. Minimised, unmapped or
//   covered by another window, nothing moves while the sound goes on; shown again, it moves again.
//   Under the desktop's reduced motion nothing moves at all, playing or not.
// The pictures (the deck playing, the reels frame by frame) are kept in the artifact folder.
// Exits 77 (skipped) when the catalog's port is taken by another program.
//
//   window_motion_test --artifacts=DIR [gtest options]

#include <gtest/gtest.h>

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
using testing::TimedCapture;
using Clock = std::chrono::steady_clock;

std::string g_artifacts;

// The page's animations that are running, by name, sorted, comma-separated.
constexpr const char* RUNNING =
    "document.getAnimations().filter(a => a.playState === 'running').map(a => a.animationName)"
    ".sort().join()";
constexpr const char* ALL_RUNNING = "eq-bars,meter-left,meter-right,reel-spin,reel-spin";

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

  static std::string running() {
    const auto r = desktop().evaluate(RUNNING);
    return r ? *r : "error: " + r.error();
  }
  static std::string wait_running(const std::string& want) {
    return desktop().wait_for(RUNNING, want, 5s);
  }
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
  EXPECT_EQ(running(), "") << "something moves while the tape is stopped";
  const auto play = desktop().box_of(".transport-key:not(.transport-key--stop)");
  ASSERT_TRUE(play.has_value());
  ASSERT_TRUE(desktop().click(play->centre_x(), play->centre_y()));
  ASSERT_EQ(desktop().wait_for("document.querySelector('.transport-status').textContent",
                               "TAPE RUNNING", 5s),
            "TAPE RUNNING");
  EXPECT_EQ(wait_running("meter-left,meter-right,reel-spin,reel-spin"),
            "meter-left,meter-right,reel-spin,reel-spin");
  // The song's bars start later than the rest, yet step with them.
  std::this_thread::sleep_for(250ms);
  const auto song = desktop().box_of(".track-card");
  ASSERT_TRUE(song.has_value());
  ASSERT_TRUE(desktop().click(song->centre_x(), song->centre_y()));
  ASSERT_EQ(wait_running(ALL_RUNNING), ALL_RUNNING);
  EXPECT_EQ(desktop().wait_for("String(new Set(document.getAnimations().map(a => a.startTime % "
                               "100)).size === 1 && document.getAnimations()[0].startTime % 100)",
                               "0", 3s),
            "0")
      << "the animations do not share one beat: "
      << desktop().evaluate("document.getAnimations().map(a => a.startTime).join()").value_or("");

  std::this_thread::sleep_for(300ms);
  save(desktop().screenshot(), "deck-playing-song.png");
  // Twelve pictures of the reels 45 ms apart: they turn (several different pictures), in steps
  // (some pictures repeat the one before, as a tenth of a second lasts two or three of them).
  const auto window = desktop().box_of(".cassette-window");
  ASSERT_TRUE(window.has_value());
  std::set<std::vector<std::uint8_t>> different;
  int repeats = 0;
  Image previous;
  for (int i = 0; i < 12; ++i) {
    const Image frame = crop(desktop().screenshot(), window->pixels());
    char name[32];
    std::snprintf(name, sizeof name, "reels-%02d.png", i);
    save(frame, name);
    repeats += !previous.empty() && previous.rgb == frame.rgb ? 1 : 0;
    different.insert(frame.rgb);
    previous = frame;
    std::this_thread::sleep_for(45ms);
  }
  std::printf("reels: %zu different pictures of 12, %d repeats of the one before\n",
              different.size(), repeats);
  EXPECT_GE(different.size(), 4U) << "the reels do not turn";
  EXPECT_GE(repeats, 1) << "the reels move every time they are looked at: not stepped";
}

TEST_F(Motion, NothingMovesWhileTheWindowCannotBeSeenAndTheSoundGoesOn) {
  ASSERT_EQ(wait_running(ALL_RUNNING), ALL_RUNNING) << "the deck is not playing a song";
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
    EXPECT_EQ(wait_running(""), "");
    EXPECT_EQ(desktop().evaluate("String(document.documentElement.hasAttribute('data-unseen'))"),
              "true");
    // The sound does not care.
    EXPECT_NEAR(testing::db(tone_from_now() / shown_tone), 0.0, 1.0);
    EXPECT_EQ(running(), "") << "the motion came back by itself";
    ASSERT_TRUE(window_manager(h.show));
    EXPECT_EQ(wait_running(ALL_RUNNING), ALL_RUNNING);
  }

  // Covered whole by another window: a message box as large as the screen.
  testing::Child cover{
      {"xmessage", "-geometry", "1280x1024+0+0", "covering the deck"},
      {.pipe_stdin = false, .pipe_stdout = false, .log_file = g_artifacts + "/xmessage.log"}};
  EXPECT_EQ(wait_running(""), "") << "the motion goes on under a covering window";
  cover = testing::Child{};  // ends it
  EXPECT_EQ(wait_running(ALL_RUNNING), ALL_RUNNING);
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
  EXPECT_EQ(desktop.evaluate(RUNNING), "");
  save(desktop.screenshot(), "deck-playing-reduced-motion.png");
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  return velmora::testing::run_listening_tests(argc, argv, velmora::g_artifacts);
}
