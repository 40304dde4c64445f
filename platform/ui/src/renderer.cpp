// The renderer's core: mounting, re-rendering what is dirty, events, and the public face.
#include <algorithm>
#include <velmora/ui/component.hpp>
#include <velmora/ui/renderer.hpp>

#include "core.hpp"
#include "html_writer.hpp"

namespace velmora::ui {

namespace detail {

// The instance whose render function is running on this thread. render() saves and restores it, so
// a nested render leaves the outer one in place.
thread_local Instance* g_rendering = nullptr;

// ---- nodes -----------------------------------------------------------------------------------

NodeId first_dom(const Node& node) {
  // The first DOM node this subtree puts into its parent, or 0 if it puts none there. A fragment
  // holding an empty fragment and then text 7 gives 7. A head link counts as none, because it does
  // not stand at its place in the tree.
  return std::visit(
      [](const auto& d) -> NodeId {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, ElementData> || std::is_same_v<T, TextData>) {
          return d.id;
        } else if constexpr (std::is_same_v<T, FragmentData>) {
          for (const Node& child : d.children) {
            if (NodeId id = first_dom(child)) {
              return id;
            }
          }
          return 0;
        } else if constexpr (std::is_same_v<T, ComponentData>) {
          return d.instance ? first_dom(d.instance->output) : 0;
        } else {
          return 0;
        }
      },
      node.data());
}

void collect_dom(const Node& node, std::vector<NodeId>& out) {
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, ElementData> || std::is_same_v<T, TextData>) {
          // An element stands for its whole subtree, so its children are not listed.
          out.push_back(d.id);
        } else if constexpr (std::is_same_v<T, FragmentData>) {
          for (const Node& child : d.children) {
            collect_dom(child, out);
          }
        } else if constexpr (std::is_same_v<T, ComponentData>) {
          if (d.instance) {
            collect_dom(d.instance->output, out);
          }
        }
      },
      node.data());
}

bool same_kind(const Node& a, const Node& b) {
  // With equal indexes, the std::get calls on b below cannot throw.
  if (a.data().index() != b.data().index()) {
    return false;
  }
  if (const auto* ea = std::get_if<ElementData>(&a.data())) {
    const auto& eb = std::get<ElementData>(b.data());
    // A property cannot be unset in a DOM: an element that gains or loses its value property is
    // built anew.
    return ea->tag == eb.tag && ea->key == eb.key && ea->value.has_value() == eb.value.has_value();
  }
  if (const auto* ca = std::get_if<ComponentData>(&a.data())) {
    const auto& cb = std::get<ComponentData>(b.data());
    return ca->type == cb.type && ca->key == cb.key;
  }
  if (const auto* fa = std::get_if<FragmentData>(&a.data())) {
    return fa->key == std::get<FragmentData>(b.data()).key;
  }
  // Text nodes and head links match whatever their content.
  return true;
}

// ---- the core --------------------------------------------------------------------------------

Core::~Core() {
  // Components go before the maps they unregister from.
  Node gone = std::move(root_);
  // Destroys the tree here in the destructor's body, while all members are still alive.
  gone = Node();
}

// Null once the instance is gone. Queues hold ids instead of pointers, so a stale entry is found
// out here and does not dangle.
Instance* Core::find_instance(std::uint64_t id) const {
  auto it = live_.find(id);
  return it == live_.end() ? nullptr : it->second;
}

void Core::mark_dirty(Instance& instance) {
  // The flag keeps an instance from being queued twice between renders, and flush_posted_ lets
  // many marks share one flush. Three marks on two instances give two entries and one post.
  if (!instance.dirty) {
    instance.dirty = true;
    dirty_.push_back(instance.id);
  }
  if (!flush_posted_) {
    flush_posted_ = true;
    // The weak pointer lets the core be destroyed before the loop gets to the callback, which then
    // does nothing.
    loop_.post([weak = weak_from_this()] {
      if (std::shared_ptr<Core> core = weak.lock()) {
        core->flush();
      }
    });
  }
}

