#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <velmora/shell/glib_loop.hpp>
#include <velmora/shell/launch.hpp>
#include <velmora/text/ascii.hpp>
#include <velmora/ui/renderer.hpp>

namespace velmora::shell {

namespace {

// Hands the renderer's batches to the window's page.
class WindowHost final : public ui::Host {
 public:
  void attach(DesktopWindow& window) { window_ = &window; }
  void apply(std::string_view batch) override {
    if (window_ != nullptr) {
      window_->send_batch(std::string{batch});
    }
  }

 private:
  DesktopWindow* window_ = nullptr;
};

// The player's names on the desktop: the window's title, the desktop entry of the application
// id, and the id's last element in lower case as the media controls' bus name, as players do.
MediaIdentity media_identity(const DesktopConfig& config) {
  const std::string& id = config.application_id;
  std::string suffix = id.substr(id.rfind('.') + 1);
  for (char& c : suffix) {
    c = text::ascii_lower(c);
  }
  return MediaIdentity{
      .name = config.window.title, .desktop_entry = id, .bus_suffix = std::move(suffix)};
}

void run_window(DesktopConfig config, ui::Node root, LaunchHooks hooks,
                DesktopApplication* application) {
  GlibLoop loop{hooks.clock_rate};
  WindowHost host;
  std::optional<DesktopWindow> window;
  // After the window (it needs the window) and before the tree (whose views use it).
  std::shared_ptr<MediaSession> media;
  std::optional<ui::Renderer> renderer;

  WindowHandlers handlers;
  handlers.on_message = [&](std::string_view message) {
    if (auto event = ui::parse_event(message); event && renderer) {
      renderer->dispatch(*event);
    }
  };
  handlers.document = [&] { return renderer ? renderer->snapshot() : std::string{"[]"}; };
  handlers.on_loaded = [&] {
    if (hooks.on_loaded) {
      hooks.on_loaded(*window);
    }
  };
  handlers.on_closed = [&] {
    renderer.reset();  // the tree goes with the window: cells, tasks, engine
    loop.quit();
  };

  const MediaIdentity identity = media_identity(config);
  window.emplace(std::move(config), std::move(handlers), application);
  host.attach(*window);
  ui::Context context;
  if (application != nullptr) {
    media = window->open_media_session(identity);
    context.provide(std::make_shared<MediaSessionLink>(MediaSessionLink{media}));
  }
  renderer.emplace(loop, host);
  // The first batch is queued by the window until the page has loaded, so rendering overlaps the
  // web process start-up.
  renderer->mount(std::move(root), std::move(context));
  loop.run();
  renderer.reset();
  media.reset();
}

}  // namespace

void launch(DesktopConfig config, ui::Node root, LaunchHooks hooks) {
  // WebKit's watch on memory is the largest cost of a window left idle: this process wakes every
  // few seconds to read /proc/meminfo one byte at a time, and the page's process reads the whole
  // of its /proc/self/smaps every half minute. What it buys is a page process that drops caches,
  // or is ended, when memory runs short: this page is one small local document, and a page
  // process that ends all the same is rebuilt by the window. WebKit reads the switch when the
  // first web view is made, here and in the page's process it starts; set before any thread of
  // ours or of GLib can read the environment. A switch the user set is left as it is.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs yet
  setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
  if (config.application_id.empty()) {
    run_window(std::move(config), std::move(root), std::move(hooks), nullptr);
    return;
  }
  const std::string id = config.application_id;
  DesktopApplication::run(id, [&](DesktopApplication& application) {
    run_window(std::move(config), std::move(root), std::move(hooks), &application);
  });
}

}  // namespace velmora::shell
