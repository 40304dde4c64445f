/*
 * Builds a private X display with a window manager, starts a program on it, and drives its window
 * with X input while asking its page questions over the program's standard streams. The
 * constructor sets the environment that the child processes inherit, so it comes before any of
 * them starts; a failure is left in error_ and not thrown. launch() must succeed before input,
 * scripts or screenshots are of use, since it finds the window id they share. Scripts go out and
 * answers come back one line each, matched by order alone, with late_answers_ keeping the count
 * straight after a timeout. Most input runs xdotool as a separate process; click_here() and
 * screenshot() use this process's own X connection.
 */
#include "desktop_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <thread>

namespace velmora::testing {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Xlib's default handler ends the process on a protocol error, such as a request for a window that
// has just gone. With this one, the failing call reports through its result.
int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}

// Whole pixels for xdotool; halves round away from zero, so 10.5 becomes "11".
std::string coordinate(double v) {
  return std::to_string(std::lround(v));
}

}  // namespace

struct DesktopSession::X {
  Display* display = nullptr;
  ~X() {
    if (display != nullptr) {
      XCloseDisplay(display);
    }
  }

  // Whether the window manager announces _NET_ACTIVE_WINDOW, which the input below relies on.
  bool window_manager_ready() const {
    const Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Asks for up to 4096 32-bit units of the list. Xlib hands over such items as an array of
    // long, the size of an Atom, which the cast below relies on.
    if (XGetWindowProperty(display, DefaultRootWindow(display), supported, 0, 4096, False, XA_ATOM,
                           &type, &format, &count, &after, &data) != Success ||
        data == nullptr) {
      return false;
    }
    bool found = false;
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) {
      found = atoms[i] == active;
    }
    XFree(data);
    return found;
  }

  // Empty for a window without a name or one that has gone. Xlib allocates the name, so it is
  // copied and freed.
  [[nodiscard]] std::string name_of(Window w) const {
    char* name = nullptr;
    if (XFetchName(display, w, &name) == 0 || name == nullptr) {
      return {};
    }
    std::string text{name};
    XFree(name);
    return text;
  }
};

// The four values are rounded one by one: x 10.5 and width 20.4 give 11 and 20, so the right edge
// may differ by a pixel from the rounded sum.
PixelRect Box::pixels() const {
  return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)),
          static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height))};
}

