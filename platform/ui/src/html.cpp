/*
 * Turns node trees into HTML text. write_markup reads a tree whose components already have
 * instances and follows their stored output, while write_static takes an unrendered tree and
 * creates, renders and writes each component on the way down. Both share the tag and escaping
 * helpers and append to one string. render_to_html runs write_static on a throwaway core whose
 * loop and host do nothing.
 */
#include <algorithm>
#include <array>
#include <velmora/ui/event_loop.hpp>
#include <velmora/ui/html.hpp>
#include <velmora/ui/renderer.hpp>

#include "core.hpp"
#include "html_writer.hpp"

namespace velmora::ui {

namespace detail {

bool is_void_element(std::string_view tag) {
  static constexpr std::array<std::string_view, 8> VOID = {"area",  "br",   "hr",   "img",
                                                           "input", "link", "meta", "source"};
  return std::find(VOID.begin(), VOID.end(), tag) != VOID.end();
}

// One pass over the input, so the ampersand of an entity just written is not escaped again. Text
// that was escaped beforehand would be escaped twice.
void append_escaped(std::string& out, std::string_view s, bool in_attribute) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        // Only write_open_tag's double-quoted values can be ended by a quote; in text it stays as
        // it is.
        if (in_attribute) {
          out += "&quot;";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

void write_open_tag(const ElementData& e, std::string& out) {
  out += '<';
  out += e.tag;
  for (const Attr& a : e.attrs) {
    out += ' ';
    out += a.name;
    out += "=\"";
    append_escaped(out, a.value, true);
    out += '"';
  }
  // Mounting sends value as a property, but markup has only attributes. A value that is present
  // but empty is still written.
  if (e.value) {
    out += " value=\"";
    append_escaped(out, *e.value, true);
    out += '"';
  }
  out += '>';
}

void write_close_tag(const ElementData& e, std::string& out) {
  if (!is_void_element(e.tag)) {
    out += "</";
    out += e.tag;
    out += '>';
  }
}

void write_markup(const Node& node, std::string& out, bool head_links) {
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, ElementData>) {
          detail::write_open_tag(d, out);
          for (const Node& child : d.children) {
            write_markup(child, out, head_links);
          }
          detail::write_close_tag(d, out);
        } else if constexpr (std::is_same_v<T, TextData>) {
          detail::append_escaped(out, d.text, false);
        } else if constexpr (std::is_same_v<T, FragmentData>) {
          for (const Node& child : d.children) {
            write_markup(child, out, head_links);
          }
        } else if constexpr (std::is_same_v<T, ComponentData>) {
          // A component that was never mounted has no output to follow and writes nothing.
          if (d.instance) {
            write_markup(d.instance->output, out, head_links);
          }
        } else if constexpr (std::is_same_v<T, HeadLinkData>) {
          // Leaves only the visitor for this node; its siblings are still written.
          if (!head_links) {
            return;
          }
          out += "<link rel=\"";
          detail::append_escaped(out, d.rel, true);
          out += "\" href=\"";
          detail::append_escaped(out, d.href, true);
          out += "\">";
        }
      },
      node.data());
}
}  // namespace detail

void write_html(const Node& node, std::string& out) {
  detail::write_markup(node, out, true);
}

namespace detail {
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
    // The props are moved out of the node, so a tree can be written this way only once. DOM parent
    // 0 is a filler, since no DOM nodes are made.
    auto instance = make_instance(c->type, std::move(c->props), 0);
    Node rendered = render(*instance);
    Instance* outer = owner_;
    // Components nested in the rendered tree take their parent and depth from owner_. The instance
    // lives until the end of this block, so their parent pointer holds while they are written.
    owner_ = instance.get();
    write_static(rendered, out);
    owner_ = outer;
  } else {
    write_html(node, out);
  }
}
}  // namespace detail

namespace {
class NullLoop final : public EventLoop {
 public:
  // Drops the callback: a flush posted by mark_dirty during a render does not run, and the markup
  // shows the first render.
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
  // Shared by all calls, which is harmless as neither object has state; the core is new for each
  // call.
  static NullLoop loop;
  static NullHost host;
  auto core = std::make_shared<detail::Core>(loop, host);
  std::string out;
  core->write_static(root, out);
  return out;
}

}  // namespace velmora::ui
