/*
 * Copies text byte by byte between double quotes, escaping what would end the literal, its line or
 * an enclosing script element. Other bytes, UTF-8 sequences included, pass through unchanged and
 * unchecked.
 */
#include "js_string.hpp"

#include <fmt/format.h>

namespace velmora::shell {

std::string js_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, or UTF-8 bytes from 0x80 up could be negative and pass for control characters
    // below.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '<':  // keeps "</script>" from ending an enclosing script element
        out += "\\u003c";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else if (c == 0xe2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8) {
          // U+2028 and U+2029 end a line in older JavaScript parsers.
          out += fmt::format("\\u{:04x}", 0x2028 + (static_cast<unsigned char>(text[i + 2]) & 1));
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace velmora::shell
