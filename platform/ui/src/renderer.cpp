#include <algorithm>
#include <cstdio>
#include <exception>
#include <unordered_map>
#include <velmora/ui/component.hpp>
#include <velmora/ui/html.hpp>
#include <velmora/ui/renderer.hpp>

#include "core.hpp"
#include "html_writer.hpp"

namespace velmora::ui {

namespace detail {

thread_local Instance* g_rendering = nullptr;

void contract_violation(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::terminate();
}

void InstanceDeleter::operator()(Instance* instance) const {
  delete instance;
}

Instance::~Instance() {
  // Tasks first: their frames may still refer to what the component owns.
  tasks.clear();
  core->forget_instance(id);
}

// ---- cells -----------------------------------------------------------------------------------

void CellBase::note_read() {
  if (exclusive_) {
    contract_violation("Cell: read while the value is lent out by update()");
  }
  Instance* reader = g_rendering;
  if (reader == nullptr) {
    return;
  }
  for (Subscriber& s : subscribers_) {
    if (s.instance == reader->id) {
      s.render = reader->render_no;
      return;
    }
  }
  subscribers_.push_back(Subscriber{reader->id, reader->render_no});
}

void CellBase::begin_exclusive() {
  if (exclusive_) {
    contract_violation("Cell: update() while the value is already lent out");
  }
  exclusive_ = true;
}

void CellBase::note_written() {
  if (exclusive_) {
    contract_violation("Cell: written while the value is lent out by update()");
  }
  std::shared_ptr<Core> core = core_.lock();
  if (!core) {
    return;
  }
  // Drop subscriptions of components that are gone or did not read the cell in their last
  // render.
  std::erase_if(subscribers_, [&](const Subscriber& s) {
    Instance* instance = core->find_instance(s.instance);
    if (instance == nullptr || instance->render_no != s.render) {
      return true;
    }
    core->mark_dirty(*instance);
    return false;
  });
}

// ---- tasks -----------------------------------------------------------------------------------

void TaskState::resume() {
  if (!handle_ || handle_.done()) {
    return;
  }
  handle_.resume();
  if (handle_.done()) {
    if (std::shared_ptr<Core> core = core_.lock()) {
      if (Instance* owner = core->find_instance(owner_)) {
        std::erase_if(owner->tasks, [this](const auto& t) { return t.get() == this; });
      }
    }
  }
}

void TaskState::resume_if_alive(const std::weak_ptr<TaskState>& weak) {
  if (std::shared_ptr<TaskState> task = weak.lock()) {
    task->resume();
  }
}

void TaskState::post_resume(EventLoop& loop, std::weak_ptr<TaskState> weak) {
  loop.post([weak = std::move(weak)] { resume_if_alive(weak); });
}

// ---- nodes -----------------------------------------------------------------------------------

NodeId first_dom(const Node& node) {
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
  return true;
}

// ---- the core --------------------------------------------------------------------------------

Core::~Core() {
  // Components go before the maps they unregister from.
  Node gone = std::move(root_);
  gone = Node();
}

Instance* Core::find_instance(std::uint64_t id) const {
  auto it = live_.find(id);
  return it == live_.end() ? nullptr : it->second;
}

void Core::mark_dirty(Instance& instance) {
  if (!instance.dirty) {
    instance.dirty = true;
    dirty_.push_back(instance.id);
  }
  if (!flush_posted_) {
    flush_posted_ = true;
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
  instance->parent = owner_;
  instance->depth = owner_ != nullptr ? owner_->depth + 1 : 0;
  instance->dom_parent = dom_parent;
  live_.emplace(instance->id, instance.get());
  return instance;
}

Node Core::render(Instance& instance) {
  Instance* outer = g_rendering;
  g_rendering = &instance;
  ++instance.render_no;
  instance.cell_cursor = 0;
  instance.handler_cursor = 0;
  instance.dirty = false;
  Scope scope(instance);
  Node out = instance.type->render(scope, *instance.props);
  g_rendering = outer;
  std::erase_if(instance.keyed_handlers,
                [&](const auto& kv) { return kv.second.render != instance.render_no; });
  return out;
}

void Core::rerender(Instance& instance, NodeId parent, Anchor& after) {
  Node out = render(instance);
  Instance* outer = owner_;
  owner_ = &instance;
  patch(instance.output, out, parent, after);
  owner_ = outer;
  instance.output = std::move(out);
}

NodeId Core::resolve(Anchor& anchor) {
  if (anchor.after_instance != nullptr) {
    anchor.id = next_dom_after(*anchor.after_instance);
    anchor.after_instance = nullptr;
  }
  return anchor.id;
}

namespace {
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
  const Node& scope = instance.parent != nullptr ? instance.parent->output : root_;
  Found f = find_after(scope, instance, result);
  if (f == Found::yes) {
    return result;
  }
  if (f == Found::at_end && instance.parent != nullptr) {
    return next_dom_after(*instance.parent);
  }
  return 0;
}

// ---- mounting --------------------------------------------------------------------------------

void Core::mount_node(Node& node, NodeId parent, Anchor& before) {
  auto& v = node.data();
  if (auto* e = std::get_if<ElementData>(&v)) {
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
      writer_.op(Op::listen, e->id, l.event);
      ++stats_.listeners;
    }
    Anchor end = Anchor::known(0);
    for (Node& child : e->children) {
      mount_node(child, e->id, end);
    }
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
      mount_node(child, parent, before);
    }
  } else if (auto* c = std::get_if<ComponentData>(&v)) {
    c->instance = make_instance(c->type, std::move(c->props), parent);
    Instance& instance = *c->instance;
    Node out = render(instance);
    Instance* outer = owner_;
    owner_ = &instance;
    mount_node(out, parent, before);
    owner_ = outer;
    instance.output = std::move(out);
  } else if (auto* h = std::get_if<HeadLinkData>(&v)) {
    h->id = next_id_++;
    writer_.op(Op::head_link, h->id, h->rel, h->href);
    ++stats_.created;
  }
}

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
          writer_.op(Op::remove, d.id);
          ++stats_.removed;
          for (Node& child : d.children) {
            remove_head_links(child);
          }
        } else if constexpr (std::is_same_v<T, TextData>) {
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
        } else if constexpr (std::is_same_v<T, HeadLinkData>) {
          writer_.op(Op::remove, d.id);
          ++stats_.removed;
        }
      },
      node.data());
}

