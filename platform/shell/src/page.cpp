#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <velmora/shell/page.hpp>

namespace velmora::shell {

extern const std::span<const std::uint8_t> BRIDGE_JS;

std::string_view bridge_script() {
  return {reinterpret_cast<const char*>(BRIDGE_JS.data()), BRIDGE_JS.size()};
}

std::string default_page(Transport transport, std::span<const std::string> initial) {
  const std::string_view name = transport == Transport::webkit ? "webkit" : "http";
  // One JSON array of batches. A batch is JSON, where '<' can only stand inside a string:
  // escaping it there keeps a text such as "</script>" or "<!--" from ending the data block.
  std::string batches = "[";
  for (const std::string& batch : initial) {
    batches += batches.size() > 1 ? "," : "";
    for (const char c : batch) {
      if (c == '<') {
        batches += "\\u003c";
      } else {
        batches += c;
      }
    }
  }
  batches += "]";
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Velmora</title>\n</head>\n<body>\n<div id=\"{}\"></div>\n"
      "<script type=\"application/json\" id=\"velmora-initial\">{}</script>\n"
      "<script src=\"{}\" data-transport=\"{}\"></script>\n</body>\n</html>\n",
      CONTENT_SECURITY_POLICY, ROOT_ELEMENT_ID, batches, BRIDGE_PATH, name);
}

}  // namespace velmora::shell
