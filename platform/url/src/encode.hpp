#pragma once

// Percent-encode sets and the small character classes the parser and host parser share.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <velmora/text/ascii.hpp>

namespace velmora::url::detail {

// Each set is a table over bytes; every byte of a non-ASCII code point's UTF-8 form is in every
// set, so encoding byte by byte equals encoding code point by code point.
struct EncodeSet {
  std::array<bool, 256> member{};
  constexpr bool contains(unsigned char c) const { return member[c]; }
};

constexpr EncodeSet with(EncodeSet set, std::string_view extra) {
  for (char c : extra) {
    set.member[static_cast<unsigned char>(c)] = true;
  }
  return set;
}

constexpr EncodeSet make_c0_control_set() {
  EncodeSet set;
  for (int c = 0; c < 256; ++c) {
    set.member[static_cast<std::size_t>(c)] = c < 0x20 || c > 0x7E;
  }
  return set;
}

inline constexpr EncodeSet C0_CONTROL_SET = make_c0_control_set();
inline constexpr EncodeSet FRAGMENT_SET = with(C0_CONTROL_SET, " \"<>`");
inline constexpr EncodeSet QUERY_SET = with(C0_CONTROL_SET, " \"#<>");
inline constexpr EncodeSet SPECIAL_QUERY_SET = with(QUERY_SET, "'");
inline constexpr EncodeSet PATH_SET = with(QUERY_SET, "?^`{}");
inline constexpr EncodeSet USERINFO_SET = with(PATH_SET, "/:;=@[\\]|");

inline void percent_encode_byte(unsigned char c, std::string& out) {
  constexpr std::string_view HEX = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(HEX[c >> 4]);
  out.push_back(HEX[c & 0xF]);
}

inline void append_encoded(char c, const EncodeSet& set, std::string& out) {
  const auto byte = static_cast<unsigned char>(c);
  if (set.contains(byte)) {
    percent_encode_byte(byte, out);
  } else {
    out.push_back(c);
  }
}

inline void append_encoded(std::string_view text, const EncodeSet& set, std::string& out) {
  for (char c : text) {
    append_encoded(c, set, out);
  }
}

constexpr bool is_ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_ascii_hex_digit(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
using text::ascii_lower;
constexpr int hex_value(int c) {
  if (is_ascii_digit(c)) {
    return c - '0';
  }
  return (c | 0x20) - 'a' + 10;
}

}  // namespace velmora::url::detail
