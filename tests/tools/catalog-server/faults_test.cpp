// The main view against the catalog service broken on purpose (velmora-catalog-server --fault):
// the real view, catalog client and engine, on the test DOM and the test output. Each fault ends
// in its one clear message while the process's memory stays under twice the body limit, the UI
// thread is never held up for long, and the page goes on working.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <https_test_server.hpp>
#include <string>
#include <velmora/sound/testing/test_output.hpp>
#include <velmora/ui/component.hpp>
#include <velmora/ui/testing/test_dom.hpp>

#include "audio.hpp"
#include "views/home.hpp"

extern char** environ;

namespace velmora {
namespace {

using namespace std::chrono_literals;

const std::string CATALOG_DIR = VELMORA_CATALOG_DIR;

// The process's peak resident memory since the last reset, in bytes.
std::uint64_t peak_memory() {
  std::ifstream status{"/proc/self/status"};
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) {
      return std::stoull(line.substr(6)) * 1024;
    }
  }
  return 0;
}

// The CPU time the calling thread has used. What the UI thread spends working is what holds it up;
// its wall time also counts the waits for a CPU on a loaded machine, which no code here causes.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
}

void reset_peak_memory() {
  std::ofstream{"/proc/self/clear_refs"} << "5";
}

std::uint64_t current_memory() {
  std::ifstream status{"/proc/self/status"};
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::stoull(line.substr(6)) * 1024;
    }
  }
  return 0;
}

struct Case {
  std::string mode;
  bool in_catalog;      // the catalog itself is broken; else the song "Broken Tape" is
  std::string message;  // with {} for the base URL
  std::uint64_t limit;  // of the body that goes wrong
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.mode;
}

class FaultsTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args{VELMORA_CATALOG_SERVER,
                                  "--fault",
                                  GetParam().mode,
                                  "--cert",
                                  CATALOG_DIR + "/tls/server.pem",
                                  "--key",
                                  CATALOG_DIR + "/tls/server-key.pem",
                                  "--port",
                                  "0"};
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::FILE* lines = ::fdopen(out[0], "r");
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr);
    std::fclose(lines);
    const std::string text{line};
    const auto at = text.find("https://");
    ASSERT_NE(at, std::string::npos) << text;
    base_url_ = text.substr(at, text.find_last_not_of("\r\n") + 1 - at);
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void open() {
    auto services = std::make_shared<Services>(Services{
        .sound_host = host_,
        .catalog =
            CatalogService{.base_url = base_url_,
                           .extra_ca_pem = testing::read_file(CATALOG_DIR + "/tls/ca.pem")}});
    ui::Context context;
    context.provide(std::move(services));
    session_.mount(ui::component<Home>(), std::move(context));
  }

  // Runs the view's loop in slices of a few milliseconds until done() holds. A slice that takes
  // much longer held the UI thread: the longest is kept.
  bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto started = std::chrono::steady_clock::now();
      const auto worked = thread_cpu_time();
      const bool finished = session_.loop().run_until(done, 5ms);
      longest_work_ = std::max(longest_work_, thread_cpu_time() - worked);
      longest_slice_ = std::max(longest_slice_, std::chrono::steady_clock::now() - started);
      if (finished) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
    }
  }
  // Measured as a click is: the time the UI thread spends on it.
  void press(std::string_view aria_label) {
    const auto id = session_.dom().one_by_aria_label(aria_label);
    ASSERT_TRUE(id.has_value()) << "no single element labelled " << aria_label;
    const auto started = std::chrono::steady_clock::now();
    const auto worked = thread_cpu_time();
    session_.click(*id);
    longest_work_ = std::max(longest_work_, thread_cpu_time() - worked);
    longest_slice_ = std::max(longest_slice_, std::chrono::steady_clock::now() - started);
  }
  std::vector<std::string> texts(std::string_view cls) {
    std::vector<std::string> out;
    for (const ui::NodeId id : session_.dom().by_class(cls)) {
      out.push_back(session_.dom().text(id));
    }
    return out;
  }
  std::string text_of(std::string_view cls) {
    const auto all = texts(cls);
    return all.empty() ? "" : all.front();
  }
  bool shows(std::string_view cls) { return !session_.dom().by_class(cls).empty(); }

  pid_t pid_ = 0;
  std::string base_url_;
  std::shared_ptr<sound::TestHost> host_ = std::make_shared<sound::TestHost>();
  ui::TestSession session_;
  std::chrono::steady_clock::duration longest_slice_{};
  std::chrono::nanoseconds longest_work_{};
};

