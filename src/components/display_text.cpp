/*
 * Formats numbers with fmt, maps letter case through ICU and replaces control characters byte by
 * byte. Both case functions share one helper that goes from UTF-8 to UTF-16 and back. Nothing here
 * keeps state, so calls can come in any order.
 */
#include "components/display_text.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace velmora {

std::string two_digits(std::uint64_t n) {
  return fmt::format("{:02}", n);
}

std::string frequency_text(float hz) {
  // fmt rounds a tie of the exact binary value to the even neighbour.
  return fmt::format("{:.0f} Hz", static_cast<double>(hz));
}

std::string clock_text(std::uint64_t seconds) {
  return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60);
}

namespace {

template <class Map>
std::string mapped(std::string_view text, Map map) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string out;
  // The map edits the string in place and returns it; toUTF8String appends, so out starts empty.
  map(unicode).toUTF8String(out);
  return out;
}

}  // namespace

std::string lower_case(std::string_view text) {
  return mapped(
      text, [](icu::UnicodeString & s) -> auto& { return s.toLower(icu::Locale::getRoot()); });
}

std::string upper_case(std::string_view text) {
  return mapped(
      text, [](icu::UnicodeString & s) -> auto& { return s.toUpper(icu::Locale::getRoot()); });
}

}  // namespace velmora

namespace velmora {

std::string accessible_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for below 0x20.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x09 && byte <= 0x0d) {
      out += ' ';
    } else if (byte < 0x20) {
      // U+2400 + byte, in UTF-8: E2 90 80+byte.
      out += "\xe2\x90";
      // Escape, 0x1b, ends in 0x9b, giving U+241B.
      out += static_cast<char>(0x80 + byte);
    } else if (byte == 0x7f) {
      out += "\u2421";
    } else if (byte == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += "\ufffd";
      // Skips the pair's second byte, which copied alone would be invalid UTF-8.
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace velmora
