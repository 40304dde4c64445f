#pragma once
// The renderer's inner state, shared by the renderer, cells, scopes and tasks.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <velmora/ui/component.hpp>
#include <velmora/ui/context.hpp>
#include <velmora/ui/node.hpp>
#include <velmora/ui/renderer.hpp>

#include "wire_writer.hpp"

namespace velmora::ui::detail {

// Where Scope::handler was called from.
struct CallSite {
  std::uintptr_t file;  // the compiler's one copy of the file name
  std::uint_least32_t line;
  std::uint_least32_t column;
  friend auto operator<=>(const CallSite&, const CallSite&) = default;
};

// The handler slots asked for under one name (a call site or a key) during a render, in the order
// they were asked for.
struct HandlerGroup {
  std::vector<Scope::HandlerSlot> slots;
  std::size_t used = 0;
  std::uint64_t render = 0;

  Scope::HandlerSlot& next(std::uint64_t render_no) {
    if (render != render_no) {
      render = render_no;
      used = 0;
    }
    if (used == slots.size()) {
      slots.emplace_back();
    }
    return slots[used++];
  }
};

struct Instance {
  Instance(Core& c, std::uint64_t instance_id) : core(&c), id(instance_id) {}
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance();

  Core* core;
  std::uint64_t id;
  std::uint32_t depth = 0;
  Instance* parent = nullptr;
  NodeId dom_parent = 0;
  const ComponentType* type = nullptr;
  std::unique_ptr<PropsBase> props;
  Node output;
  std::vector<std::shared_ptr<CellBase>> cells;
  std::size_t cell_cursor = 0;
  std::map<CallSite, HandlerGroup> site_handlers;
  std::map<std::string, HandlerGroup, std::less<>> keyed_handlers;
  std::vector<std::shared_ptr<TaskState>> tasks;
  std::uint64_t render_no = 0;
  bool dirty = false;
};

// The component being rendered on this thread, for cell subscriptions.
extern thread_local Instance* g_rendering;

// Where to insert: before a known node (0: at the end of the parent), or before whatever follows
// a component's nodes, found only when needed.
struct Anchor {
  NodeId id = 0;
  Instance* after_instance = nullptr;
  static Anchor known(NodeId id) { return Anchor{id, nullptr}; }
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(EventLoop& loop, Host& host) : loop_(loop), host_(host) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core();

  EventLoop& loop() { return loop_; }
  const Context& context() const { return context_; }
  const MutationStats& stats() const { return stats_; }

  void mount(Node root, Context context);
  void dispatch(NodeId node, std::string_view event, std::string_view payload);
  void flush();
  std::string snapshot();
  std::string html() const;
  // Renders components of a static tree and writes its markup (render_to_html).
  void write_static(Node& node, std::string& out);

  void mark_dirty(Instance& instance);
  Instance* find_instance(std::uint64_t id) const;
  void forget_instance(std::uint64_t id) { live_.erase(id); }
  void spawn(Instance& instance, Task task);

 private:
  Node render(Instance& instance);
  void rerender(Instance& instance, NodeId parent, Anchor& after);
  std::unique_ptr<Instance, InstanceDeleter> make_instance(const ComponentType* type,
                                                           std::unique_ptr<PropsBase> props,
                                                           NodeId dom_parent);

  void mount_node(Node& node, NodeId parent, Anchor& before);
  void unmount(Node& node);
  void remove_head_links(Node& node);
  void patch(Node& old, Node& neu, NodeId parent, Anchor& after);
  void patch_element(ElementData& old, ElementData& neu);
  void patch_list(std::vector<Node>& old, std::vector<Node>& neu, NodeId parent, Anchor& after);
  void patch_keyed(std::vector<Node>& old, std::vector<Node>& neu, NodeId parent, Anchor& after);
  void move_item(Node& node, NodeId parent, Anchor& before);
  NodeId resolve(Anchor& anchor);
  NodeId next_dom_after(Instance& instance);
  void send();
  void emit_existing(const Node& node, NodeId parent, WireWriter& w) const;

  EventLoop& loop_;
  Host& host_;
  Node root_;
  Context context_;
  Instance* owner_ = nullptr;  // the component whose output is being mounted or patched
  std::unordered_map<std::uint64_t, Instance*> live_;
  std::vector<std::uint64_t> dirty_;
  bool flush_posted_ = false;
  std::uint64_t next_instance_ = 1;
  NodeId next_id_ = 1;
  WireWriter writer_;
  MutationStats stats_;
};

[[nodiscard]] NodeId first_dom(const Node& node);
void collect_dom(const Node& node, std::vector<NodeId>& out);
[[nodiscard]] bool same_kind(const Node& a, const Node& b);

}  // namespace velmora::ui::detail
