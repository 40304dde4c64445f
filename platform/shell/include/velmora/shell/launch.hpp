#pragma once
// Starting the desktop UI: one window with the default page, the root component mounted into it,
// and the GLib main loop as the UI loop on the calling thread.

#include <functional>
#include <velmora/shell/desktop.hpp>
#include <velmora/ui/node.hpp>

namespace velmora::shell {

struct LaunchHooks {
  // Runs each time the page has loaded, after the tree's batches so far were handed to it.
  std::function<void(DesktopWindow& window)> on_loaded;
  // How many seconds the UI loop's timers count for each real second. The program runs at 1; an
  // end-to-end driver raises it to reach what only a long wait shows (a sleep timer running out).
  double clock_rate = 1.0;
};

// Opens the window of `config`, mounts `root` and runs the loop until the window is closed.
// Closing it destroys the component tree (its cells and tasks with it) before this returns.
// With an application id, when the program already runs in this session, this raises that
// program's window and returns at once, opening none.
void launch(DesktopConfig config, ui::Node root, LaunchHooks hooks = {});

}  // namespace velmora::shell
