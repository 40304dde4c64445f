#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <velmora/shell/page.hpp>

namespace velmora::shell {

extern const std::span<const std::uint8_t> BRIDGE_JS;

std::string_view bridge_script() {
  return {reinterpret_cast<const char*>(BRIDGE_JS.data()), BRIDGE_JS.size()};
}

std::string default_page(Transport transport) {
  const std::string_view name = transport == Transport::webkit ? "webkit" : "http";
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Velmora</title>\n</head>\n<body>\n<div id=\"{}\"></div>\n"
      "<script>window.velmoraTransport = \"{}\";\n{}</script>\n</body>\n</html>\n",
      ROOT_ELEMENT_ID, name, bridge_script());
}

}  // namespace velmora::shell
