#pragma once
// ASCII case folding for the protocol words that ignore case (header names, percent-encoded dots,
// the catalog's category): only A to Z fold, every other byte stays as it is. Unicode case folding
// is another matter (display_text in the application uses ICU).

#include <algorithm>
#include <string_view>

namespace velmora::text {

[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Same length, and the same bytes once A to Z are folded on both sides.
[[nodiscard]] constexpr bool equals_ignoring_ascii_case(std::string_view a,
                                                        std::string_view b) noexcept {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace velmora::text
