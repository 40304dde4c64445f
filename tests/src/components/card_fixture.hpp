#pragma once
// What the card tests share: one card mounted alone on the test DOM, its texts, and a count of its
// clicks.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <velmora/ui/component.hpp>
#include <velmora/ui/testing/test_dom.hpp>

namespace velmora::testing {

template <auto Card, class Props>
class CardTest : public ::testing::Test {
 protected:
  // Mounts the card in place of the last one; its click handler counts into `clicks`.
  void mount_card(Props props) {
    props.onclick = ui::Handler<>([this] { ++clicks; });
    session.mount(ui::component<Card>(std::move(props)));
    ASSERT_TRUE(dom().errors().empty());
  }
  ui::TestDom& dom() { return session.dom(); }
  std::string text_of(std::string_view cls) {
    const auto id = dom().one_by_class(cls);
    return id ? dom().text(*id) : "<no single ." + std::string(cls) + ">";
  }
  ui::NodeId card() { return dom().by_tag("button").at(0); }

  ui::TestSession session;
  int clicks = 0;
};

}  // namespace velmora::testing