// ---- diff ------------------------------------------------------------------------------------

void Core::patch(Node& old, Node& neu, NodeId parent, Anchor& after) {
  if (!same_kind(old, neu)) {
    mount_node(neu, parent, after);
    unmount(old);
    return;
  }
  auto& nv = neu.data();
  auto& ov = old.data();
  if (auto* e = std::get_if<ElementData>(&nv)) {
    patch_element(std::get<ElementData>(ov), *e);
  } else if (auto* t = std::get_if<TextData>(&nv)) {
    auto& ot = std::get<TextData>(ov);
    t->id = ot.id;
    if (t->text != ot.text) {
      writer_.op(Op::set_text, t->id, t->text);
      ++stats_.texts;
    }
  } else if (auto* f = std::get_if<FragmentData>(&nv)) {
    patch_list(std::get<FragmentData>(ov).children, f->children, parent, after);
  } else if (auto* c = std::get_if<ComponentData>(&nv)) {
    auto& oc = std::get<ComponentData>(ov);
    c->instance = std::move(oc.instance);
    Instance& instance = *c->instance;
    const bool changed = !c->props->equals(*instance.props);
    // The newest properties are kept either way, so handlers stored in them are the latest.
    instance.props = std::move(c->props);
    if (changed || instance.dirty) {
      rerender(instance, parent, after);
    }
  } else if (auto* h = std::get_if<HeadLinkData>(&nv)) {
    auto& oh = std::get<HeadLinkData>(ov);
    h->id = oh.id;
    if (h->rel != oh.rel) {
      writer_.op(Op::set_attribute, h->id, "rel", h->rel);
      ++stats_.attributes;
    }
    if (h->href != oh.href) {
      writer_.op(Op::set_attribute, h->id, "href", h->href);
      ++stats_.attributes;
    }
  }
}

