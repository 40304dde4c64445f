#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace velmora::shell
