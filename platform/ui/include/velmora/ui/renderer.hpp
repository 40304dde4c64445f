#pragma once
// The renderer: mounts a root component, renders what changed, and hands the host batches of DOM
// mutations; events come back in through dispatch.
//
//   VirtualLoop loop;           // the shell uses its GLib loop
//   MyHost host;                // implements Host
//   Renderer renderer(loop, host);
//   renderer.mount(component<App>());
//   ... host calls renderer.dispatch(id, "click", "") when the page reports an event
//   loop.run();
//
// Threads: everything here runs on the loop's thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <velmora/ui/context.hpp>
#include <velmora/ui/event_loop.hpp>
#include <velmora/ui/node.hpp>

namespace velmora::ui {

// What consumes the mutations: the desktop shell's web view, the browser test host, TestDom.
class Host {
 public:
  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  virtual ~Host() = default;

  // One batch of mutations in the wire format of WIRE.md (a JSON array of operations). Batches
  // must be applied whole and in the order given.
  virtual void apply(std::string_view batch) = 0;
};

// An event reported by the page.
struct Event {
  NodeId node = 0;
  std::string name;     // "click", "input"
  std::string payload;  // "" for a click, the control's value text for an input
};

// The longest event message read: an input's value is a few characters; a page that sends more is
// broken or hostile.
inline constexpr std::size_t MAX_EVENT_BYTES = 4096;

// Reads an event message as the page sends it: the JSON array [node, "name", "payload"]. Longer
// messages, and ones holding more values than that, are refused before they are parsed whole.
std::expected<Event, std::string> parse_event(std::string_view json);

// Counts of the operations a renderer has sent, by kind (for tests and benchmarks).
struct MutationStats {
  std::uint64_t created = 0;  // elements, texts and head links made
  std::uint64_t inserted = 0;
  std::uint64_t moved = 0;
  std::uint64_t removed = 0;
  std::uint64_t attributes = 0;  // set or removed
  std::uint64_t texts = 0;
  std::uint64_t properties = 0;
  std::uint64_t listeners = 0;  // on or off
  std::uint64_t batches = 0;
  std::uint64_t bytes = 0;
};

namespace detail {
class Core;
}

class Renderer {
 public:
  Renderer(EventLoop& loop, Host& host);
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  // Unmounts everything: components are destroyed with their cells and tasks. No batch is sent.
  ~Renderer();

  // Renders root into the mount point and sends the first batch before returning; its
  // components find what context provides through Scope::context. Mounting again replaces the
  // previous tree and its context.
  void mount(Node root, Context context = {});
  // Calls the listener for event on node, if that node still exists and listens for it. Renders
  // that the handler causes happen in a later loop turn, all together in one batch.
  void dispatch(NodeId node, std::string_view event, std::string_view payload);
  void dispatch(const Event& event) { dispatch(event.node, event.name, event.payload); }
  // Renders whatever is pending now rather than in the posted turn.
  void flush();
  // A batch that builds the whole current document from nothing, with the same node ids: for a
  // page that loads (or reloads) after the tree was mounted.
  [[nodiscard]] std::string snapshot() const;
  // The current document as HTML (body part only), for tests.
  [[nodiscard]] std::string html() const;

  [[nodiscard]] EventLoop& loop() const;
  [[nodiscard]] const MutationStats& stats() const;

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace velmora::ui
