#pragma once
// The element tree a render produces, and the builders that make it read like the markup.
//
//   return button()
//       .cls(selected ? "station-card station-card--selected" : "station-card")
//       .attr("type", "button")
//       .attr("aria-label", label)
//       .on_click(props.onclick)(
//           span().cls("station-card__channel")(channel),
//           span().cls("station-card__tuning").attr("aria-hidden", "true"));
//
// Nodes: elements (tag, attributes in order, a form control's value property, event listeners,
// children, optional key), text, fragments (a list of nodes without an element of their own; a
// list of keyed items is a fragment), components (see component.hpp), head links (a `link`
// element placed in the document head, not where it stands in the tree) and nothing (an empty
// slot, for parts shown only sometimes).
//
// Keys: a child list whose items all carry keys (in the old and the new render) is matched by
// key, so items are moved rather than rebuilt; otherwise children are matched by position. An
// empty key means none. Keys should be unique within a list.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>
#include <velmora/ui/handler.hpp>

namespace velmora::ui {

// Identifies a node of the document across the wire; 0 is the mount point (see WIRE.md).
using NodeId = std::uint32_t;

// An element's event listener gets the event's payload: empty for a click, the control's value
// text for an input.
using Listener = std::function<void(std::string_view payload)>;

class Node;
class Scope;

namespace detail {
struct Instance;
struct InstanceDeleter {
  void operator()(Instance* instance) const;
};

struct PropsBase {
  PropsBase() = default;
  PropsBase(const PropsBase&) = delete;
  PropsBase& operator=(const PropsBase&) = delete;
  virtual ~PropsBase() = default;
  [[nodiscard]] virtual bool equals(const PropsBase& other) const = 0;
};

struct ComponentType {
  Node (*render)(Scope& scope, const PropsBase& props);
};
}  // namespace detail

struct Attr {
  std::string name;
  std::string value;
  friend bool operator==(const Attr&, const Attr&) = default;
};

struct EventListener {
  std::string event;
  Listener fn;
};

struct ElementData {
  std::string tag;
  std::string key;
  std::vector<Attr> attrs;
  // A form control's `value`, set as the DOM property on every render.
  std::optional<std::string> value;
  std::vector<EventListener> listeners;
  std::vector<Node> children;
  NodeId id = 0;  // once mounted
};

struct TextData {
  std::string text;
  NodeId id = 0;
};

struct FragmentData {
  std::string key;
  std::vector<Node> children;
};

struct ComponentData {
  const detail::ComponentType* type = nullptr;
  std::string key;
  std::unique_ptr<detail::PropsBase> props;
  std::unique_ptr<detail::Instance, detail::InstanceDeleter> instance;  // once mounted
};

struct HeadLinkData {
  std::string rel;
  std::string href;
  NodeId id = 0;
};

class Element;

// A node of the tree. Move-only; nothing (an empty slot) when default-constructed.
class Node {
 public:
  using Variant = std::variant<std::monostate, ElementData, TextData, FragmentData, ComponentData,
                               HeadLinkData>;

  Node() = default;
  Node(Element&& element);  // NOLINT(google-explicit-constructor): builders convert freely
  Node(std::string text) : v_(TextData{std::move(text), 0}) {}  // NOLINT
  Node(std::string_view text) : Node(std::string(text)) {}      // NOLINT
  Node(const char* text) : Node(std::string(text)) {}           // NOLINT
  Node(std::vector<Node> children)                              // NOLINT
      : v_(FragmentData{{}, std::move(children)}) {}
  explicit Node(Variant v) : v_(std::move(v)) {}

  [[nodiscard]] Variant& data() { return v_; }
  [[nodiscard]] const Variant& data() const { return v_; }
  [[nodiscard]] bool empty() const { return std::holds_alternative<std::monostate>(v_); }
  // The key of an element, fragment or component; empty otherwise.
  [[nodiscard]] std::string_view key() const;
  // Sets the key of an element, fragment or component.
  Node&& with_key(std::string key) &&;

 private:
  Variant v_;
};

// The builder of one element.
class Element {
 public:
  explicit Element(std::string tag) { data_.tag = std::move(tag); }