void Core::spawn(Instance& instance, Task task) {
  std::shared_ptr<TaskState> state = std::move(task).release();
  if (!state) {
    return;
  }
  // Binding comes before the resume is posted, so the task already knows its loop, core and
  // instance.
  state->bind(&loop_, weak_from_this(), instance.id);
  instance.tasks.push_back(state);
  TaskState::post_resume(loop_, state);
}

std::unique_ptr<Instance, InstanceDeleter> Core::make_instance(const ComponentType* type,
                                                               std::unique_ptr<PropsBase> props,
                                                               NodeId dom_parent) {
  std::unique_ptr<Instance, InstanceDeleter> instance(new Instance(*this, next_instance_++));
  instance->type = type;
  instance->props = std::move(props);
  // The caller must have set owner_ to the enclosing component, or null at the top. A top
  // component gets depth 0 and a component in its output depth 1, which is what flush sorts by.
  instance->parent = owner_;
  instance->depth = owner_ != nullptr ? owner_->depth + 1 : 0;
  instance->dom_parent = dom_parent;
  live_.emplace(instance->id, instance.get());
  return instance;
}

namespace {
// Handlers this render did not ask for are gone: a later render that asks again gets a fresh one.
template <class Map>
void drop_unasked(Map& groups, std::uint64_t render_no) {
  for (auto it = groups.begin(); it != groups.end();) {
    HandlerGroup& g = it->second;
    if (g.render != render_no) {
      // erase returns the next entry, so this branch must not advance the iterator as well.
      it = groups.erase(it);
    } else {
      // Within a group that is still used, the surplus goes too: with 3 slots before and 2 asked
      // for now, the third is dropped.
      g.slots.resize(g.used);
      ++it;
    }
  }
}
}  // namespace

Node Core::render(Instance& instance) {
  Instance* outer = g_rendering;
  g_rendering = &instance;
  // The new number is what marks handler groups as asked for in this render; drop_unasked removes
  // those still carrying an older one.
  ++instance.render_no;
  instance.cell_cursor = 0;
  // Cleared before the render function runs, so a mark made during the render queues the instance
  // again and is not lost.
  instance.dirty = false;
  Scope scope(instance);
  Node out = instance.type->render(scope, *instance.props);
  g_rendering = outer;
  drop_unasked(instance.site_handlers, instance.render_no);
  drop_unasked(instance.keyed_handlers, instance.render_no);
  // The new tree is only returned. instance.output still holds the old one, which rerender needs
  // for its comparison.
  return out;
}

void Core::rerender(Instance& instance, NodeId parent, Anchor& after) {
  Node out = render(instance);
  Instance* outer = owner_;
  // Components mounted during the patch become children of this instance.
  owner_ = &instance;
  patch(instance.output, out, parent, after);
  owner_ = outer;
  // Stored last, because patch compares the new tree with the old one.
  instance.output = std::move(out);
}

NodeId Core::resolve(Anchor& anchor) {
  // The place after an instance is searched for at first use and then remembered, so an update
  // that resolves no anchor pays for no tree walk.
  if (anchor.after_instance != nullptr) {
    anchor.id = next_dom_after(*anchor.after_instance);
    anchor.after_instance = nullptr;
  }
  return anchor.id;
}

namespace {
// at_end tells the caller that the target was found but that the following node, if there is one,
// has to be sought further out.
enum class Found { no, at_end, yes };

// Looks for target's component node under node; `yes` with result set when a DOM node follows
// it in the same DOM parent, `at_end` when nothing follows it up to the end of node's level.
Found find_after(const Node& node, const Instance& target, NodeId& result);

Found find_after_in_list(const std::vector<Node>& list, const Instance& target, NodeId& result) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    Found f = find_after(list[i], target, result);
    if (f == Found::yes) {
      return f;
    }
    if (f == Found::at_end) {
      // Later siblings may put nothing into the DOM, so the search goes on until one does. For a
      // list of the target, an empty fragment and text 9, the result is 9.
      for (std::size_t k = i + 1; k < list.size(); ++k) {
        if (NodeId id = first_dom(list[k])) {
          result = id;
          return Found::yes;
        }
      }
      return Found::at_end;
    }
  }
  return Found::no;
}