void Core::patch_element(ElementData& old, ElementData& neu) {
  neu.id = old.id;
  const NodeId id = neu.id;
  // Attributes: the common case keeps names in the same order.
  const std::size_t common = std::min(old.attrs.size(), neu.attrs.size());
  std::size_t same_names = 0;
  while (same_names < common && old.attrs[same_names].name == neu.attrs[same_names].name) {
    ++same_names;
  }
  for (std::size_t i = 0; i < same_names; ++i) {
    if (old.attrs[i].value != neu.attrs[i].value) {
      writer_.op(Op::set_attribute, id, neu.attrs[i].name, neu.attrs[i].value);
      ++stats_.attributes;
    }
  }
  if (same_names < old.attrs.size() || same_names < neu.attrs.size()) {
    for (std::size_t i = same_names; i < old.attrs.size(); ++i) {
      const std::string& name = old.attrs[i].name;
      auto still = std::find_if(neu.attrs.begin(), neu.attrs.end(),
                                [&](const Attr& a) { return a.name == name; });
      if (still == neu.attrs.end()) {
        writer_.op(Op::remove_attribute, id, name);
        ++stats_.attributes;
      }
    }
    for (std::size_t i = same_names; i < neu.attrs.size(); ++i) {
      const Attr& a = neu.attrs[i];
      auto before = std::find_if(old.attrs.begin(), old.attrs.end(),
                                 [&](const Attr& o) { return o.name == a.name; });
      if (before == old.attrs.end() || before->value != a.value) {
        writer_.op(Op::set_attribute, id, a.name, a.value);
        ++stats_.attributes;
      }
    }
  }
  if (neu.value) {
    writer_.op(Op::set_property, id, "value", *neu.value);
    ++stats_.properties;
  }
  for (const EventListener& l : old.listeners) {
    if (std::none_of(neu.listeners.begin(), neu.listeners.end(),
                     [&](const EventListener& n) { return n.event == l.event; })) {
      writer_.op(Op::unlisten, id, l.event);
      ++stats_.listeners;
    }
  }
  for (const EventListener& l : neu.listeners) {
    if (std::none_of(old.listeners.begin(), old.listeners.end(),
                     [&](const EventListener& o) { return o.event == l.event; })) {
      writer_.op(Op::listen, id, l.event);
      ++stats_.listeners;
    }
  }
  Anchor end = Anchor::known(0);
  patch_list(old.children, neu.children, id, end);
}

void Core::move_item(Node& node, NodeId parent, Anchor& before) {
  const NodeId b = resolve(before);
  if (const auto* e = std::get_if<ElementData>(&node.data())) {
    writer_.op(Op::move, parent, e->id, b);
    ++stats_.moved;
    return;
  }
  std::vector<NodeId> ids;
  collect_dom(node, ids);
  for (NodeId id : ids) {
    writer_.op(Op::move, parent, id, b);
    ++stats_.moved;
  }
}

namespace {
bool all_keyed(const std::vector<Node>& list) {
  return std::all_of(list.begin(), list.end(), [](const Node& n) { return !n.key().empty(); });
}

// Marks the positions of a longest strictly increasing subsequence of seq (entries < 0 skipped).
std::vector<bool> longest_increasing(const std::vector<std::ptrdiff_t>& seq) {
  std::vector<std::size_t> tails;  // positions in seq
  std::vector<std::ptrdiff_t> prev(seq.size(), -1);
  for (std::size_t i = 0; i < seq.size(); ++i) {
    if (seq[i] < 0) {
      continue;
    }
    auto it = std::lower_bound(tails.begin(), tails.end(), seq[i],
                               [&](std::size_t pos, std::ptrdiff_t v) { return seq[pos] < v; });
    if (it != tails.begin()) {
      prev[i] = static_cast<std::ptrdiff_t>(*(it - 1));
    }
    if (it == tails.end()) {
      tails.push_back(i);
    } else {
      *it = i;
    }
  }
  std::vector<bool> keep(seq.size(), false);
  if (!tails.empty()) {
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(tails.back()); i >= 0;
         i = prev[static_cast<std::size_t>(i)]) {
      keep[static_cast<std::size_t>(i)] = true;
    }
  }
  return keep;
}
}  // namespace

