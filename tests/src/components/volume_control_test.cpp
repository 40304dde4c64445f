// The level control: the slider's value text read as a level, what it reports, and how it follows
// the cell its parent writes.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include <velmora/ui/testing/test_dom.hpp>

#include "components/player.hpp"

namespace velmora {
namespace {

using namespace ui;

// The upper bound is what a Level takes here, 255, and not the slider's maximum of 100. Leading
// zeros are harmless ("007" is 7), but a minus is refused even before zero, as are spaces,
// exponents and digits outside ASCII such as U+0665.
TEST(ParseLevel, AcceptsDigitsAfterAtMostOnePlus) {
  const struct {
    const char* text;
    std::optional<Level> level;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"100", 100},
      {"255", 255},
      {"007", 7},
      {"+5", 5},
      {"+0", 0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-3", std::nullopt},
      {"-0", std::nullopt},
      {"256", std::nullopt},
      {"1000", std::nullopt},
      {"1e2", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"++5", std::nullopt},
      {"4.5", std::nullopt},
      {"0x10", std::nullopt},
      {"\u0665", std::nullopt},
  };
  for (const auto& c : cases) {
    // The quotes in the failure message make an empty text or a stray space visible.
    EXPECT_EQ(parse_level(c.text), c.level) << '"' << c.text << '"';
  }
}

// A parent that owns the level, records what the control reports and stores it, as the deck does.
struct LevelParent {
  std::vector<Level>* reported;
  Cell<Level>* level;
};

// Creates the cell, copies its handle out to the test through the context, and passes the same
// cell to the control. An accepted input therefore goes from the slider to on_change, into the
// cell and back to the slider and the text.
Node LevelHarness(Scope& scope) {
  const LevelParent& parent = *scope.context<LevelParent>();
  const Cell<Level> level = scope.cell<Level>(Level{42});
  *parent.level = level;
  Handler<Level> on_change = scope.handler<Level>([&parent, level](Level value) {
    parent.reported->push_back(value);
    level.set(value);
  });
  return component<VolumeControl>({"Music", level, on_change});
}

class VolumeControlTest : public ::testing::Test {
 protected:
  // The context has to be filled before the mount, because the harness dereferences the
  // LevelParent pointer without a check while it renders.
  void SetUp() override {
    Context context;
    context.provide(std::make_shared<LevelParent>(LevelParent{&reported, &level}));
    session.mount(component<LevelHarness>(), std::move(context));
  }
  TestDom& dom() { return session.dom(); }
  NodeId slider() { return dom().by_tag("input").at(0); }
  std::string value_text() { return dom().text(*dom().one_by_class("deck-volume__value")); }

  TestSession session;
  std::vector<Level> reported;
  // Gets its usable value when the harness first runs inside SetUp. From then on it is a second
  // handle to the control's own cell, so a test can read or write the level from outside.
  Cell<Level> level;
};

TEST_F(VolumeControlTest, Markup) {
  EXPECT_EQ(dom().html(),
            "<label class=\"deck-volume\"><span class=\"deck-volume__label\">Music</span>"
            "<input type=\"range\" min=\"0\" max=\"100\" aria-label=\"Music\">"
            "<span class=\"deck-volume__value\">42</span></label>");
  // The current value is a property of the input and not an attribute, so the markup above does
  // not contain it.
  EXPECT_EQ(dom().property(slider(), "value"), "42");
  EXPECT_TRUE(dom().listens(slider(), "input"));
  EXPECT_EQ(dom().one_by_aria_label("Music"), slider());
}

TEST_F(VolumeControlTest, EveryAcceptedInputIsReportedAndTheControlFollowsTheStoredLevel) {
  for (const char* text : {"43", "44", "45", "50"}) {
    session.input(slider(), text);
  }
  EXPECT_EQ(reported, (std::vector<Level>{43, 44, 45, 50}));
  EXPECT_EQ(value_text(), "50");
  EXPECT_EQ(dom().property(slider(), "value"), "50");

  // What is reported is the parsed number: "007" arrives as 7 and "+5" as 5, and the text shows
  // "5" without the sign.
  session.input(slider(), "007");
  session.input(slider(), "+5");
  EXPECT_EQ(reported, (std::vector<Level>{43, 44, 45, 50, 7, 5}));
  EXPECT_EQ(value_text(), "5");
}

TEST_F(VolumeControlTest, RejectedTextsReportNothingAndLeaveTheLevel) {
  for (const char* text : {"", "+", "-3", "256", "1e2", " 5"}) {
    session.input(slider(), text);
  }
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(level.get(), 42);
  EXPECT_EQ(value_text(), "42");
}

// Guards against a zero being taken for a missing level and dropped.
TEST_F(VolumeControlTest, ZeroIsALevelLikeAnyOther) {
  session.input(slider(), "0");
  EXPECT_EQ(reported, (std::vector<Level>{0}));
  EXPECT_EQ(value_text(), "0");
  EXPECT_EQ(dom().property(slider(), "value"), "0");
}

TEST_F(VolumeControlTest, AWriteByTheParentMovesTheSliderAndTheText) {
  level.set(Level{90});
  // The write happens outside an input event, so the session has to settle before the DOM is read.
  session.settle();
  EXPECT_EQ(value_text(), "90");
  EXPECT_EQ(dom().property(slider(), "value"), "90");
  // The control must not echo a parent's write through on_change, or the parent would be told of
  // its own change.
  EXPECT_TRUE(reported.empty());
}

}  // namespace
}  // namespace velmora
