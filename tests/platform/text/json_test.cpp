#include <gtest/gtest.h>

#include <string>
#include <velmora/text/json.hpp>

namespace velmora::text {
namespace {

// Both writers of JSON (the page's batches and the local catalog's listing) read what this makes:
// every literal must parse, and parse back to the text, or to U+FFFD where the text is not UTF-8.
TEST(JsonString, EscapesWhatJsonForbidsAndReplacesWhatIsNotUtf8) {
  const std::string R = "\xef\xbf\xbd";
  struct Case {
    const char* what;
    std::string text;
    std::string literal;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain text stays", "Night Bus", R"("Night Bus")"},
      {"quote and backslash", R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"the short escapes", "a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"other control characters", std::string("\x01\x1f\x00z", 4), R"("\u0001\u001f\u0000z")"},
      {"DEL and the slash need none", "\x7f/", "\"\x7f/\""},
      {"valid UTF-8 stays", "\xc2\xb7 \xe2\x80\xa6 \xf0\x9f\x98\x80",
       "\"\xc2\xb7 \xe2\x80\xa6 \xf0\x9f\x98\x80\""},
      {"a stray byte", "a\xff b", "\"a" + R + " b\""},
      {"a sequence cut short at the end", "ok \xe2\x80", "\"ok " + R + "\""},
      {"an overlong slash", "\xc0\xaf", "\"" + R + R + "\""},
      {"a surrogate", "\xed\xa0\x80", "\"" + R + R + R + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json_string(c.text), c.literal);
    std::string out = "[";
    append_json_string(out, c.text);
    EXPECT_EQ(out, "[" + c.literal);
  }
}

}  // namespace
}  // namespace velmora::text
