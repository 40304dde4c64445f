// What the whole program costs the machine in each state a listener leaves it in, beside the same
// program under the desktop's reduced motion (GTK's animations off), measured at the same time.
//
//   program_cpu_bench [SECONDS_PER_STATE] [--soak=MINUTES] [--threads]   (30 s a state by default)
//
// --threads adds, under each state, every thread that ran in it: its process (UI, web, network),
// its name, its CPU from the scheduler's own nanosecond count (/proc/PID/task/TID/schedstat, which
// a clock tick cannot round away) and how often it was put on a CPU, per second. Threads of one
// name in one process are summed.
//
// How it measures. Two copies of the real program (the probed entry point, whose page reader is
// used only to find where the keys are) run side by side, each on its own private Xvfb with
// openbox, both playing into one private PulseAudio server whose null sink is the default output,
// both listing songs from the local catalog service. One has GTK's animations on, the other off
// (a settings.ini of its own), which turns on prefers-reduced-motion in its page: the limit, what
// the program costs with no motion at all. Both are driven by real input (xdotool clicks through
// their X servers, the window manager's minimise, unmap, and a window covering the deck), the
// same step at the same moment, and each state is measured over the same stretch of time for
// both: user plus system CPU of every process of the program (the UI process with its audio
// thread, the web process, the network process), read from /proc before and after.
//
// States, in order: stopped; playing a station; playing a song over it; the sleep timer counting
// down; minimised; unmapped; covered by another window; shown again. With --soak, the timer then
// keeps counting for that many minutes and each minute's figure is printed, to show the cost stays
// flat. Last, stopped again after playing. Other work on the machine moves every figure: compare
// the two columns of one run, and look at the load printed with each state.

#include <fmt/core.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "desktop_session.hpp"
#include "private_pulse.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::testing::Child;
using velmora::testing::DesktopSession;
using Clock = std::chrono::steady_clock;

constexpr int CATALOG_PORT = 8443;  // the address the program is built for

// CPU seconds (user + system) of one process, by its name, from /proc.
struct ProcessTime {
  std::string name;
  double seconds = 0;
};

std::optional<ProcessTime> process_time(pid_t pid) {
  std::ifstream in{"/proc/" + std::to_string(pid) + "/stat"};
  std::string text;
  if (!std::getline(in, text)) {
    return std::nullopt;
  }
  // pid (comm) state ppid ... utime is field 14, stime 15; comm may hold spaces.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream rest{text.substr(close + 2)};
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) {
    fields.push_back(f);
  }
  if (fields.size() < 13) {
    return std::nullopt;
  }
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return ProcessTime{text.substr(open + 1, close - open - 1),
                     (std::stod(fields[11]) + std::stod(fields[12])) / tick};
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ignored;
  for (const auto& thread : std::filesystem::directory_iterator{task, ignored}) {
    std::ifstream in{thread.path() / "children"};
    for (pid_t child = 0; in >> child;) {
      out.push_back(child);
    }
  }
  return out;
}

// The program's processes: the UI process and everything it started, by pid.
std::map<pid_t, ProcessTime> program_times(pid_t root) {
  std::map<pid_t, ProcessTime> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    if (auto t = process_time(pid)) {
      out[pid] = *t;
      const auto more = children_of(pid);
      todo.insert(todo.end(), more.begin(), more.end());
    }
  }
  return out;
}

// Percent of one core per kind of process (UI, web, network) and in all, between two readings.
struct Share {
  double ui = 0;
  double web = 0;
  double network = 0;
  [[nodiscard]] double total() const { return ui + web + network; }
};

Share share(const std::map<pid_t, ProcessTime>& before, const std::map<pid_t, ProcessTime>& after,
            pid_t root, double seconds) {
  Share s;
  for (const auto& [pid, t] : after) {
    const auto old = before.find(pid);
    const double used = t.seconds - (old != before.end() ? old->second.seconds : 0.0);
    const double percent = 100.0 * used / seconds;
    if (pid == root) {
      s.ui += percent;
    } else if (t.name.find("WebProc") != std::string::npos) {
      s.web += percent;
    } else {
      s.network += percent;
    }
  }
  return s;
}

