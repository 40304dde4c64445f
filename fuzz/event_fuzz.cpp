// Feeds arbitrary bytes to the reader of the page's event messages. Beyond not crashing and not
// allocating without bound, an event it accepts must come from a message no longer than the limit,
// and must read back unchanged from a message written anew.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <velmora/ui/renderer.hpp>

namespace {

namespace ui = velmora::ui;

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

std::string quoted(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += HEX[u >> 4U];
      out += HEX[u & 0xFU];
    } else {
      out += c;
    }
  }
  return out + '"';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto event = ui::parse_event(input);
  if (!event) {
    require(!event.error().empty());
    return 0;
  }
  require(size <= ui::MAX_EVENT_BYTES);
  const std::string again = "[" + std::to_string(event->node) + "," + quoted(event->name) + "," +
                            quoted(event->payload) + "]";
  const auto reread = ui::parse_event(again);
  require(reread.has_value() || again.size() > ui::MAX_EVENT_BYTES);
  if (reread) {
    require(reread->node == event->node);
    require(reread->name == event->name);
    require(reread->payload == event->payload);
  }
  return 0;
}