Found find_after(const Node& node, const Instance& target, NodeId& result) {
  if (const auto* e = std::get_if<ElementData>(&node.data())) {
    Found f = find_after_in_list(e->children, target, result);
    // An element bounds the search: what follows the element itself lies in another DOM parent and
    // is no valid insertion point.
    if (f == Found::at_end) {
      result = 0;  // last in its element: append
      return Found::yes;
    }
    return f;
  }
  if (const auto* fr = std::get_if<FragmentData>(&node.data())) {
    return find_after_in_list(fr->children, target, result);
  }
  if (const auto* c = std::get_if<ComponentData>(&node.data())) {
    if (!c->instance) {
      return Found::no;
    }
    // The node alone cannot tell what comes after it, so the enclosing list looks on from here.
    if (c->instance.get() == &target) {
      return Found::at_end;
    }
    return find_after(c->instance->output, target, result);
  }
  return Found::no;
}
}  // namespace

NodeId Core::next_dom_after(Instance& instance) {
  NodeId result = 0;
  // The search starts in the parent component's output, not at the root, and climbs only when the
  // instance is last there. If a child ends its parent's output and text 12 follows the parent,
  // the second round finds 12.
  const Node& scope = instance.parent != nullptr ? instance.parent->output : root_;
  Found f = find_after(scope, instance, result);
  if (f == Found::yes) {
    return result;
  }
  if (f == Found::at_end && instance.parent != nullptr) {
    return next_dom_after(*instance.parent);
  }
  // With nothing following at the top level, 0 means append to the mount point.
  return 0;
}

// ---- mounting --------------------------------------------------------------------------------

void Core::mount_node(Node& node, NodeId parent, Anchor& before) {
  auto& v = node.data();
  if (auto* e = std::get_if<ElementData>(&v)) {
    // Ids are written into the node itself; later patches, event lookup and snapshots address the
    // DOM node by them.
    e->id = next_id_++;
    writer_.op(Op::create_element, e->id, e->tag);
    ++stats_.created;
    for (const Attr& a : e->attrs) {
      writer_.op(Op::set_attribute, e->id, a.name, a.value);
      ++stats_.attributes;
    }
    if (e->value) {
      writer_.op(Op::set_property, e->id, "value", *e->value);
      ++stats_.properties;
    }
    for (const EventListener& l : e->listeners) {
      // Only the event name goes to the host. The function stays in the tree, where dispatch looks
      // it up.
      writer_.op(Op::listen, e->id, l.event);
      ++stats_.listeners;
    }
    // Children are appended to their own element, whatever the anchor of the element is.
    Anchor end = Anchor::known(0);
    for (Node& child : e->children) {
      mount_node(child, e->id, end);
    }
    // Inserted after its children, so the host attaches a finished subtree. A paragraph with text
    // gives: create element 6, create text 7, insert 7 into 6, insert 6 into the parent.
    writer_.op(Op::insert, parent, e->id, resolve(before));
    ++stats_.inserted;
  } else if (auto* t = std::get_if<TextData>(&v)) {
    t->id = next_id_++;
    writer_.op(Op::create_text, t->id, t->text);
    ++stats_.created;
    writer_.op(Op::insert, parent, t->id, resolve(before));
    ++stats_.inserted;
  } else if (auto* f = std::get_if<FragmentData>(&v)) {
    for (Node& child : f->children) {
      // A fragment has no DOM node: its children go into the outer parent, each before the same
      // anchor, which keeps them in order.
      mount_node(child, parent, before);
    }
  } else if (auto* c = std::get_if<ComponentData>(&v)) {
    c->instance = make_instance(c->type, std::move(c->props), parent);
    Instance& instance = *c->instance;
    // Rendered after make_instance has read owner_ for the parent; only then does owner_ move to
    // this instance for the components in its output.
    Node out = render(instance);
    Instance* outer = owner_;
    owner_ = &instance;
    mount_node(out, parent, before);
    owner_ = outer;
    instance.output = std::move(out);
  } else if (auto* h = std::get_if<HeadLinkData>(&v)) {
    h->id = next_id_++;
    // No insert follows, since the link goes to the document head and not to this parent.
    writer_.op(Op::head_link, h->id, h->rel, h->href);
    ++stats_.created;
  }
}