// Scheduler figures of each thread of the program, keyed by process kind and thread name.
struct ThreadTime {
  double seconds = 0;  // on a CPU
  double slices = 0;   // times it was put on one (about its wakeups)
  int count = 0;       // threads of this name
};
using ThreadTimes = std::map<std::pair<std::string, std::string>, ThreadTime>;
using ThreadReadings = std::map<pid_t, std::pair<std::string, ThreadTime>>;  // by tid

std::string read_first_line(const std::filesystem::path& path) {
  std::ifstream in{path};
  std::string line;
  std::getline(in, line);
  return line;
}

// Every thread of every process of the program, by thread id, with its process's kind.
ThreadReadings thread_readings(const std::map<pid_t, ProcessTime>& processes, pid_t root) {
  ThreadReadings out;
  for (const auto& [pid, process] : processes) {
    const std::string kind = pid == root                                         ? "UI"
                             : process.name.find("WebProc") != std::string::npos ? "web"
                                                                                 : "net";
    std::error_code ignored;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& thread : std::filesystem::directory_iterator{task, ignored}) {
      std::istringstream stat{read_first_line(thread.path() / "schedstat")};
      double on_cpu_ns = 0;
      double waiting_ns = 0;
      double slices = 0;
      if (!(stat >> on_cpu_ns >> waiting_ns >> slices)) {
        continue;
      }
      const pid_t tid = std::stoi(thread.path().filename().string());
      // Threads GLib or WebKit leave unnamed carry the process's name, as its main thread does.
      const std::string name = tid == pid ? "(main)" : read_first_line(thread.path() / "comm");
      out[tid] = {kind + " " + name,
                  ThreadTime{.seconds = on_cpu_ns / 1e9, .slices = slices, .count = 1}};
    }
  }
  return out;
}

// What each kind of thread used between two readings; a thread born in between counts whole.
ThreadTimes thread_use(const ThreadReadings& before, const ThreadReadings& after) {
  ThreadTimes out;
  for (const auto& [tid, reading] : after) {
    const auto& [name, now] = reading;
    const auto old = before.find(tid);
    const bool same = old != before.end() && old->second.first == name;
    ThreadTime& sum = out[{name.substr(0, name.find(' ')), name.substr(name.find(' ') + 1)}];
    sum.seconds += now.seconds - (same ? old->second.second.seconds : 0.0);
    sum.slices += now.slices - (same ? old->second.second.slices : 0.0);
    sum.count += 1;
  }
  return out;
}

void print_threads(const std::vector<ThreadTimes>& decks, double seconds) {
  std::map<std::pair<std::string, std::string>, bool> names;
  for (const auto& times : decks) {
    for (const auto& [name, t] : times) {
      names[name] |= t.seconds > 0;
    }
  }
  for (const auto& [name, ran] : names) {
    if (!ran) {
      continue;
    }
    std::string line = fmt::format("    {:<4} {:<22}", name.first, name.second);
    for (const auto& times : decks) {
      const auto t = times.find(name);
      if (t == times.end()) {
        line += fmt::format(" {:>28}", "-");
      } else {
        line += fmt::format(" {:>3}x {:>8.3f}% {:>8.1f} wakes/s", t->second.count,
                            100.0 * t->second.seconds / seconds, t->second.slices / seconds);
      }
    }
    fmt::print("{}\n", line);
  }
}

std::string load_average() {
  std::ifstream in{"/proc/loadavg"};
  std::string one;
  in >> one;
  return one;
}

// One copy of the program on its own X server.
struct Deck {
  std::string name;
  std::unique_ptr<DesktopSession> desktop;
  std::unique_ptr<Child> cover;

