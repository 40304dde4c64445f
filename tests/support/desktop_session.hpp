#pragma once
// A desktop for driving a real window with real input: a private Xvfb with openbox, a program
// started on it whose page answers scripts on its standard streams (one line in, one line out),
// and xdotool for the pointer and the keyboard. The scripts only read the page (where an element
// is, what it says); every action goes through the X server as a user's input would.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "image.hpp"
#include "xvfb.hpp"

namespace velmora::testing {

// An element's box in window coordinates (CSS pixels, which are window pixels at scale 1).
struct Box {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  [[nodiscard]] double centre_x() const { return x + width / 2; }
  [[nodiscard]] double centre_y() const { return y + height / 2; }
  [[nodiscard]] PixelRect pixels() const;
};

// The session bus the program meets: none (a bare session), or the test's own, which must then be
// a private one (dbus-run-session), never the bus of a desktop where Velmora may be running.
enum class SessionBus { none, inherited };

class DesktopSession {
 public:
  // Starts the X server and the window manager; `log_dir` receives their logs and the program's.
  explicit DesktopSession(std::string log_dir, SessionBus bus = SessionBus::none);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Empty while everything is up.
  [[nodiscard]] const std::string& error() const { return error_; }

  // Starts `program` and waits for its window titled `title` and for its page to answer.
  bool launch(const std::string& program, const std::string& title);
  [[nodiscard]] pid_t program_pid() const { return app_.pid(); }

  // Evaluates one line of script in the page: its result as text, or the error.
  std::expected<std::string, std::string> evaluate(
      const std::string& script, std::chrono::milliseconds timeout = std::chrono::seconds{5});
  // Evaluates `script` every 50 ms until it yields `want`; the last result.
  std::string wait_for(const std::string& script, const std::string& want,
                       std::chrono::milliseconds timeout);
  // The box of the element that `element_script` (an expression) yields, if it yields one.
  std::optional<Box> box(const std::string& element_script);
  // The box of the first element matching a CSS selector.
  std::optional<Box> box_of(const std::string& selector);

  // Real input through the X server, at window coordinates.
  bool move_to(double x, double y);
  bool click(double x, double y);
  bool press(double x, double y);  // button 1 down at the point
  bool release();
  bool key(const std::string& keysym);
  // Clicks button 1 where the pointer is, through the XTEST extension as xdotool does, but from
  // this process, so the moment is known: starting xdotool alone takes 50 to 150 ms here. Returns
  // when the press had reached the X server (a round trip after it was sent).
  std::chrono::steady_clock::time_point click_here();

  // The window's pixels as they are on the screen now.
  Image screenshot();

  // Closes the window as a user does (Alt+F4); the program's exit status once it ended.
  std::optional<int> close_window(std::chrono::milliseconds timeout);

  [[nodiscard]] const std::string& window_id() const { return window_; }
  [[nodiscard]] const std::string& display() const { return xvfb_.display(); }

 private:
  bool xdotool(const std::vector<std::string>& args);

  std::string log_dir_;
  std::string error_;
  test::Xvfb xvfb_;
  struct X;
  std::unique_ptr<X> x_;
  Child window_manager_;
  Child app_;
  // Scripts whose answers came too late for their evaluate(): the program answers every line in
  // order, so that many answers still on their way belong to no later script.
  std::size_t late_answers_ = 0;
  std::string window_;
};

// A JavaScript string literal holding `text`.
std::string js_string(const std::string& text);

}  // namespace velmora::testing
