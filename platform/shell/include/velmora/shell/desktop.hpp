#pragma once
// The desktop window: a GTK 3 window holding one WebKitGTK web view that shows the default page.
// Everything here runs on the thread that created the window, inside the GLib main loop.

#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <velmora/shell/assets.hpp>
#include <velmora/shell/icon.hpp>
#include <velmora/shell/media_session.hpp>
#include <velmora/shell/motion.hpp>

namespace velmora::shell {

// Logical pixels: the system scales them on high-density screens.
struct LogicalSize {
  int width = 800;
  int height = 600;
};

struct WindowSettings {
  std::string title;
  LogicalSize inner_size;
  bool resizable = true;
  std::optional<Icon> icon;
};

struct DesktopConfig {
  // The desktop's name for the program (reverse DNS, as its desktop entry is named). When given,
  // the program is one instance per session: a second start raises the first window and ends.
  std::string application_id;
  WindowSettings window;
  std::span<const AssetFile> assets;
  std::filesystem::path assets_folder = assets_beside_executable();
  // The page's moving parts, drawn by the window (see motion.hpp); without a painter the page
  // animates them itself.
  NativeMotion motion;
};

// What the window reports back, always on the UI thread.
struct WindowHandlers {
  std::function<void(std::string_view message)> on_message;  // one message of the page script
  std::function<void()> on_loaded;                           // the page and its root exist
  std::function<void()> on_closed;                           // the window is gone
  // The whole current document as one batch, with the nodes' ids (ui::Renderer::snapshot): what
  // a page that starts empty again (a reload, a new web process) is rebuilt from.
  std::function<std::string()> document;
};

// Whether a page that went away (its web process ended, a batch did not apply) is loaded again.
// Reloading a page that fails at once again would only burn the machine and flicker: the third
// failure within ten seconds ends the reloading for the life of the window.
class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int FAILURES = 3;
  static constexpr std::chrono::seconds WITHIN{10};

  // Notes a failure at `now`; true when the page may be loaded once more.
  bool allow(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;
  bool spent_ = false;
};

// What the window shows in place of a page that failed too often. The sound is not the page's.
inline constexpr std::string_view PAGE_GIVEN_UP_TEXT =
    "The deck stopped working several times in a row, so Velmora no longer reloads it.\n"
    "The sound goes on. Close this window and start Velmora again to get the deck back.";

class DesktopApplication;

// One window. Creating it initialises GTK (GTK reports a missing display itself and exits), shows
// the window and starts loading the page. It lives on the default GLib main context: run a
// GlibLoop on the same thread to drive it.
class DesktopWindow {
 public:
  // With an application, the window is its window: a later start of the program raises it.
  DesktopWindow(DesktopConfig config, WindowHandlers handlers,
                DesktopApplication* application = nullptr);
  ~DesktopWindow();
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  // Hands one batch, in the wire format, to the page script. Batches sent before the page has
  // loaded are kept and applied in order as soon as it has.
  void send_batch(std::string batch);

  // Loads the page again and, once it has loaded, rebuilds it whole from `handlers.document`, as
  // one batch. Batches sent meanwhile are dropped: the document already holds them. For a page
  // that no longer matches the tree: its web process ended (handled here, by itself) or a batch
  // failed to apply. Counts against the ReloadBudget; once that is spent the window shows
  // PAGE_GIVEN_UP_TEXT instead of the page and this does nothing.
  void rebuild_page();

  // True once the window has given up on its page (see rebuild_page).
  [[nodiscard]] bool page_given_up() const;

  // How many beats the drawn motion has stepped (see motion.hpp): it grows only while something
  // moves, so a driver reads it twice to see whether the deck moves.
  [[nodiscard]] std::uint64_t motion_steps() const;

  // Runs a script in the page; `done` gets its result converted to a string, or the error.
  void evaluate(std::string script,
                std::function<void(std::expected<std::string, std::string>)> done);

  // Closes the window as the user would: on_closed runs.
  void close();

  [[nodiscard]] bool is_open() const;

  // Brings the window to the front (and out of the dock) as the desktop allows.
  void present();

  // The window's player in the desktop's media controls, on its application's session bus; while
  // it plays, the application asks the desktop not to suspend. Without an application or a bus
  // there is less to tell, which is not an error. The session must not outlive the window.
  [[nodiscard]] std::unique_ptr<MediaSession> open_media_session(MediaIdentity identity);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The program as the desktop's application of one id (a GtkApplication on the session bus).
class DesktopApplication {
 public:
  // Runs `body` when no other process of `id` runs in this session, and returns when it does.
  // Otherwise asks that process to raise its window and returns at once. Without a session bus
  // `body` simply runs: that is not an error.
  static void run(const std::string& id, const std::function<void(DesktopApplication&)>& body);

  DesktopApplication(const DesktopApplication&) = delete;
  DesktopApplication& operator=(const DesktopApplication&) = delete;

 private:
  friend class DesktopWindow;
  struct State;
  explicit DesktopApplication(State& state) : state_{&state} {}
  State* state_;
};

}  // namespace velmora::shell
