// The wire format's edges: event messages, string escaping, malformed batches, the loop.

#include <gtest/gtest.h>

#include <velmora/ui/component.hpp>
#include <velmora/ui/html.hpp>
#include <velmora/ui/renderer.hpp>
#include <velmora/ui/testing/test_dom.hpp>

namespace velmora::ui {
namespace {

// Only the rows with ok set have their node, name and payload compared. The other rows fill those
// columns with placeholders and need just a non-empty error.
TEST(ParseEvent, ReadsThePagesMessages) {
  struct Case {
    const char* json;
    bool ok;
    NodeId node;
    const char* name;
    const char* payload;
  };
  const Case cases[] = {
      {R"([12,"click",""])", true, 12, "click", ""},
      {R"( [ 7 , "input" , "50" ] )", true, 7, "input", "50"},
      {R"([3,"input","a\"b\\c\u00e9\ud83d\ude00"])", true, 3, "input",
       "a\"b\\c\xc3\xa9\xf0\x9f\x98\x80"},
      {R"([4294967295,"click",""])", true, 4294967295u, "click", ""},
      {R"([4294967296,"click",""])", false, 0, "", ""},
      {R"([-1,"click",""])", false, 0, "", ""},
      {R"([1,"click"])", false, 0, "", ""},
      {R"([1,"click",5])", false, 0, "", ""},
      {R"([1.5,"click",""])", false, 0, "", ""},
      {R"([1,"click",""] x)", false, 0, "", ""},
      {R"([1,"click","\ud800"])", false, 0, "", ""},
      {"[1,\"click\",\"a\nb\"]", false, 0, "", ""},
      {"", false, 0, "", ""},
  };
  for (const Case& c : cases) {
    auto e = parse_event(c.json);
    // Stops the test on a mismatch, because the lines below dereference the result or read its
    // error.
    ASSERT_EQ(e.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(e->node, c.node);
      EXPECT_EQ(e->name, c.name);
      EXPECT_EQ(e->payload, c.payload);
    } else {
      EXPECT_FALSE(e.error().empty());
    }
  }
}

// A page that sends more than an event holds is refused from the message's size or its count of
// values, before the rest is read.
TEST(ParseEvent, RefusesMessagesLargerThanAnEvent) {
  // The text around the payload takes 14 bytes, 12 before it and 2 after, so this message is
  // exactly as long as the limit allows.
  const std::string longest = R"([1,"input",")" + std::string(MAX_EVENT_BYTES - 14, 'a') + R"("])";
  ASSERT_EQ(longest.size(), MAX_EVENT_BYTES);
  EXPECT_TRUE(parse_event(longest));
  const std::string over = R"([1,"input",")" + std::string(MAX_EVENT_BYTES - 13, 'a') + R"("])";
  ASSERT_FALSE(parse_event(over));
  EXPECT_EQ(parse_event(over).error(), "event is larger than 4096 bytes");

  std::string many = "[1";
  // Ends at 4089 bytes with the closing bracket, below the size limit, so that the count of values
  // is what refuses it. Offset 7 is the fourth number: in [1,1,1,1 the numbers sit at offsets 1,
  // 3, 5 and 7.
  while (many.size() < MAX_EVENT_BYTES - 8) {
    many += ",1";
  }
  many += "]";
  ASSERT_FALSE(parse_event(many));
  EXPECT_EQ(parse_event(many).error(), "event is not JSON: too many values at offset 7");
  // A fourth element is refused even when it is an empty array and the first three are a good
  // event.
  EXPECT_FALSE(parse_event(R"([1,"click","",[]])"));
  // 20 MiB of opening brackets: the size error shows that the length is judged before any nesting
  // is followed.
  const std::string huge(20 << 20, '[');
  EXPECT_EQ(parse_event(huge).error(), "event is larger than 4096 bytes");
}

// What Echo shows. Each test points it at its own string before rendering, and that string must
// outlive the rendering.
std::string* g_text = nullptr;
// Sends the same text as an attribute and as a text child, so one mount covers both ways through
// the wire.
Node Echo(Scope&) {
  return div().attr("title", *g_text)(*g_text);
}

TEST(Wire, TextsSurviveTheRoundTrip) {
  std::string text =
      "quote \" backslash \\ newline \n tab \t bell \x07 <b>&amp; \xc2\xb7 \xe2\x80\xa6";
  g_text = &text;
  TestSession session;
  // Set before mounting, since the batch checked at the end is the first one, which the mount
  // itself produces.
  session.dom().keep_batches(true);
  session.mount(component<Echo>());
  TestDom& dom = session.dom();
  ASSERT_TRUE(dom.errors().empty()) << dom.errors().front();
  auto divs = dom.by_tag("div");
  ASSERT_EQ(divs.size(), 1u);
  EXPECT_EQ(dom.text(divs[0]), text);
  EXPECT_EQ(dom.attr(divs[0], "title"), text);
  // Control characters never appear raw in a batch.
  for (char c : dom.batches().front()) {
    // Without the cast, bytes above 0x7F would be negative where char is signed, and the valid
    // UTF-8 in the text would fail the comparison.
    EXPECT_GE(static_cast<unsigned char>(c), 0x20);
  }
}