void Core::patch_list(std::vector<Node>& old, std::vector<Node>& neu, NodeId parent,
                      Anchor& after) {
  if (!old.empty() && !neu.empty() && all_keyed(old) && all_keyed(neu)) {
    patch_keyed(old, neu, parent, after);
    return;
  }
  // By position, from the end, so each item knows what follows it.
  for (std::size_t i = neu.size(); i < old.size(); ++i) {
    unmount(old[i]);
  }
  Anchor a = after;
  for (std::size_t i = neu.size(); i-- > 0;) {
    if (i < old.size()) {
      patch(old[i], neu[i], parent, a);
    } else {
      mount_node(neu[i], parent, a);
    }
    if (NodeId id = first_dom(neu[i])) {
      a = Anchor::known(id);
    }
  }
}

void Core::patch_keyed(std::vector<Node>& old, std::vector<Node>& neu, NodeId parent,
                       Anchor& after) {
  // Peel the shared prefix and suffix; only the middle needs matching.
  std::size_t start = 0;
  std::size_t old_end = old.size();
  std::size_t new_end = neu.size();
  while (start < old_end && start < new_end && old[start].key() == neu[start].key()) {
    ++start;
  }
  while (old_end > start && new_end > start && old[old_end - 1].key() == neu[new_end - 1].key()) {
    --old_end;
    --new_end;
  }

  // Match the middle by key; what is not matched goes first.
  std::vector<std::ptrdiff_t> sources(new_end - start, -1);
  if (start < old_end && start < new_end) {
    std::unordered_map<std::string_view, std::size_t> by_key;
    by_key.reserve(old_end - start);
    for (std::size_t k = start; k < old_end; ++k) {
      by_key.emplace(old[k].key(), k);
    }
    std::vector<bool> used(old.size(), false);
    for (std::size_t j = start; j < new_end; ++j) {
      auto it = by_key.find(neu[j].key());
      if (it != by_key.end() && !used[it->second]) {
        used[it->second] = true;
        sources[j - start] = static_cast<std::ptrdiff_t>(it->second);
      }
    }
    for (std::size_t k = start; k < old_end; ++k) {
      if (!used[k]) {
        unmount(old[k]);
      }
    }
  } else {
    for (std::size_t k = start; k < old_end; ++k) {
      unmount(old[k]);
    }
  }

  Anchor a = after;
  auto advance = [&](const Node& placed) {
    if (NodeId id = first_dom(placed)) {
      a = Anchor::known(id);
    }
  };
  for (std::size_t i = neu.size(); i-- > new_end;) {
    patch(old[old_end + (i - new_end)], neu[i], parent, a);
    advance(neu[i]);
  }
  if (new_end > start) {
    // Items on a longest increasing run of old positions stay; the rest move.
    bool in_order = true;
    std::ptrdiff_t last = -1;
    for (std::ptrdiff_t s : sources) {
      if (s >= 0) {
        if (s < last) {
          in_order = false;
          break;
        }
        last = s;
      }
    }
    std::vector<bool> stays =
        in_order ? std::vector<bool>(sources.size(), true) : longest_increasing(sources);
    for (std::size_t j = new_end; j-- > start;) {
      const std::ptrdiff_t src = sources[j - start];
      if (src < 0) {
        mount_node(neu[j], parent, a);
      } else {
        patch(old[static_cast<std::size_t>(src)], neu[j], parent, a);
        if (!stays[j - start]) {
          move_item(neu[j], parent, a);
        }
      }
      advance(neu[j]);
    }
  }
  for (std::size_t i = start; i-- > 0;) {
    patch(old[i], neu[i], parent, a);
    advance(neu[i]);
  }
}

