#include <gtest/gtest.h>

#include <string>
#include <velmora/shell/page.hpp>

#include "js_string.hpp"

namespace velmora::shell {
namespace {

TEST(DefaultPage, HasOneRootElementAndNoLinksOfItsOwn) {
  for (Transport transport : {Transport::webkit, Transport::http}) {
    const std::string page = default_page(transport);
    const std::string root = "id=\"" + std::string{ROOT_ELEMENT_ID} + "\"";
    const auto first = page.find(root);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(page.find(root, first + 1), std::string::npos);
    // The program's head links are the only ones: the page brings none.
    EXPECT_EQ(page.find("<link"), std::string::npos);
    EXPECT_NE(page.find(bridge_script()), std::string::npos);
  }
  EXPECT_NE(default_page(Transport::webkit).find("velmoraTransport = \"webkit\""),
            std::string::npos);
  EXPECT_NE(default_page(Transport::http).find("velmoraTransport = \"http\""), std::string::npos);
}

TEST(JsString, QuotesWhatWouldBreakAScriptOrItsElement) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  for (const Case& c : {
           Case{"", R"("")"},
           Case{"plain", R"("plain")"},
           Case{R"(say "hi")", R"("say \"hi\"")"},
           Case{R"(back\slash)", R"("back\\slash")"},
           Case{"two\nlines\r", R"("two\nlines\r")"},
           Case{"</script>", R"("\u003c/script>")"},
           Case{std::string_view{"nul\0tab\t", 8}, R"("nul\u0000tab\u0009")"},
           Case{"line\u2028para\u2029", R"("line\u2028para\u2029")"},
           Case{"dot · dash — ellipsis …", R"("dot · dash — ellipsis …")"},
       }) {
    EXPECT_EQ(js_string(c.text), c.quoted) << c.text;
  }
}

}  // namespace
}  // namespace velmora::shell