// Removing an element takes its DOM descendants along, but head links declared inside it live in
// the document head and need their own remove. That is why only they write an op here.
void Core::remove_head_links(Node& node) {
  std::visit(
      [&](auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, ElementData> || std::is_same_v<T, FragmentData>) {
          for (Node& child : d.children) {
            remove_head_links(child);
          }
        } else if constexpr (std::is_same_v<T, ComponentData>) {
          if (d.instance) {
            remove_head_links(d.instance->output);
          }
        } else if constexpr (std::is_same_v<T, HeadLinkData>) {
          writer_.op(Op::remove, d.id);
          ++stats_.removed;
        }
      },
      node.data());
}

void Core::unmount(Node& node) {
  std::visit(
      [&](auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, ElementData>) {
          // One remove covers the whole DOM subtree, and stats count it once. unmount only writes
          // ops; the instances go when the caller drops the node.
          writer_.op(Op::remove, d.id);
          ++stats_.removed;
          for (Node& child : d.children) {
            remove_head_links(child);
          }
        } else if constexpr (std::is_same_v<T, TextData> || std::is_same_v<T, HeadLinkData>) {
          writer_.op(Op::remove, d.id);
          ++stats_.removed;
        } else if constexpr (std::is_same_v<T, FragmentData>) {
          for (Node& child : d.children) {
            unmount(child);
          }
        } else if constexpr (std::is_same_v<T, ComponentData>) {
          if (d.instance) {
            unmount(d.instance->output);
          }
        }
      },
      node.data());
}

// ---- top level -------------------------------------------------------------------------------

void Core::send() {
  if (writer_.empty()) {
    return;
  }
  // The writer is emptied before the host is called, so ops written while the host applies this
  // batch would start a new one.
  std::string batch = writer_.take();
  ++stats_.batches;
  stats_.bytes += batch.size();
  host_.apply(batch);
}

void Core::mount(Node root, Context context) {
  if (!root_.empty()) {
    unmount(root_);
    // Destroys the old components at the end of this block, before the new context and tree are in
    // place.
    Node gone = std::move(root_);
  }
  context_ = std::move(context);
  root_ = std::move(root);
  owner_ = nullptr;
  Anchor end = Anchor::known(0);
  mount_node(root_, 0, end);
  // The removal of the old tree and the creation of the new one reach the host in a single batch.
  send();
}

void Core::flush() {
  // Reset first, so a mark made during this flush posts another. A posted flush that finds nothing
  // left to do after a direct call renders nothing and sends nothing.
  flush_posted_ = false;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> order;
  order.reserve(dirty_.size());
  for (std::uint64_t id : dirty_) {
    if (Instance* instance = find_instance(id)) {
      order.emplace_back(instance->depth, id);
    }
  }
  // Emptied before rendering starts: instances marked from here on are queued for the next flush.
  dirty_.clear();
  // Parents first: rendering a parent may render (or remove) a child on the list.
  std::sort(order.begin(), order.end());
  for (const auto& [depth, id] : order) {
    // Looked up again, because rendering a parent earlier in this loop may have destroyed the
    // instance, or rendered it and cleared its flag. The flag also stops a second render when an
    // id was queued twice.
    Instance* instance = find_instance(id);
    if (instance == nullptr || !instance->dirty) {
      continue;
    }
    owner_ = instance->parent;
    // Carries the instance and not an id; resolve searches for the following node only if
    // something has to be inserted.
    Anchor after{0, instance};
    rerender(*instance, instance->dom_parent, after);
  }
  owner_ = nullptr;
  send();
}