// ---- top level -------------------------------------------------------------------------------

void Core::send() {
  if (writer_.empty()) {
    return;
  }
  std::string batch = writer_.take();
  ++stats_.batches;
  stats_.bytes += batch.size();
  host_.apply(batch);
}

void Core::mount(Node root) {
  if (!root_.empty()) {
    unmount(root_);
    Node gone = std::move(root_);
  }
  root_ = std::move(root);
  owner_ = nullptr;
  Anchor end = Anchor::known(0);
  mount_node(root_, 0, end);
  send();
}

void Core::flush() {
  flush_posted_ = false;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> order;
  order.reserve(dirty_.size());
  for (std::uint64_t id : dirty_) {
    if (Instance* instance = find_instance(id)) {
      order.emplace_back(instance->depth, id);
    }
  }
  dirty_.clear();
  // Parents first: rendering a parent may render (or remove) a child on the list.
  std::sort(order.begin(), order.end());
  for (const auto& [depth, id] : order) {
    Instance* instance = find_instance(id);
    if (instance == nullptr || !instance->dirty) {
      continue;
    }
    owner_ = instance->parent;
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
  const EventListener* listener = find_listener(root_, node, event);
  if (listener == nullptr || !listener->fn) {
    return;
  }
  Listener fn = listener->fn;  // the tree may change under a handler
  fn(payload);
}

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
  return batch.empty() ? std::string("[]") : batch;
}

std::string Core::html() const {
  std::string out;
  write_markup(root_, out, false);
  return out;
}

void Core::write_static(Node& node, std::string& out) {
  auto& v = node.data();
  if (auto* e = std::get_if<ElementData>(&v)) {
    write_open_tag(*e, out);
    for (Node& child : e->children) {
      write_static(child, out);
    }
    write_close_tag(*e, out);
  } else if (auto* f = std::get_if<FragmentData>(&v)) {
    for (Node& child : f->children) {
      write_static(child, out);
    }
  } else if (auto* c = std::get_if<ComponentData>(&v)) {
    auto instance = make_instance(c->type, std::move(c->props), 0);
    Node rendered = render(*instance);
    Instance* outer = owner_;
    owner_ = instance.get();
    write_static(rendered, out);
    owner_ = outer;
  } else {
    write_html(node, out);
  }
}

}  // namespace detail

// ---- public faces ----------------------------------------------------------------------------

std::string_view Node::key() const {
  if (const auto* e = std::get_if<ElementData>(&v_)) {
    return e->key;
  }
  if (const auto* c = std::get_if<ComponentData>(&v_)) {
    return c->key;
  }
  if (const auto* f = std::get_if<FragmentData>(&v_)) {
    return f->key;
  }
  return {};
}

Node&& Node::with_key(std::string key) && {
  if (auto* e = std::get_if<ElementData>(&v_)) {
    e->key = std::move(key);
  } else if (auto* c = std::get_if<ComponentData>(&v_)) {
    c->key = std::move(key);
  } else if (auto* f = std::get_if<FragmentData>(&v_)) {
    f->key = std::move(key);
  }
  return std::move(*this);
}

