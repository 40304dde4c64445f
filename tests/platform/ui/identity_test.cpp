// What must keep its identity across renders: the properties a skipped child was rendered with,
// handlers made under conditions or for repeated keys, the DOM nodes of repeated keys. Also the
// parts a tree is mounted with and the laziness of conditional parts.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <velmora/ui/component.hpp>
#include <velmora/ui/testing/test_dom.hpp>

namespace velmora::ui {
namespace {

// ---- a skipped child keeps the properties its listeners refer to
// ---------------------------------

// Knows whether the object at an address is still alive, so a listener holding a reference into
// freed properties is caught without a sanitizer.
class Probe {
 public:
  Probe() { live().insert(this); }
  Probe(const Probe&) { live().insert(this); }
  Probe& operator=(const Probe&) = default;
  ~Probe() { live().erase(this); }
  [[nodiscard]] bool alive() const { return live().contains(this); }
  friend bool operator==(const Probe&, const Probe&) { return true; }

 private:
  static std::set<const Probe*>& live() {
    static std::set<const Probe*> set;
    return set;
  }
};

struct LabelProps {
  std::string label;
  Probe probe;
  Handler<std::string> report;
  friend bool operator==(const LabelProps&, const LabelProps&) = default;
};

int g_label_renders = 0;

Node Label(Scope&, const LabelProps& p) {
  ++g_label_renders;
  // Captures the properties by reference, as a listener may.
  return button().on("click", [&p](std::string_view) {
    p.report(p.probe.alive() ? p.label : std::string("<freed>"));
  })(p.label);
}

struct LabelPage {
  Cell<int> unrelated;
  Cell<std::string> reported;
};
LabelPage* g_label_page = nullptr;

Node LabelParent(Scope& s) {
  LabelPage page{s.cell<int>(0), s.cell<std::string>()};
  *g_label_page = page;
  const int n = page.unrelated.get();
  auto report = s.handler<std::string>([page](std::string text) { page.reported.set(text); });
  return div()(span()(std::to_string(n)), component<Label>({"Ambient", Probe{}, report}));
}

TEST(SkippedChild, KeepsThePropertiesItsListenersReferTo) {
  LabelPage page;
  g_label_page = &page;
  g_label_renders = 0;
  TestSession session;
  session.mount(component<LabelParent>());
  page.unrelated.set(1);  // the parent renders again and hands the child equal properties
  session.settle();
  ASSERT_EQ(g_label_renders, 1);
  session.click(*session.dom().one_by_text("Ambient"));
  EXPECT_EQ(page.reported.get(), "Ambient");
}

// ---- handlers made under a condition take no other's slot ---------------------------------------

int g_key_renders = 0;

struct KeyProps {
  std::string name;
  Handler<> onclick;
  friend bool operator==(const KeyProps&, const KeyProps&) = default;
};

Node Key(Scope&, const KeyProps& p) {
  ++g_key_renders;
  return button().attr("aria-label", p.name).on_click(p.onclick)(p.name);
}

struct Transport {
  Cell<bool> recording_allowed;
  Cell<std::vector<std::string>> pressed;
};
Transport* g_transport = nullptr;

Node TransportRow(Scope& s) {
  Transport t{s.cell<bool>(false), s.cell<std::vector<std::string>>()};
  *g_transport = t;
  auto press = [t](std::string name) {
    auto v = t.pressed.get();
    v.push_back(std::move(name));
    t.pressed.set(v);
  };
  Node record;
  if (t.recording_allowed.get()) {
    record = component<Key>({"Record", s.handler([press] { press("Record"); })});
  }
  Handler<> play = s.handler([press] { press("Play"); });
  return div()(std::move(record), component<Key>({"Play", play}));
}

TEST(ConditionalHandler, LeavesTheOtherHandlersAsTheyWere) {
  Transport t;
  g_transport = &t;
  g_key_renders = 0;
  TestSession session;
  session.mount(component<TransportRow>());
  ASSERT_EQ(g_key_renders, 1);

  for (const bool allowed : {true, false, true}) {
    SCOPED_TRACE(allowed ? "record shown" : "record hidden");
    const int before = g_key_renders;
    t.recording_allowed.set(allowed);
    session.settle();
    // Only the Record key comes or goes: Play's handler is the same one, so Play is not rendered.
    EXPECT_EQ(g_key_renders, before + (allowed ? 1 : 0));
    session.click(*session.dom().one_by_aria_label("Play"));
    EXPECT_EQ(t.pressed.get().back(), "Play");
  }
  session.click(*session.dom().one_by_aria_label("Record"));
  EXPECT_EQ(t.pressed.get().back(), "Record");
}

// ---- repeated keys ------------------------------------------------------------------------------

struct Song {
  int id;
  std::string title;
};

struct SongsPage {
  Cell<std::vector<Song>> songs;
  Cell<std::string> chosen;
  Cell<int> unrelated;
};
SongsPage* g_songs_page = nullptr;

Node Songs(Scope& s) {
  SongsPage page{s.cell<std::vector<Song>>(), s.cell<std::string>(), s.cell<int>(0)};
  *g_songs_page = page;
  std::vector<Node> cards;
  for (const Song& song : page.songs.get()) {
    // A catalog may list two songs under one id: both get the same key.
    const std::string key = "track-" + std::to_string(song.id);
    auto click = s.handler(key, [page, title = song.title] { page.chosen.set(title); });
    cards.push_back(keyed(key, component<Key>({song.title, click})));
  }
  return div()(span()(std::to_string(page.unrelated.get())), div()(std::move(cards)));
}

TEST(RepeatedKeys, EachItemCallsItsOwnClosureAndKeepsItsNode) {
  SongsPage page;
  g_songs_page = &page;
  TestSession session;
  session.mount(component<Songs>());
  page.songs.set({{7, "First"}, {7, "Second"}, {8, "Other"}});
  session.settle();
  TestDom& dom = session.dom();
  const NodeId first = *dom.one_by_aria_label("First");
  const NodeId second = *dom.one_by_aria_label("Second");

  session.click(second);
  EXPECT_EQ(page.chosen.get(), "Second");
  session.click(first);
  EXPECT_EQ(page.chosen.get(), "First");

  struct Case {
    const char* what;
    std::vector<Song> songs;
  };
  const Case cases[] = {
      {"the page renders again", {{7, "First"}, {7, "Second"}, {8, "Other"}}},
      {"another song goes first", {{8, "Other"}, {7, "First"}, {7, "Second"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t created = session.renderer().stats().created;
    page.songs.set(c.songs);
    page.unrelated.set(page.unrelated.get() + 1);
    session.settle();
    EXPECT_EQ(session.renderer().stats().created, created);
    EXPECT_EQ(dom.one_by_aria_label("First"), first);
    EXPECT_EQ(dom.one_by_aria_label("Second"), second);
    session.click(second);
    EXPECT_EQ(page.chosen.get(), "Second");
  }
  EXPECT_TRUE(dom.errors().empty());
}

// ---- context and lazy parts -------------------------------------------------------------------

struct Catalog {
  std::string base_url;
};

Node ShowsContext(Scope& s) {
  const Catalog* catalog = s.context<Catalog>();
  const std::optional<std::string> url =
      catalog != nullptr ? std::optional(catalog->base_url) : std::nullopt;
  // The lazy part may use what its condition guards.
  return p()(when(url.has_value(), [&] { return text(*url); }),
             when(!url.has_value(), [] { return text("none"); }));
}

TEST(Context, ComponentsFindWhatTheTreeWasMountedWith) {
  TestSession session;
  session.mount(component<ShowsContext>(),
                Context{}.provide(std::make_shared<Catalog>(Catalog{"https://a.test"})));
  EXPECT_EQ(session.dom().html(), "<p>https://a.test</p>");
  session.mount(component<ShowsContext>());
  EXPECT_EQ(session.dom().html(), "<p>none</p>");
}

TEST(When, BuildsItsPartOnlyWhenTheConditionHolds) {
  int built = 0;
  const auto make = [&] {
    ++built;
    return text("shown");
  };
  EXPECT_TRUE(when(false, make).empty());
  EXPECT_EQ(built, 0);
  EXPECT_FALSE(when(true, make).empty());
  EXPECT_EQ(built, 1);
}

}  // namespace
}  // namespace velmora::ui
