// Start-up cost of the Velmora window against a minimal GTK + WebKitGTK program, in one run on a
// private Xvfb: time from exec to the first paint of the page, and the resident memory of the UI
// process and of its web process once the page is up. Both pages have a dark background; "first
// paint" is the first moment the centre of the window turns dark.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "xvfb.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
  double paint_ms = 0;
  long ui_rss_kb = 0;
  long web_rss_kb = 0;
};

long rss_kb(pid_t pid) {
  std::ifstream status{fmt::format("/proc/{}/status", pid)};
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::stol(line.substr(6));
    }
  }
  return 0;
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat{fmt::format("/proc/{}/stat", pid)};
  std::string text;
  std::getline(stat, text);
  const auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) {
    return 0;
  }
  std::istringstream rest{text.substr(close_paren + 2)};
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// Resident memory of the web content process started on behalf of `ui`.
long web_process_rss_kb(pid_t ui) {
  for (const auto& entry : std::filesystem::directory_iterator{"/proc"}) {
    const std::string name = entry.path().filename();
    if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const auto pid = static_cast<pid_t>(std::stol(name));
    std::ifstream comm_file{entry.path() / "comm"};
    std::string comm;
    std::getline(comm_file, comm);
    if (!comm.starts_with("WebKitWebProces")) {
      continue;
    }
    for (pid_t p = parent_of(pid); p > 1; p = parent_of(p)) {
      if (p == ui) {
        return rss_kb(pid);
      }
    }
  }
  return 0;
}

int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}

// True once a mapped top-level window of at least 800x800 shows a dark centre.
bool painted(Display* display) {
  Window root = DefaultRootWindow(display);
  Window unused = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, root, &unused, &unused, &children, &count) == 0) {
    return false;
  }
  bool dark = false;
  for (unsigned i = 0; i < count && !dark; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[i], &attributes) == 0 ||
        attributes.map_state != IsViewable || attributes.width < 800 || attributes.height < 800) {
      continue;
    }
    XImage* image = XGetImage(display, children[i], attributes.width / 2 - 8,
                              attributes.height / 2 - 8, 16, 16, AllPlanes, ZPixmap);
    if (image == nullptr) {
      continue;
    }
    long sum = 0;
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        sum += static_cast<long>(((pixel >> 16) & 0xff) + ((pixel >> 8) & 0xff) + (pixel & 0xff));
      }
    }
    XDestroyImage(image);
    dark = sum / (16 * 16 * 3) < 100;
  }
  XFree(children);
  return dark;
}

std::optional<Sample> measure(const std::string& program, const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) {
    return std::nullopt;
  }
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("DISPLAY", display_name.c_str(), 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::optional<Sample> sample;
  while (Clock::now() - start < std::chrono::seconds{20}) {
    if (painted(display)) {
      sample = Sample{std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{2});
  }
  if (sample) {
    // Let the page settle before reading memory.
    std::this_thread::sleep_for(std::chrono::milliseconds{1500});
    sample->ui_rss_kb = rss_kb(pid);
    sample->web_rss_kb = web_process_rss_kb(pid);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  XCloseDisplay(display);
  std::this_thread::sleep_for(std::chrono::milliseconds{300});  // let the helpers exit
  return sample;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string ours = argc > 1 ? argv[1] : VELMORA_EXECUTABLE;
  const std::string reference = argc > 2 ? argv[2] : REFERENCE_EXECUTABLE;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 7;
  XSetErrorHandler(ignore_x_errors);
  const velmora::test::Xvfb xvfb;
  if (xvfb.display().empty()) {
    fmt::print(stderr, "could not start Xvfb\n");
    return 1;
  }
  std::vector<double> paint[2];
  std::vector<double> ui_rss[2];
  std::vector<double> web_rss[2];
  const std::string programs[2] = {ours, reference};
  measure(reference, xvfb.display());  // warm the file cache for both, unmeasured
  measure(ours, xvfb.display());
  for (int run = 0; run < runs; ++run) {
    for (int which = 0; which < 2; ++which) {  // interleaved, so drift hits both alike
      auto sample = measure(programs[which], xvfb.display());
      if (!sample) {
        fmt::print(stderr, "{} did not paint within 20 s\n", programs[which]);
        return 1;
      }
      paint[which].push_back(sample->paint_ms);
      ui_rss[which].push_back(static_cast<double>(sample->ui_rss_kb) / 1024.0);
      web_rss[which].push_back(static_cast<double>(sample->web_rss_kb) / 1024.0);
    }
  }
  fmt::print("median of {} runs each, interleaved, on a private Xvfb\n", runs);
  fmt::print("{:<32} {:>10} {:>10} {:>8}\n", "", "velmora", "reference", "ratio");
  const auto row = [](const char* what, const std::vector<double>& a, const std::vector<double>& b,
                      const char* unit) {
    const double x = median(a);
    const double y = median(b);
    fmt::print("{:<32} {:>7.0f} {:<2} {:>7.0f} {:<2} {:>7.2f}x\n", what, x, unit, y, unit, x / y);
  };
  row("exec to first paint", paint[0], paint[1], "ms");
  row("RSS of the UI process", ui_rss[0], ui_rss[1], "MB");
  row("RSS of the web process", web_rss[0], web_rss[1], "MB");
  return 0;
}
