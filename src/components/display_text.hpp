#pragma once
// Texts the deck and the cards print: channel numbers, frequencies, clocks and case mappings.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// n in decimal, zero-padded to at least two digits: 0 gives "00", 123 stays "123".
[[nodiscard]] std::string two_digits(std::uint64_t n);

// The frequency with no decimals, a value exactly halfway going to the even neighbour, then " Hz":
// 10.0 gives "10 Hz", 2.5 gives "2 Hz".
[[nodiscard]] std::string frequency_text(float hz);

// "MM:SS" of a number of seconds; minutes are not capped (5400 gives "90:00", 6000 "100:00").
[[nodiscard]] std::string clock_text(std::uint64_t seconds);

// Full Unicode case mappings of UTF-8 text, independent of any locale ("LOFİ" lower-cases to
// "lofi" followed by a combining dot above).
[[nodiscard]] std::string lower_case(std::string_view text);
[[nodiscard]] std::string upper_case(std::string_view text);

// Catalog text made safe for an accessible name or description: the accessibility layers pass
// names on as C strings, so a NUL cuts them short there, and other control characters read as
// nothing. Tab, line feed, vertical tab, form feed and carriage return become a space (an
// accessible name folds white space anyway); every other C0 control and DEL becomes its symbol
// from the Control Pictures block ("\u2400" for NUL), and a C1 control U+FFFD. All else, markup
// and bidirectional controls included, stays as it is. The visible text is never passed through
// this: it shows the catalog's text literally.
[[nodiscard]] std::string accessible_text(std::string_view text);

// A boolean as ARIA states spell it.
[[nodiscard]] constexpr const char* aria_bool(bool on) noexcept {
  return on ? "true" : "false";
}

}  // namespace velmora
