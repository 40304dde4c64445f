// The Velmora program with a window onto its page for end-to-end drivers. Everything from the
// icon to App, the window settings, the shipped assets, the catalog, the sound is the real
// program's: the same library, the same `desktop_config`, the same root component and the same
// launch as src/main.cpp. The only addition is a reader on standard input: each line is a script
// evaluated in the page, answered with one line on standard output ("=" and the result, or "!" and
// the error), or the line "#motion-steps", answered with the window's count of drawn motion's
// beats. Drivers use it to read the page (where an element is, what it shows), never to act:
// their clicks and keys go through the X server. The reader starts once the page has loaded, and
// the end of standard input closes the window, so a driver that dies takes the program with it.
// `--clock-rate=N` runs the UI loop's timers N times faster than real time, so a driver can see a
// sleep timer run out without waiting for it.
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <velmora/shell/launch.hpp>

#include "app.hpp"
#include "icon.hpp"

namespace {

// Not a script: the line asking how many beats the window's drawn motion has stepped.
constexpr std::string_view MOTION_STEPS = "#motion-steps";

struct Reader {
  velmora::shell::DesktopWindow* window = nullptr;
  std::string pending;
  guint source = 0;
};

void answer(char mark, const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    if (c == '\n') {
      c = ' ';
    }
  }
  std::printf("%c%s\n", mark, line.c_str());
  std::fflush(stdout);
}

gboolean on_input(gint fd, GIOCondition, gpointer data) {
  auto& reader = *static_cast<Reader*>(data);
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) {
    reader.source = 0;
    reader.window->close();
    return G_SOURCE_REMOVE;
  }
  reader.pending.append(buffer, static_cast<std::size_t>(n));
  for (auto newline = reader.pending.find('\n'); newline != std::string::npos;
       newline = reader.pending.find('\n')) {
    std::string script = reader.pending.substr(0, newline);
    reader.pending.erase(0, newline + 1);
    if (script == MOTION_STEPS) {
      answer('=', std::to_string(reader.window->motion_steps()));
      continue;
    }
    reader.window->evaluate(std::move(script), [](auto result) {
      if (result) {
        answer('=', *result);
      } else {
        answer('!', result.error());
      }
    });
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  auto icon = velmora::load_app_icon(velmora::APP_ICON_PNG);
  if (!icon) {
    std::fprintf(stderr, "%s\n", icon.error().c_str());
    return EXIT_FAILURE;
  }
  Reader reader;
  bool reading = false;
  velmora::shell::LaunchHooks hooks;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--clock-rate=")) {
      hooks.clock_rate = std::strtod(argv[i] + std::string_view{"--clock-rate="}.size(), nullptr);
    }
  }
  hooks.on_loaded = [&](velmora::shell::DesktopWindow& window) {
    reader.window = &window;
    if (!reading) {
      reading = true;
      reader.source =
          g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                        &on_input, &reader);
    }
  };
  velmora::shell::launch(velmora::desktop_config(std::move(*icon)),
                         velmora::ui::component<velmora::App>(), hooks);
  if (reader.source != 0) {
    g_source_remove(reader.source);
  }
  return EXIT_SUCCESS;
}
