#pragma once
// The desktop window: a GTK 3 window holding one WebKitGTK web view that shows the default page.
// Everything here runs on the thread that created the window, inside the GLib main loop.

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
};

// What the window reports back, always on the UI thread.
struct WindowHandlers {
  std::function<void(std::string_view message)> on_message;  // one message of the page script
  std::function<void()> on_loaded;                           // the page and its root exist
  std::function<void()> on_closed;                           // the window is gone
};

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
