#pragma once
// A test host for driving the UI from a real browser: the default page, its bridge script and the
// assets on loopback HTTP. Batches reach the page as server-sent events of GET /bridge/stream (one
// batch per event, numbered so a reconnecting page resumes where it was); the page's messages come
// back by POST /bridge/events and are handed to the GLib main loop of the thread that owns the
// host. It is a test program's tool, not a second
// way to run the product.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <velmora/shell/assets.hpp>
#include <velmora/ui/renderer.hpp>

namespace velmora::shell {

class BrowserHost final : public ui::Host {
 public:
  // `on_message` runs on the default GLib main context, like the window's handlers.
  BrowserHost(std::span<const AssetFile> manifest, std::filesystem::path assets_folder,
              std::function<void(std::string_view message)> on_message);
  ~BrowserHost() override;

  // Listens on 127.0.0.1 at a free port, serving from a thread of its own; returns the port.
  std::expected<int, std::string> start();

  // Queues one batch in the wire format; a page that loads (or reloads) later still gets every
  // batch from the first, in order.
  void apply(std::string_view batch) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmora::shell