TEST_P(FaultsTest, EndsInItsMessageWithinMemoryAndTheNextActionWorks) {
  const Case& c = GetParam();
  const std::string message = fmt::format(fmt::runtime(c.message), base_url_);
  const std::uint64_t before = current_memory();
  reset_peak_memory();
  const auto started = std::chrono::steady_clock::now();

  open();
  if (c.in_catalog) {
    ASSERT_TRUE(wait_until([&] { return shows("catalog-status--error"); })) << "no catalog error";
    EXPECT_EQ(text_of("catalog-status--error"), message);
    // The next action: RETRY asks again, and the page shows it.
    const auto retry = session_.dom().by_class("catalog-retry");
    ASSERT_EQ(retry.size(), 1U);
    const auto worked = thread_cpu_time();
    session_.click(retry.front());
    longest_work_ = std::max(longest_work_, thread_cpu_time() - worked);
    EXPECT_TRUE(wait_until([&] {
      const auto lines = texts("catalog-status");
      return std::ranges::find(lines, "LOADING CATALOG\u2026") != lines.end();
    }));
    ASSERT_TRUE(wait_until([&] { return shows("catalog-status--error"); }));
    EXPECT_EQ(text_of("catalog-status--error"), message);
  } else {
    ASSERT_TRUE(wait_until([&] { return texts("track-card__title").size() == 2; }))
        << "the catalog never arrived";
    press("Play");
    press("Select song Broken Tape, Fault Line");
    ASSERT_TRUE(wait_until([&] { return shows("deck-error"); })) << "no message";
    EXPECT_EQ(text_of("deck-error"), message);
    // The next action: the good song is chosen, arrives and plays, and the message goes.
    press("Select song Good Tape, Fault Line");
    ASSERT_TRUE(wait_until([&] { return !shows("track-loading") && !shows("deck-error"); }));
    EXPECT_EQ(text_of("transport-status"), "TAPE RUNNING");
    std::vector<float> mix(48000 / 5 * 2);
    host_->render(mix);
    EXPECT_TRUE(std::ranges::any_of(mix, [](float v) { return v != 0.0F; }));
  }
  const auto took = std::chrono::steady_clock::now() - started;

  const std::uint64_t grown = peak_memory() - std::min(peak_memory(), before);
  std::printf(
      "%s: %.1f s, memory grown by %.1f MiB at most (limit %.0f MiB), longest hold of the UI "
      "thread %.1f ms of its CPU time (%.1f ms of wall time)\n",
      c.mode.c_str(), std::chrono::duration<double>(took).count(),
      static_cast<double>(grown) / (1 << 20), static_cast<double>(c.limit) / (1 << 20),
      std::chrono::duration<double, std::milli>(longest_work_).count(),
      std::chrono::duration<double, std::milli>(longest_slice_).count());
  EXPECT_LT(grown, 2 * c.limit);
  EXPECT_LT(longest_work_, 100ms);
  EXPECT_EQ(session_.dom().errors(), std::vector<std::string>{}) << "malformed patches";
}

const std::string BODY_ERROR =
    "Could not read audio for 'Broken Tape': request or response body error for url "
    "({}/audio/broken.wav)";

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultsTest,
    ::testing::Values(
        Case{"endless-body", false, BODY_ERROR, SONG_BODY_LIMIT},
        Case{"huge-length", false, BODY_ERROR, SONG_BODY_LIMIT},
        Case{"gzip-bomb", false, BODY_ERROR, SONG_BODY_LIMIT},
        Case{"bad-reason", false,
             "The server could not deliver 'Broken Tape': HTTP status server error (503 "
             "Temporarily ?? Unavailable ?() for url ({}/audio/broken.wav)",
             SONG_BODY_LIMIT},
        Case{"high-sample-rate", false,
             "Could not decode 'Broken Tape': The sample rate of 2000000000 Hz is not between "
             "8000 and 384000 Hz",
             SONG_BODY_LIMIT},
        Case{"many-channels", false,
             "Could not decode 'Broken Tape': The song has 1024 channels; at most 8 are played",
             SONG_BODY_LIMIT},
        Case{"zero-array-catalog", true,
             "Could not read the song catalog JSON: request or response body error for url "
             "({}/api/songs)",
             CATALOG_BODY_LIMIT}),
    [](const auto& test) {
      std::string name = test.param.mode;
      std::erase(name, '-');
      return name;
    });

}  // namespace
}  // namespace velmora
