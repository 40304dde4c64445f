#include <gtest/gtest.h>

#include <string_view>
#include <velmora/text/ascii.hpp>

namespace velmora::text {
namespace {

struct Comparison {
  std::string_view a;
  std::string_view b;
  bool equal;
};

TEST(AsciiCase, FoldsOnlyTheAsciiLettersOnBothSides) {
  constexpr Comparison CASES[] = {
      {"Content-Length", "content-length", true},
      {"LOCATION", "location", true},
      {"location", "LoCaTiOn", true},
      {"%2E%2e", "%2e%2E", true},
      {"", "", true},
      {"lofi", "lofi ", false},         // no trimming
      {"lo-fi", "lofi", false},         // lengths differ
      {"@[`{", "`{@[", false},          // the bytes either side of A-Z and a-z do not fold
      {"\xC3\x89", "\xC3\xA9", false},  // nor do bytes of other scripts (É, é in UTF-8)
  };
  for (const auto& [a, b, equal] : CASES) {
    EXPECT_EQ(equals_ignoring_ascii_case(a, b), equal) << a << " / " << b;
  }
  static_assert(equals_ignoring_ascii_case("LOFI", "lofi"));
}

}  // namespace
}  // namespace velmora::text