Element& Element::attr(std::string name, std::string value) & {
  if (data_.attrs.empty()) {
    data_.attrs.reserve(4);  // most elements have a few; growing 1, 2, 4 costs three allocations
  }
  data_.attrs.push_back(Attr{std::move(name), std::move(value)});
  return *this;
}
Element& Element::flag(std::string name, bool on) & {
  if (on) {
    data_.attrs.push_back(Attr{std::move(name), std::string()});
  }
  return *this;
}
Element& Element::value(std::string v) & {
  data_.value = std::move(v);
  return *this;
}
Element& Element::key(std::string k) & {
  data_.key = std::move(k);
  return *this;
}
Element& Element::on(std::string event, Listener fn) & {
  for (EventListener& l : data_.listeners) {
    if (l.event == event) {
      l.fn = std::move(fn);
      return *this;
    }
  }
  data_.listeners.push_back(EventListener{std::move(event), std::move(fn)});
  return *this;
}
Element& Element::on_click(Handler<> h) & {
  return on("click", [h = std::move(h)](std::string_view) { h(); });
}
Element& Element::on_click(std::function<void()> fn) & {
  return on("click", [fn = std::move(fn)](std::string_view) { fn(); });
}
Element& Element::children(std::vector<Node> nodes) & {
  data_.children.reserve(data_.children.size() + nodes.size());
  for (Node& n : nodes) {
    data_.children.push_back(std::move(n));
  }
  return *this;
}

Node fragment(std::vector<Node> children) {
  return Node(std::move(children));
}

Node head_link(std::string rel, std::string href) {
  return Node(Node::Variant(HeadLinkData{std::move(rel), std::move(href), 0}));
}

Node detail::make_component(const ComponentType* type, std::unique_ptr<PropsBase> props) {
  ComponentData data;
  data.type = type;
  data.props = std::move(props);
  return Node(Node::Variant(std::move(data)));
}

std::shared_ptr<detail::CellBase>& Scope::next_cell_slot() {
  if (instance_->cell_cursor == instance_->cells.size()) {
    instance_->cells.emplace_back();
  }
  return instance_->cells[instance_->cell_cursor++];
}

Scope::HandlerSlot& Scope::next_handler_slot() {
  if (instance_->handler_cursor == instance_->handlers.size()) {
    instance_->handlers.emplace_back();
  }
  HandlerSlot& slot = instance_->handlers[instance_->handler_cursor++];
  slot.render = instance_->render_no;
  return slot;
}

Scope::HandlerSlot& Scope::keyed_handler_slot(std::string_view key) {
  auto it = instance_->keyed_handlers.find(key);
  if (it == instance_->keyed_handlers.end()) {
    it = instance_->keyed_handlers.emplace(std::string(key), HandlerSlot{}).first;
  }
  it->second.render = instance_->render_no;
  return it->second;
}

std::weak_ptr<detail::Core> Scope::core() const {
  return instance_->core->weak_from_this();
}
void Scope::spawn(Task task) {
  instance_->core->spawn(*instance_, std::move(task));
}
Spawner Scope::spawner() const {
  return Spawner(core(), instance_->id);
}
EventLoop& Scope::loop() const {
  return instance_->core->loop();
}
bool Scope::first_render() const {
  return instance_->render_no == 1;
}

void Spawner::spawn(Task task) const {
  std::shared_ptr<detail::Core> core = core_.lock();
  if (!core) {
    return;
  }
  if (detail::Instance* instance = core->find_instance(instance_)) {
    core->spawn(*instance, std::move(task));
  }
}

Renderer::Renderer(EventLoop& loop, Host& host)
    : core_(std::make_shared<detail::Core>(loop, host)) {}
Renderer::~Renderer() = default;
void Renderer::mount(Node root) {
  core_->mount(std::move(root));
}
void Renderer::dispatch(NodeId node, std::string_view event, std::string_view payload) {
  core_->dispatch(node, event, payload);
}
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

namespace {
class NullLoop final : public EventLoop {
 public:
  void post(std::function<void()>) override {}
  void post_after(Duration, std::function<void()>) override {}
  [[nodiscard]] Duration now() const override { return Duration{0}; }
  void run() override {}
  void quit() override {}
};
class NullHost final : public Host {
 public:
  void apply(std::string_view) override {}
};
}  // namespace

std::string render_to_html(Node root) {
  static NullLoop loop;
  static NullHost host;
  auto core = std::make_shared<detail::Core>(loop, host);
  std::string out;
  core->write_static(root, out);
  return out;
}

}  // namespace velmora::ui
