// The element tree's builders and what a component's scope hands out while it renders.
#include <velmora/ui/component.hpp>
#include <velmora/ui/renderer.hpp>

#include "core.hpp"

namespace velmora::ui {

// Text and head-link nodes have no key and give an empty view, the same answer as an element whose
// key was left empty; the diff reads both as unkeyed. The view points into the node's own string,
// so it must not be kept past a re-key or a move of the node.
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

// A kind without a key field passes through unchanged and the key is dropped.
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
  // A flag that is off leaves no trace, so when it goes from on to off patch_element finds the
  // name missing from the new list and removes the attribute.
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
  // One listener per event name: a second call for the same event replaces the function. The diff
  // matches listeners by name alone and counts on this.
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

// No instance is made here. The node carries only the type and properties; when patch pairs it
// with an old node of the same kind, it takes over that node's live instance.
Node detail::make_component(const ComponentType* type, std::unique_ptr<PropsBase> props) {
  ComponentData data;
  data.type = type;
  data.props = std::move(props);
  return Node(Node::Variant(std::move(data)));
}

std::shared_ptr<detail::CellBase>& Scope::next_cell_slot() {
  // Cells are told apart only by the order they are asked for, so a component must ask in the same
  // order in each render. The first call uses slot 0, the second slot 1; a slot past the end is
  // added empty. Growing the vector may move the slots, so the returned reference is good only
  // until the next call.
  if (instance_->cell_cursor == instance_->cells.size()) {
    instance_->cells.emplace_back();
  }
  return instance_->cells[instance_->cell_cursor++];
}

Scope::HandlerSlot& Scope::site_handler_slot(const std::source_location& where) {
  const detail::CallSite site{reinterpret_cast<std::uintptr_t>(where.file_name()), where.line(),
                              where.column()};
  // A site called in a loop gets a new slot each time round: the third call from one line and
  // column within a render gets slot 2, and the next render starts again at slot 0.
  return instance_->site_handlers[site].next(instance_->render_no);
}

Scope::HandlerSlot& Scope::keyed_handler_slot(std::string_view key) {
  // The map's transparent comparison lets a string_view be looked up directly; a std::string is
  // built only for a key not seen before.
  auto it = instance_->keyed_handlers.find(key);
  if (it == instance_->keyed_handlers.end()) {
    it = instance_->keyed_handlers.emplace(std::string(key), detail::HandlerGroup{}).first;
  }
  return it->second.next(instance_->render_no);
}

const Context& Scope::mount_context() const {
  return instance_->core->context();
}

std::weak_ptr<detail::Core> Scope::core() const {
  return instance_->core->weak_from_this();
}
void Scope::spawn(Task task) {
  instance_->core->spawn(*instance_, std::move(task));
}
Spawner Scope::spawner() const {
  // Holds a weak core and an id rather than a pointer, so a spawner may outlive its component;
  // spawning through it then does nothing.
  return Spawner(core(), instance_->id);
}
EventLoop& Scope::loop() const {
  return instance_->core->loop();
}
bool Scope::first_render() const {
  // The count is 0 in an instance that has not rendered yet.
  return instance_->render_no == 1;
}

}  // namespace velmora::ui