  // Every xdotool the session runs goes to the X server named by DISPLAY.
  DesktopSession& use() {
    setenv("DISPLAY", desktop->display().c_str(), 1);
    return *desktop;
  }
  bool click(const std::string& selector) {
    DesktopSession& d = use();
    const auto box = d.box_of(selector);
    return box && d.click(box->centre_x(), box->centre_y());
  }
  bool window(const std::string& action) {
    DesktopSession& d = use();
    return velmora::testing::run({"xdotool", action, d.window_id()}).status == 0;
  }
  bool wait(const std::string& script, const std::string& want) {
    return use().wait_for(script, want, 15s) == want;
  }
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 30;
  double soak_minutes = 0;
  bool threads = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads") {
      threads = true;
    } else if (arg.starts_with("--soak=")) {
      soak_minutes = std::stod(arg.substr(7));
    } else {
      seconds = std::stod(arg);
    }
  }
  char pattern[] = "/tmp/velmora-cpu-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    return 1;
  }
  const std::string logs = pattern;

  velmora::testing::PrivatePulse pulse;
  if (!pulse.error().empty()) {
    fmt::print(stderr, "PulseAudio: {}\n", pulse.error());
    return 1;
  }
  Child catalog{{VELMORA_CATALOG_SERVER, "--root", std::string{VELMORA_CATALOG_DIR} + "/demo",
                 "--cert", std::string{VELMORA_CATALOG_DIR} + "/tls/server.pem", "--key",
                 std::string{VELMORA_CATALOG_DIR} + "/tls/server-key.pem", "--port",
                 std::to_string(CATALOG_PORT)},
                {.pipe_stdin = false, .pipe_stdout = true, .log_file = {}}};
  if (const auto serving = catalog.read_line(10s); !serving || !serving->starts_with("Serving")) {
    fmt::print(stderr, "the catalog service did not start (is port {} taken?)\n", CATALOG_PORT);
    return 1;
  }

  // The reduced-motion copy reads its GTK settings from a folder of its own.
  const std::string reduced_config = logs + "/reduced-config";
  std::filesystem::create_directories(reduced_config + "/gtk-3.0");
  std::ofstream{reduced_config + "/gtk-3.0/settings.ini"}
      << "[Settings]\ngtk-enable-animations=false\n";

  std::vector<Deck> decks(2);
  for (std::size_t i = 0; i < decks.size(); ++i) {
    Deck& deck = decks[i];
    deck.name = i == 0 ? "motion" : "reduced";
    const std::string dir = logs + "/" + deck.name;
    std::filesystem::create_directories(dir);
    deck.desktop = std::make_unique<DesktopSession>(dir);
    if (i == 1) {
      setenv("XDG_CONFIG_HOME", reduced_config.c_str(), 1);
    }
    const bool launched =
        deck.desktop->error().empty() && deck.use().launch(VELMORA_PROBED, "Velmora");
    unsetenv("XDG_CONFIG_HOME");
    if (!launched) {
      fmt::print(stderr, "{}: {} (logs in {})\n", deck.name, deck.desktop->error(), dir);
      return 1;
    }
  }
  const std::string reduced_query =
      "String(matchMedia('(prefers-reduced-motion: reduce)').matches)";
  if (!decks[0].wait(reduced_query, "false") || !decks[1].wait(reduced_query, "true")) {
    fmt::print(stderr, "the reduced-motion copy does not ask for reduced motion\n");
    return 1;
  }
  for (Deck& deck : decks) {
    if (!deck.wait("String(document.querySelectorAll('.track-card').length > 0)", "true")) {
      fmt::print(stderr, "{}: no songs listed\n", deck.name);
      return 1;
    }
  }

  fmt::print(
      "Whole program: CPU of every process in % of one core, {:.0f} s a state, both "
      "copies measured over the same seconds\n\n",
      seconds);
  fmt::print("{:<24} {:>8} {:>20}   {:>8} {:>20}   {:>6}   {}\n", "state", "motion",
             "(UI / web / net)", "reduced", "(UI / web / net)", "ratio", "load");

  const auto measure = [&](const std::string& state, double span) {
    std::vector<std::map<pid_t, ProcessTime>> before;
    std::vector<ThreadReadings> threads_before;
    for (Deck& deck : decks) {
      before.push_back(program_times(deck.desktop->program_pid()));
      threads_before.push_back(thread_readings(before.back(), deck.desktop->program_pid()));
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(span));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<Share> shares;
    std::vector<ThreadTimes> thread_times;
    for (std::size_t i = 0; i < decks.size(); ++i) {
      const pid_t root = decks[i].desktop->program_pid();
      const auto after = program_times(root);
      shares.push_back(share(before[i], after, root, elapsed));
      thread_times.push_back(thread_use(threads_before[i], thread_readings(after, root)));
    }
    const auto detail = [](const Share& s) {
      return fmt::format("({:.2f} / {:.2f} / {:.2f})", s.ui, s.web, s.network);
    };
    fmt::print("{:<24} {:>7.2f}% {:>20}   {:>7.2f}% {:>20}   {:>5.2f}x   {}\n", state,
               shares[0].total(), detail(shares[0]), shares[1].total(), detail(shares[1]),
               shares[0].total() / std::max(shares[1].total(), 0.01), load_average());
    if (threads) {
      print_threads(thread_times, elapsed);
    }
    std::fflush(stdout);
  };
  const auto both = [&](const auto& step) {
    for (Deck& deck : decks) {
      if (!step(deck)) {
        fmt::print(stderr, "{}: a step failed\n", deck.name);
        std::exit(1);
      }
    }
    std::this_thread::sleep_for(2s);  // settle
  };

  measure("stopped", seconds);
  both([](Deck& d) {
    return d.click(".transport-key:not(.transport-key--stop)") &&
           d.wait("document.querySelector('.transport-status').textContent", "TAPE RUNNING");
  });
  measure("playing a station", seconds);
  both([](Deck& d) {
    return d.click(".track-card") &&
           d.wait(
               "String(!!document.querySelector('.track-card--selected') && "
               "!document.querySelector('.track-loading'))",
               "true");
  });
  measure("playing a song", seconds);
  both([](Deck& d) {
    // The longest timer, so a soak of up to an hour and a half plays all along.
    return d.click(".timer-options button:last-child") &&
           d.wait("String(!document.querySelector('.timer-action button').disabled)", "true") &&
           d.click(".timer-action button") &&
           d.wait("String(!!document.querySelector('.timer-countdown'))", "true");
  });
  measure("timer counting down", seconds);
  both([](Deck& d) { return d.window("windowminimize"); });
  measure("minimised", seconds);
  both([](Deck& d) { return d.window("windowactivate") && d.window("windowunmap"); });
  measure("unmapped", seconds);
  both([](Deck& d) {
    if (!d.window("windowmap")) {
      return false;
    }
    d.use();
    d.cover = std::make_unique<Child>(
        std::vector<std::string>{"xmessage", "-geometry", "1280x1024+0+0", "covering the deck"},
        Child::Options{.pipe_stdin = false, .pipe_stdout = false, .log_file = {}});
    return d.cover->started();
  });
  measure("covered", seconds);
  both([](Deck& d) {
    d.cover.reset();
    return true;
  });
  measure("shown again, timer on", seconds);
  for (int minute = 1; minute <= static_cast<int>(soak_minutes); ++minute) {
    measure(fmt::format("timer, minute {}", minute), 60);
  }
  // Where the night ends: the tape stopped and no timer counting, as a run-out timer leaves it.
  both([](Deck& d) {
    return d.click(".transport-key--stop") &&
           d.wait("document.querySelector('.transport-status').textContent", "TAPE STOPPED") &&
           d.click(".timer-action button") &&
           d.wait("String(!document.querySelector('.timer-countdown'))", "true");
  });
  measure("stopped after playing", seconds);
  fmt::print(
      "\nGoals: playing shown <= 2 % and <= 2x reduced; minimised, unmapped, covered "
      "<= 1.1x reduced; stopped <= 0.2 %.\n");
  std::error_code ignored;
  std::filesystem::remove_all(logs, ignored);
  return 0;
}