namespace {
const EventListener* find_listener(const Node& node, NodeId id, std::string_view event) {
  return std::visit(
      [&](const auto& d) -> const EventListener* {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, ElementData>) {
          if (d.id == id) {
            for (const EventListener& l : d.listeners) {
              if (l.event == event) {
                return &l;
              }
            }
            // Ids are unique, so the children need no search. Events do not bubble here: only the
            // addressed element is asked for its listener.
            return nullptr;
          }
          for (const Node& child : d.children) {
            if (const EventListener* l = find_listener(child, id, event)) {
              return l;
            }
          }
          return nullptr;
        } else if constexpr (std::is_same_v<T, FragmentData>) {
          for (const Node& child : d.children) {
            if (const EventListener* l = find_listener(child, id, event)) {
              return l;
            }
          }
          return nullptr;
        } else if constexpr (std::is_same_v<T, ComponentData>) {
          return d.instance ? find_listener(d.instance->output, id, event) : nullptr;
        } else {
          return nullptr;
        }
      },
      node.data());
}
}  // namespace

void Core::dispatch(NodeId node, std::string_view event, std::string_view payload) {
  // The current tree is searched, so a late event for a node that has since been removed finds
  // nothing and is ignored.
  const EventListener* listener = find_listener(root_, node, event);
  if (listener == nullptr || !listener->fn) {
    return;
  }
  Listener fn = listener->fn;  // the tree may change under a handler
  fn(payload);
}

// Repeats the ops of mount_node from the tree as it stands, with the ids the nodes already have,
// so a host that starts from them can follow later batches. It uses its own writer and leaves the
// pending batch and the stats alone.
void Core::emit_existing(const Node& node, NodeId parent, WireWriter& w) const {
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, ElementData>) {
          w.op(Op::create_element, d.id, d.tag);
          for (const Attr& a : d.attrs) {
            w.op(Op::set_attribute, d.id, a.name, a.value);
          }
          if (d.value) {
            w.op(Op::set_property, d.id, "value", *d.value);
          }
          for (const EventListener& l : d.listeners) {
            w.op(Op::listen, d.id, l.event);
          }
          for (const Node& child : d.children) {
            emit_existing(child, d.id, w);
          }
          // Siblings are visited in document order, so appending each one is enough.
          w.op(Op::insert, parent, d.id, 0);
        } else if constexpr (std::is_same_v<T, TextData>) {
          w.op(Op::create_text, d.id, d.text);
          w.op(Op::insert, parent, d.id, 0);
        } else if constexpr (std::is_same_v<T, FragmentData>) {
          for (const Node& child : d.children) {
            emit_existing(child, parent, w);
          }
        } else if constexpr (std::is_same_v<T, ComponentData>) {
          if (d.instance) {
            emit_existing(d.instance->output, parent, w);
          }
        } else if constexpr (std::is_same_v<T, HeadLinkData>) {
          w.op(Op::head_link, d.id, d.rel, d.href);
        }
      },
      node.data());
}

std::string Core::snapshot() {
  WireWriter w;
  emit_existing(root_, 0, w);
  std::string batch = w.take();
  // An empty writer gives an empty string, which is not JSON, so an empty tree is sent as an empty
  // array.
  return batch.empty() ? std::string("[]") : batch;
}

std::string Core::html() const {
  std::string out;
  // Head links are left out because they are not part of the mount point's content.
  write_markup(root_, out, false);
  return out;
}

}  // namespace detail

// The core is held by a shared pointer because callbacks waiting in the loop refer to it weakly;
// once it is gone they do nothing.
Renderer::Renderer(EventLoop& loop, Host& host)
    : core_(std::make_shared<detail::Core>(loop, host)) {}
Renderer::~Renderer() = default;
void Renderer::mount(Node root, Context context) {
  core_->mount(std::move(root), std::move(context));
}
void Renderer::dispatch(NodeId node, std::string_view event, std::string_view payload) {
  core_->dispatch(node, event, payload);
}
// Renders what is dirty at once instead of waiting for the loop.
void Renderer::flush() {
  core_->flush();
}
std::string Renderer::snapshot() const {
  return core_->snapshot();
}
std::string Renderer::html() const {
  return core_->html();
}
EventLoop& Renderer::loop() const {
  return core_->loop();
}
const MutationStats& Renderer::stats() const {
  return core_->stats();
}

}  // namespace velmora::ui
