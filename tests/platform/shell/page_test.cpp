#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <velmora/shell/page.hpp>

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

TEST(DefaultPage, InitialBatchesAreAppliedInOrderAndCannotEndTheScript) {
  const std::vector<std::string> batches{R"([[2,1,"</script><b>x</b>"]])", R"([[6,0,1,0]])"};
  const std::string page = default_page(Transport::webkit, batches);
  const auto first =
      page.find(R"(window.velmoraBridge.apply([[2,1,"\u003c/script>\u003cb>x\u003c/b>"]]);)");
  const auto second = page.find("window.velmoraBridge.apply([[6,0,1,0]]);");
  ASSERT_NE(first, std::string::npos) << page;
  ASSERT_NE(second, std::string::npos) << page;
  EXPECT_LT(page.find(bridge_script()), first);  // the bridge exists before it is used
  EXPECT_LT(first, second);
  // The one "</script" is the element's own end.
  const auto end = page.find("</script");
  EXPECT_GT(end, second);
  EXPECT_EQ(page.find("</script", end + 1), std::string::npos);
}

}  // namespace
}  // namespace velmora::shell
