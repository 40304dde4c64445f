#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <velmora/shell/page.hpp>

namespace velmora::shell {
namespace {

// Every "<script" start tag of the page, up to its '>'.
std::vector<std::string> script_tags(const std::string& page) {
  std::vector<std::string> tags;
  for (auto at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) {
    tags.push_back(page.substr(at, page.find('>', at) + 1 - at));
  }
  return tags;
}

TEST(DefaultPage, OneRootElementNoLinksAndNoInlineScript) {
  for (const auto& [transport, name] :
       {std::pair{Transport::webkit, "webkit"}, std::pair{Transport::http, "http"}}) {
    SCOPED_TRACE(name);
    const std::string page = default_page(transport, {{R"([[1,1,"p"]])"}});
    const std::string root = "id=\"" + std::string{ROOT_ELEMENT_ID} + "\"";
    const auto first = page.find(root);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(page.find(root, first + 1), std::string::npos);
    // The program's head links are the only ones: the page brings none.
    EXPECT_EQ(page.find("<link"), std::string::npos);
    // The policy comes before anything else in the head, so it covers all that follows.
    const std::string policy = "<head>\n<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                               std::string{CONTENT_SECURITY_POLICY} + "\">";
    EXPECT_NE(page.find(policy), std::string::npos) << page;
    // Two script elements: a data block, which is never run, and the bridge from its own file.
    EXPECT_EQ(script_tags(page),
              (std::vector<std::string>{R"(<script type="application/json" id="velmora-initial">)",
                                        "<script src=\"" + std::string{BRIDGE_PATH} +
                                            "\" data-transport=\"" + name + "\">"}));
    EXPECT_EQ(page.find(bridge_script()), std::string::npos);
    EXPECT_LT(page.find("velmora-initial"), page.find(BRIDGE_PATH));  // read when the bridge runs
  }
}

TEST(DefaultPage, InitialBatchesKeepTheirOrderAndCannotEndTheDataBlock) {
  const auto data_block = [](const std::string& page) {
    const std::string open = R"(<script type="application/json" id="velmora-initial">)";
    const auto start = page.find(open) + open.size();
    return page.substr(start, page.find("</script", start) - start);
  };
  EXPECT_EQ(data_block(default_page(Transport::webkit)), "[]");
  const std::vector<std::string> batches{R"([[2,1,"</script><b>x</b>"]])", R"([[2,2,"<!--"]])",
                                         R"([[6,0,1,0]])"};
  const std::string page = default_page(Transport::webkit, batches);
  EXPECT_EQ(data_block(page),
            R"([[[2,1,"\u003c/script>\u003cb>x\u003c/b>"]],[[2,2,"\u003c!--"]],[[6,0,1,0]]])");
  // The only "</script" are the ends of the two script elements.
  const auto first = page.find("</script");
  const auto second = page.find("</script", first + 1);
  EXPECT_NE(second, std::string::npos);
  EXPECT_EQ(page.find("</script", second + 1), std::string::npos);
}

}  // namespace
}  // namespace velmora::shell