  // Appends an attribute (attributes keep the order they were given in).
  Element& attr(std::string name, std::string value) &;
  Element&& attr(std::string name, std::string value) && {
    return std::move(attr(std::move(name), std::move(value)));
  }
  // The `class` attribute.
  Element& cls(std::string value) & { return attr("class", std::move(value)); }
  Element&& cls(std::string value) && { return std::move(cls(std::move(value))); }
  // A boolean attribute such as `disabled`: present (with an empty value) when on, absent when off.
  Element& flag(std::string name, bool on) &;
  Element&& flag(std::string name, bool on) && { return std::move(flag(std::move(name), on)); }
  // The form control's `value` property, applied on every render so the control follows it. An
  // element that gains or loses it between renders is replaced, as a DOM property cannot be unset.
  Element& value(std::string v) &;
  Element&& value(std::string v) && { return std::move(value(std::move(v))); }
  Element& key(std::string k) &;
  Element&& key(std::string k) && { return std::move(key(std::move(k))); }
  // Listens for event; the listener receives the payload (see Listener).
  Element& on(std::string event, Listener fn) &;
  Element&& on(std::string event, Listener fn) && {
    return std::move(on(std::move(event), std::move(fn)));
  }
  Element& on_click(Handler<> h) &;
  Element&& on_click(Handler<> h) && { return std::move(on_click(std::move(h))); }
  Element& on_click(std::function<void()> fn) &;
  Element&& on_click(std::function<void()> fn) && { return std::move(on_click(std::move(fn))); }
  // Input events carry the control's current value text.
  Element& on_input(Listener fn) & { return on("input", std::move(fn)); }
  Element&& on_input(Listener fn) && { return std::move(on_input(std::move(fn))); }

  // Appends children: nodes, builders, texts, vectors of nodes (as one fragment).
  template <class... Children>
  Element& operator()(Children&&... children) & {
    data_.children.reserve(data_.children.size() + sizeof...(Children));
    (data_.children.emplace_back(std::forward<Children>(children)), ...);
    return *this;
  }
  template <class... Children>
  Element&& operator()(Children&&... children) && {
    return std::move((*this)(std::forward<Children>(children)...));
  }
  Element& children(std::vector<Node> nodes) &;
  Element&& children(std::vector<Node> nodes) && { return std::move(children(std::move(nodes))); }

  [[nodiscard]] ElementData release() && { return std::move(data_); }

 private:
  ElementData data_;
};

inline Node::Node(Element&& element) : v_(std::move(element).release()) {}

[[nodiscard]] inline Element el(std::string tag) {
  return Element(std::move(tag));
}
[[nodiscard]] inline Node text(std::string t) {
  return Node(std::move(t));
}
[[nodiscard]] inline Node nothing() {
  return Node();
}
[[nodiscard]] Node fragment(std::vector<Node> children);
template <class... Children>
[[nodiscard]] Node fragment(Children&&... children) {
  std::vector<Node> list;
  list.reserve(sizeof...(Children));
  (list.emplace_back(std::forward<Children>(children)), ...);
  return fragment(std::move(list));
}
// What make() builds when cond holds, else nothing. make runs only when cond holds, so it may
// use what cond guards: when(error.has_value(), [&] { return p()(*error); }).
template <class F>
requires std::is_invocable_v<F>
[[nodiscard]] Node when(bool cond, F&& make) {
  return cond ? Node(std::forward<F>(make)()) : Node();
}
[[nodiscard]] inline Node keyed(std::string key, Node node) {
  return std::move(node).with_key(std::move(key));
}
// A `link` element with rel and href in the document head.
[[nodiscard]] Node head_link(std::string rel, std::string href);

// The tags the views use, so trees read like markup.
inline Element a() {
  return el("a");
}
inline Element button() {
  return el("button");
}
inline Element div() {
  return el("div");
}
inline Element footer() {
  return el("footer");
}
inline Element h1() {
  return el("h1");
}
inline Element h2() {
  return el("h2");
}
inline Element header() {
  return el("header");
}
inline Element img() {
  return el("img");
}
inline Element input() {
  return el("input");
}
inline Element label() {
  return el("label");
}
inline Element li() {
  return el("li");
}
inline Element main_() {
  return el("main");
}
inline Element p() {
  return el("p");
}
inline Element section() {
  return el("section");
}
inline Element span() {
  return el("span");
}
inline Element strong() {
  return el("strong");
}
inline Element ul() {
  return el("ul");
}

}  // namespace velmora::ui
