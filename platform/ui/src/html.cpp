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

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`; otherwise, as a negative
// number, how many bytes make up its longest start of one (at least one), which a decoder replaces
// by one U+FFFD.
int utf8_sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned lead = byte(0);
  int length = 0;
  unsigned low = 0x80;  // the range of the second byte, narrowed for some leads
  unsigned high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (at >= s.size() || byte(at) < (i == 1 ? low : 0x80) || byte(at) > (i == 1 ? high : 0xBF)) {
      return -i;
    }
  }
  return length;
}

}  // namespace

// The page drops a script that is not valid UTF-8, and with it the whole batch: every malformed
// sequence becomes U+FFFD, as a browser decoding the text would show it.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const int length = utf8_sequence(s.substr(i));
      if (length > 0) {
        out.append(s.substr(i, static_cast<std::size_t>(length)));
      } else {
        out += "\xEF\xBF\xBD";
      }
      i += static_cast<std::size_t>(length > 0 ? length : -length) - 1;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          out += "\\u00";
          out += HEX[u >> 4];
          out += HEX[u & 0xf];
      }
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace detail

namespace detail {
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
          if (d.instance) {
            write_markup(d.instance->output, out, head_links);
          }
        } else if constexpr (std::is_same_v<T, HeadLinkData>) {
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