std::string js_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// The caller must look at error() before going on: each failure returns early and leaves the later
// parts unstarted.
DesktopSession::DesktopSession(std::string log_dir, SessionBus bus)
    : log_dir_{std::move(log_dir)}, x_{new X} {
  if (xvfb_.display().empty()) {
    error_ = "Xvfb did not start";
    return;
  }
  // Set in this process's own environment, which Child passes on to the window manager, the
  // program and xdotool.
  setenv("DISPLAY", xvfb_.display().c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("GDK_SCALE", "1", 1);
  setenv("GDK_DPI_SCALE", "1", 1);
  if (bus == SessionBus::none) {
    // A bus that is not there: the program under test runs as in a bare session, and never meets
    // a running Velmora on a shared session bus (it would raise that one's window and end).
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-test-bus", 1);
  }
  // The handler is one for the whole process, not for this display alone.
  XSetErrorHandler(&ignore_x_errors);
  x_->display = XOpenDisplay(xvfb_.display().c_str());
  if (x_->display == nullptr) {
    error_ = "cannot open the display " + xvfb_.display();
    return;
  }
  window_manager_ =
      Child{{"openbox", "--sm-disable"},
            {.pipe_stdin = false, .pipe_stdout = false, .log_file = log_dir_ + "/openbox.log"}};
  // On a loaded machine the window manager can take seconds to announce itself.
  const auto deadline = Clock::now() + 30s;
  while (!x_->window_manager_ready()) {
    // Stops at once if the window manager has died, without waiting out the 30 seconds.
    if (Clock::now() > deadline || !window_manager_.running()) {
      error_ = "the window manager did not start (see openbox.log)";
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
}

// The clients end before the server they are connected to.
DesktopSession::~DesktopSession() {
  app_.end(SIGTERM);
  window_manager_.end(SIGTERM);
  x_.reset();  // before the X server goes
}

bool DesktopSession::launch(const std::string& program, const std::string& title) {
  // Both streams are piped because evaluate() writes scripts to one and reads answers from the
  // other; stderr goes to the log.
  app_ = Child{{program},
               {.pipe_stdin = true, .pipe_stdout = true, .log_file = log_dir_ + "/program.log"}};
  if (!app_.started()) {
    error_ = "could not start " + program;
    return false;
  }
  const auto deadline = Clock::now() + 30s;
  while (window_.empty()) {
    if (Clock::now() > deadline || !app_.running()) {
      error_ = "no window titled " + title + " (see program.log)";
      return false;
    }
    // GTK's hidden leader window carries the program's name: only the exact title counts.
    const Ran found = run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    // xdotool prints one decimal window id per line; no match leaves the text empty and the loop
    // unused.
    std::istringstream ids{found.out};
    for (unsigned long id = 0; ids >> id;) {
      // The search takes the title as a regular expression, where a dot matches any character, so
      // the name is compared again literally.
      if (x_->name_of(static_cast<Window>(id)) == title) {
        window_ = std::to_string(id);
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  // The program answers its first script once the page has loaded.
  const auto ready = evaluate("document.readyState", 30s);
  if (!ready) {
    error_ = "the page did not answer: " + ready.error();
    return false;
  }
  // Keys go to the active window, so key() depends on this.
  if (!xdotool({"windowactivate", "--sync", window_})) {
    error_ = "the window could not be activated";
    return false;
  }
  return true;
}

// Sends the script as one line, then reads lines until its own answer comes: "=42" returns "42",
// "!bad" returns the error "bad". Other output of the program is skipped.
std::expected<std::string, std::string> DesktopSession::evaluate(
    const std::string& script, std::chrono::milliseconds timeout) {
  std::string line = script;
  for (char& c : line) {
    // A line break would split the script into two, each with its own answer. As the lines are
    // joined, a // comment in a script would swallow all that follows it.
    if (c == '\n') {
      c = ' ';
    }
  }
  if (!app_.write_line(line)) {
    return std::unexpected("the program is gone");
  }
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto reply = app_.read_line(left);
    if (!reply) {
      break;
    }
    // Answers start with '=' (a result) or '!' (an error); anything else is not an answer.
    const bool answer = reply->starts_with("=") || reply->starts_with("!");
    // If script A timed out, the count is 1. The call for B then reads A's answer first, drops it,
    // brings the count to 0 and returns the next answer, which is B's.
    if (answer && late_answers_ > 0) {
      --late_answers_;  // an earlier script's, whose caller gave up waiting
      continue;
    }
    if (reply->starts_with("=")) {
      return reply->substr(1);
    }
    if (reply->starts_with("!")) {
      return std::unexpected(reply->substr(1));
    }
  }
  // The script was sent, so its answer may still arrive and has to be skipped by a later call.
  ++late_answers_;
  return std::unexpected("no answer within the time");
}

// Evaluates at least once. The time is checked between attempts, so a script without an answer can
// add the 5 seconds of evaluate(). An error is returned as text with "error: " before it, so a
// failed check can show it.
std::string DesktopSession::wait_for(const std::string& script, const std::string& want,
                                     std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string last;
  while (true) {
    const auto result = evaluate(script);
    last = result ? *result : "error: " + result.error();
    if (last == want || Clock::now() > deadline) {
      return last;
    }
    std::this_thread::sleep_for(50ms);
  }
}

std::optional<Box> DesktopSession::box(const std::string& element_script) {
  const auto result = evaluate("(() => { const e = (" + element_script +
                               "); if (!e) return 'none'; const r = e.getBoundingClientRect();"
                               " return [r.left, r.top, r.width, r.height].join(' '); })()");
  if (!result) {
    return std::nullopt;
  }
  Box b;
  std::istringstream in{*result};
  // "10 20 30 40" fills the box; 'none', the answer for a missing element, is not a number and
  // ends here.
  if (!(in >> b.x >> b.y >> b.width >> b.height)) {
    return std::nullopt;
  }
  return b;
}

std::optional<Box> DesktopSession::box_of(const std::string& selector) {
  // Quoted as a literal, so a selector may itself contain quotes, as in a[href="x"].
  return box("document.querySelector(" + js_string(selector) + ")");
}

bool DesktopSession::xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> command{"xdotool"};
  command.insert(command.end(), args.begin(), args.end());
  // run() waits for xdotool to exit, so these calls follow one another in order.
  return run(command).status == 0;
}

bool DesktopSession::move_to(double x, double y) {
  return xdotool({"mousemove", "--window", window_, coordinate(x), coordinate(y)});
}

bool DesktopSession::click(double x, double y) {
  // Move and click are chained in one xdotool process, which saves a second start.
  return xdotool({"mousemove", "--window", window_, coordinate(x), coordinate(y), "click", "1"});
}

bool DesktopSession::press(double x, double y) {
  return xdotool(
      {"mousemove", "--window", window_, coordinate(x), coordinate(y), "mousedown", "1"});
}

bool DesktopSession::release() {
  return xdotool({"mouseup", "1"});
}

bool DesktopSession::key(const std::string& keysym) {
  // Modifiers held down at the time are lifted for this key, so they do not change its meaning.
  return xdotool({"key", "--clearmodifiers", keysym});
}

Clock::time_point DesktopSession::click_here() {
  XTestFakeButtonEvent(x_->display, 1, True, CurrentTime);
  XSync(x_->display, False);
  // Taken between press and release, so the release's round trip is not part of the moment
  // returned.
  const auto pressed = Clock::now();
  XTestFakeButtonEvent(x_->display, 1, False, CurrentTime);
  XSync(x_->display, False);
  return pressed;
}

// Returns an image without pixels if there is no window yet or the server refuses the request.
Image DesktopSession::screenshot() {
  Image image;
  if (x_->display == nullptr || window_.empty()) {
    return image;
  }
  const auto w = static_cast<Window>(std::stoul(window_));
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(x_->display, w, &attributes) == 0) {
    return image;
  }
  XImage* shot = XGetImage(x_->display, w, 0, 0, static_cast<unsigned>(attributes.width),
                           static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (shot == nullptr) {
    return image;
  }
  image.width = attributes.width;
  image.height = attributes.height;
  // Three bytes for each pixel: 800 by 600 takes 1440000.
  image.rgb.reserve(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) *
                    3);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const unsigned long pixel = XGetPixel(shot, x, y);
      // The shifts fit a visual with eight bits per colour and red on top: pixel 0x336699 yields
      // 0x33, 0x66, 0x99.
      image.rgb.push_back(static_cast<std::uint8_t>((pixel & shot->red_mask) >> 16U));
      image.rgb.push_back(static_cast<std::uint8_t>((pixel & shot->green_mask) >> 8U));
      image.rgb.push_back(static_cast<std::uint8_t>(pixel & shot->blue_mask));
    }
  }
  XDestroyImage(shot);
  return image;
}

std::optional<int> DesktopSession::close_window(std::chrono::milliseconds timeout) {
  // The result is not looked at: what counts is whether the program ends. If it does not, nothing
  // is returned and it runs on until the destructor ends it.
  xdotool({"windowactivate", "--sync", window_, "key", "--clearmodifiers", "alt+F4"});
  return app_.wait_for(timeout);
}

}  // namespace velmora::testing