// The page drops a batch that is not valid UTF-8, and every later batch goes astray: what is not
// UTF-8 arrives as U+FFFD, one for each piece a decoder would replace.
TEST(Wire, InvalidUtf8ArrivesAsReplacementCharacters) {
  const std::string R = "\xef\xbf\xbd";
  struct Case {
    const char* what;
    std::string sent;
    std::string shown;
  };
  // The number of replacements follows how far the bytes form a valid beginning. E2 80 could still
  // become a character, so together they give one. C0 can start nothing and ED cannot be followed
  // by A0, so there each byte gives its own.
  const Case cases[] = {
      {"a stray byte", "a\xff b", "a" + R + " b"},
      {"a lead byte at the end", "ok \xc3", "ok " + R},
      {"a sequence cut short", "\xe2\x80x", R + "x"},
      {"an overlong slash", "\xc0\xaf", R + R},
      {"a surrogate", "\xed\xa0\x80", R + R + R},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
      {"a lone continuation byte", "\x80", R},
      {"valid text stays", "\xc2\xb7 \xe2\x80\xa6 \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\xc2\xb7 \xe2\x80\xa6 \xf0\x9f\x98\x80 \xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.sent;
    g_text = &text;
    TestSession session;
    session.dom().keep_batches(true);
    session.mount(component<Echo>());
    TestDom& dom = session.dom();
    ASSERT_TRUE(dom.errors().empty()) << dom.errors().front();
    const auto divs = dom.by_tag("div");
    ASSERT_EQ(divs.size(), 1U);
    EXPECT_EQ(dom.text(divs[0]), c.shown);
    EXPECT_EQ(dom.attr(divs[0], "title"), c.shown);
  }
}

TEST(TestDomChecks, MalformedOrInconsistentBatchesAreReported) {
  // Each inner array is one operation, led by its code. For code 6 the numbers after it are the
  // parent, the node and the sibling to insert before, where parent 0 is the mount point and
  // sibling 0 means none.
  const char* bad[] = {
      "not json",
      "[[1,1]]",                              // create element without tag
      "[[6,0,5,0]]",                          // insert of an unknown node
      "[[1,1,\"p\"],[1,1,\"p\"]]",            // id made twice
      "[[1,1,\"p\"],[7,0,1,0]]",              // move of a node never placed
      "[[1,1,\"p\"],[6,0,1,0],[6,0,1,0]]",    // placed twice
      "[[1,1,\"p\"],[1,2,\"p\"],[6,0,1,9]]",  // before a node that is not a child
      "[[5,0,\"x\"]]",                        // set text on the mount point
      "[[99,1]]",                             // unknown code
  };
  for (const char* batch : bad) {
    // A new DOM for each batch, so neither ids nor errors carry over from the one before.
    TestDom dom;
    dom.apply(batch);
    EXPECT_FALSE(dom.errors().empty()) << batch;
  }
  TestDom dom;
  // The well-formed counterpart: text 2 goes into element 1 while that is still unplaced, then 1
  // goes under the mount point and is finally removed by code 8.
  dom.apply(R"([[1,1,"p"],[2,2,"hi"],[6,1,2,0],[6,0,1,0],[9,1,"click"],[8,1]])");
  EXPECT_TRUE(dom.errors().empty());
  EXPECT_FALSE(dom.exists(1));
  EXPECT_FALSE(dom.exists(2));  // forgotten with its parent
}

TEST(RenderToHtml, EscapesAndWritesVoidElements) {
  std::string text = "a<b & \"c\"";
  g_text = &text;
  // Quotes are escaped inside the attribute but stay as they are in the text, and input gets no
  // closing tag.
  EXPECT_EQ(
      render_to_html(div().cls("x")(input().attr("type", "range").value("5"), component<Echo>())),
      "<div class=\"x\"><input type=\"range\" value=\"5\"><div title=\"a&lt;b &amp; "
      "&quot;c&quot;\">a&lt;b &amp; \"c\"</div></div>");
}

TEST(VirtualLoopTest, TimersRunInOrderOfDueTimeOnTheVirtualClock) {
  VirtualLoop loop;
  std::vector<std::string> seen;
  loop.post_after(std::chrono::seconds(2), [&] { seen.push_back("2s"); });
  loop.post_after(std::chrono::seconds(1), [&] {
    seen.push_back("1s@" + std::to_string(loop.now().count()));
    // Posted while a second timer is due at the same instant, yet it runs before that timer, as
    // the expected order below shows.
    loop.post([&] { seen.push_back("posted by 1s"); });
  });
  loop.post_after(std::chrono::seconds(1), [&] { seen.push_back("1s second"); });
  loop.post([&] { seen.push_back("now"); });
  // One millisecond short of the first timers: posted work runs, timers do not.
  loop.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(seen, std::vector<std::string>{"now"});
  loop.advance(std::chrono::milliseconds(1));
  // Timers due together run in the order they were added. The clock counts nanoseconds, so one
  // second reads 1000000000.
  EXPECT_EQ(seen, (std::vector<std::string>{"now", "1s@1000000000", "posted by 1s", "1s second"}));
  EXPECT_EQ(loop.pending_timers(), 1u);
  // The delay counts from the current virtual time of 1 s, which puts the quit at 5 h 1 s, after
  // the remaining 2 s timer.
  loop.post_after(std::chrono::hours(5), [&] { loop.quit(); });
  loop.run();  // jumps over the idle time
  EXPECT_EQ(seen.back(), "2s");
  EXPECT_EQ(loop.now(), std::chrono::hours(5) + std::chrono::seconds(1));
}

}  // namespace
}  // namespace velmora::ui
