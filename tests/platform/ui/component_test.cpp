// Components, cells, handlers and events, through the renderer and the test DOM.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <velmora/ui/component.hpp>
#include <velmora/ui/testing/test_dom.hpp>

namespace velmora::ui {
namespace {

// ---- a small card list, the shape of the station and song lists --------------------------------

int g_card_renders = 0;

// The defaulted comparison decides whether a card renders again: when the parent renders and the
// new props equal the old ones, the card is skipped.
struct CardProps {
  int index = 0;
  std::string name;
  bool selected = false;
  // Compares by the handler's identity, not by its closure, so a fresh closure from the parent
  // does not make the props differ.
  Handler<> onclick;
  bool operator==(const CardProps&) const = default;
};

Node Card(Scope&, const CardProps& p) {
  ++g_card_renders;
  return button()
      .cls(p.selected ? "card card--selected" : "card")
      .attr("type", "button")
      .attr("aria-label", "Select " + p.name)
      .attr("aria-pressed", p.selected ? "true" : "false")
      .on_click(p.onclick)(span().cls("card__name")(p.name));
}

// Cells are handles to values kept by the component, so a copy of this struct reads and writes the
// same values. That is how a test reaches into a mounted list.
struct ListState {
  Cell<int> selected;
  Cell<int> clicks_seen;  // written by the handler, read by nobody
  Cell<std::string> title;
};
// Must point to a live ListState before the list is mounted, since each render writes its cells
// through it.
ListState* g_list = nullptr;
int g_list_renders = 0;

Node CardList(Scope& s) {
  ++g_list_renders;
  // The initial values count on the first render only. Later renders get the same cells back with
  // their current values, so a title set by a test is not reset to "Stations".
  ListState st{s.cell<int>(0), s.cell<int>(0), s.cell<std::string>("Stations")};
  *g_list = st;
  // Reading a cell during the render subscribes the list to it. Selected and title are read here,
  // clicks_seen is not, so writing that one renders nothing.
  const int selected = st.selected.get();
  const std::string title = st.title.get();
  std::vector<Node> cards;
  for (int i = 0; i < 3; ++i) {
    // The closure captures this render's title: a stale closure would report an old one.
    Handler<> click = s.handler([st, i, title] {
      // Both writes happen in one click and lead to a single render of the list.
      st.selected.set(i);
      st.clicks_seen.set(static_cast<int>(title.size()));
    });
    // Only the selected flag varies with the selection: going from 0 to 2 changes the props of
    // cards 0 and 2 and leaves card 1 equal.
    cards.push_back(keyed("card-" + std::to_string(i),
                          component<Card>({i, "N" + std::to_string(i), i == selected, click})));
  }
  return div().cls("list")(h1()(title), div().cls("cards")(std::move(cards)));
}

class CardListTest : public ::testing::Test {
 protected:
  // The counters and the pointer are set before mounting because mounting already renders: each
  // test starts with one list render and three card renders counted.
  void SetUp() override {
    g_card_renders = 0;
    g_list_renders = 0;
    g_list = &state;
    session.mount(component<CardList>());
  }
  // Declared before the session, so it is destroyed after it and g_list stays valid for as long as
  // the session can render.
  ListState state;
  TestSession session;
};

TEST_F(CardListTest, FirstRenderBuildsTheTree) {
  TestDom& dom = session.dom();
  EXPECT_TRUE(dom.errors().empty());
  EXPECT_EQ(dom.by_class("card").size(), 3u);
  EXPECT_EQ(dom.by_class("card--selected").size(), 1u);
  auto first = dom.one_by_aria_label("Select N0");
  ASSERT_TRUE(first);
  EXPECT_EQ(dom.attr(*first, "aria-pressed"), "true");
  EXPECT_EQ(dom.attr(*first, "type"), "button");
  EXPECT_TRUE(dom.listens(*first, "click"));
  EXPECT_EQ(g_card_renders, 3);
}

TEST_F(CardListTest, ClickRendersOnlyCardsWhosePropsChanged) {
  TestDom& dom = session.dom();
  // Drops the three renders of the mount from the count. The list's counter is not reset, so the 2
  // expected below is the mount plus the click.
  g_card_renders = 0;
  session.click(*dom.one_by_aria_label("Select N2"));
  EXPECT_EQ(g_list_renders, 2);
  // Card 0 loses the selection, card 2 gains it; card 1 is equal and skipped.
  EXPECT_EQ(g_card_renders, 2);
  EXPECT_EQ(dom.attr(*dom.one_by_aria_label("Select N2"), "aria-pressed"), "true");
  EXPECT_EQ(dom.attr(*dom.one_by_aria_label("Select N0"), "aria-pressed"), "false");
  EXPECT_EQ(dom.attr(*dom.one_by_aria_label("Select N0"), "class"), "card");
}

TEST_F(CardListTest, SkippedChildStillReachesTheNewestHandler) {
  TestDom& dom = session.dom();
  state.title.set("Longer title");
  // A write only marks the list for rendering; settle() runs the pending render, so the counts are
  // checked after it.
  session.settle();
  EXPECT_EQ(g_list_renders, 2);
  // No card's props changed (same handler identities), so none rendered again ...
  EXPECT_EQ(g_card_renders, 3);
  // ... yet the click runs the closure of the latest parent render.
  session.click(*dom.one_by_aria_label("Select N1"));
  // "Longer title" has 12 characters; a closure left over from the first render would have stored
  // 8, the length of "Stations".
  EXPECT_EQ(state.clicks_seen.get(), static_cast<int>(std::string("Longer title").size()));
  EXPECT_EQ(state.selected.get(), 1);
}

TEST_F(CardListTest, CellsAreStableAcrossRenders) {
  ListState before = state;
  state.title.set("Again");
  session.settle();
  EXPECT_TRUE(before.selected == state.selected);
  EXPECT_TRUE(before.title == state.title);
  // Both cells hold the int 0 at this point, so their being unequal shows that the comparison is
  // of identity, not of value.
  EXPECT_FALSE(state.selected == state.clicks_seen);
  EXPECT_EQ(state.title.get(), "Again");
}

TEST_F(CardListTest, WritesAreCoalescedPerLoopTurn) {
  state.selected.set(1);
  state.selected.set(2);
  state.title.set("X");
  EXPECT_EQ(g_list_renders, 1);  // nothing renders inside the writes
  session.settle();
  EXPECT_EQ(g_list_renders, 2);
  // One batch for the mount and one for the three writes together.
  EXPECT_EQ(session.renderer().stats().batches, 2u);
  // The last write wins: the selection went to 1 and then 2 before anything rendered.
  EXPECT_EQ(session.dom().attr(*session.dom().one_by_aria_label("Select N2"), "aria-pressed"),
            "true");
}

TEST_F(CardListTest, UnreadCellDoesNotRender) {
  state.clicks_seen.set(5);
  session.settle();
  EXPECT_EQ(g_list_renders, 1);
}

TEST_F(CardListTest, EventsOnUnknownNodesAreIgnored) {
  // The first id belongs to no node, the second to a real node without a click handler. Both
  // events must be dropped without a render.
  session.renderer().dispatch(999999, "click", "");
  session.renderer().dispatch(*session.dom().one_by_class("list"), "click", "");
  session.settle();
  EXPECT_EQ(g_list_renders, 1);
}

// ---- a level control: a range input whose value follows a cell ------------------------------

struct LevelProps {
  std::string label;
  // The cell itself is passed, not its level, so a new level leaves these props equal and reaches
  // the control through its own read of the cell.
  Cell<std::uint8_t> value;
  Handler<std::uint8_t> on_change;
  bool operator==(const LevelProps&) const = default;
};

int g_level_renders = 0;

Node Level(Scope&, const LevelProps& p) {
  ++g_level_renders;
  // This read subscribes the control and not the deck around it, which is why a moved slider
  // renders Level alone.
  const std::string level = std::to_string(p.value.get());
  Handler<std::uint8_t> change = p.on_change;
  return label().cls("level")(
      span().cls("level__label")(p.label),
      input()
          .attr("type", "range")
          .attr("min", "0")
          .attr("max", "100")
          .value(level)
          .attr("aria-label", p.label)
          .on_input([change](std::string_view text) {
            if (!text.empty() && text.size() <= 3) {
              change(static_cast<std::uint8_t>(std::stoi(std::string(text))));
            }
          }),
      span().cls("level__value")(level));
}

Cell<std::uint8_t>* g_level_cell = nullptr;
int g_deck_renders = 0;

Node Deck(Scope& s) {
  ++g_deck_renders;
  // Deck hands the cell on without calling get(), so it does not depend on the level.
  Cell<std::uint8_t> music = s.cell<std::uint8_t>(std::uint8_t{42});
  *g_level_cell = music;
  return section().cls("deck")(
      h1()("Deck"),
      component<Level>(
          {"Music", music, s.handler<std::uint8_t>([music](std::uint8_t v) { music.set(v); })}));
}

TEST(LevelControl, SliderFollowsItsCellAndTickSendsASmallPatch) {
  // An empty handle until the mount, when Deck stores its own cell here.
  Cell<std::uint8_t> cell;
  g_level_cell = &cell;
  g_level_renders = 0;
  g_deck_renders = 0;
  TestSession session;
  session.dom().keep_batches(true);
  session.mount(component<Deck>());
  TestDom& dom = session.dom();
  auto slider = dom.one_by_aria_label("Music");
  ASSERT_TRUE(slider);
  EXPECT_EQ(dom.property(*slider, "value"), "42");

  session.input(*slider, "50");
  EXPECT_EQ(cell.get(), 50);
  EXPECT_EQ(dom.text(*dom.one_by_class("level__value")), "50");
  EXPECT_EQ(g_deck_renders, 1);  // only the control re-rendered
  EXPECT_EQ(g_level_renders, 2);
  // The last batch is the patch for the move to 50. Its limit of 100 bytes shows that just the
  // changed parts are sent, not the whole control.
  const std::string& tick = dom.batches().back();
  EXPECT_LT(tick.size(), 100u) << tick;

  // The page moved the slider, the cell is set back: the property is applied again even though
  // the rendered value text equals the last one sent.
  session.input(*slider, "60");
  cell.set(50);
  session.settle();
  EXPECT_EQ(dom.property(*slider, "value"), "50");
  EXPECT_TRUE(dom.errors().empty());
}

// ---- head links, conditional parts, fragments ----------------------------------------------

Cell<bool>* g_flag = nullptr;

Node Page(Scope& s) {
  Cell<bool> flag = s.cell<bool>(false);
  *g_flag = flag;
  // One read drives the stylesheet and both conditional parts, so the alert and "off" are never
  // shown together.
  const bool on = flag.get();
  return fragment(head_link("icon", "/assets/favicon-1.ico"),
                  head_link("stylesheet", on ? "/assets/b.css" : "/assets/a.css"),
                  main_().cls("root")(when(on, [] { return p().attr("role", "alert")("Broken"); }),
                                      p()("always"), when(!on, [] { return span()("off"); })));
}

TEST(Page, HeadLinksGoToTheHeadAndFollowChanges) {
  Cell<bool> flag;
  g_flag = &flag;
  TestSession session;
  session.mount(component<Page>());
  TestDom& dom = session.dom();
  using Links = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(dom.head_links(),
            (Links{{"icon", "/assets/favicon-1.ico"}, {"stylesheet", "/assets/a.css"}}));
  // The head links do not appear in this text, and a part whose condition is false leaves no
  // placeholder behind.
  EXPECT_EQ(dom.html(), "<main class=\"root\"><p>always</p><span>off</span></main>");
  flag.set(true);
  session.settle();
  // The changed stylesheet replaces the old one in its place; it is not added as a third link.
  EXPECT_EQ(dom.head_links(),
            (Links{{"icon", "/assets/favicon-1.ico"}, {"stylesheet", "/assets/b.css"}}));
  EXPECT_EQ(dom.html(), "<main class=\"root\"><p role=\"alert\">Broken</p><p>always</p></main>");
  EXPECT_EQ(dom.by_role("alert").size(), 1u);
  EXPECT_TRUE(dom.errors().empty());
}

TEST(Page, SnapshotRebuildsTheSameDocument) {
  Cell<bool> flag;
  g_flag = &flag;
  TestSession session;
  session.mount(component<Page>());
  flag.set(true);
  session.settle();
  TestDom fresh;
  // The snapshot is taken after the flag changed, so a blank DOM must reach the current state from
  // it alone, without the earlier batches.
  fresh.apply(session.renderer().snapshot());
  EXPECT_TRUE(fresh.errors().empty());
  EXPECT_EQ(fresh.canonical(), session.dom().canonical());
  EXPECT_EQ(session.renderer().html(), session.dom().html());
}

// ---- a list whose length changes: handlers found by key ----------------------------------------

struct Song {
  int id;
  std::string title;
  // Covers the title as well as the id, so a renamed song has unequal props and its card renders
  // again.
  bool operator==(const Song&) const = default;
};

struct SongCardProps {
  Song song;
  Handler<> onclick;
  bool operator==(const SongCardProps&) const = default;
};

int g_song_renders = 0;

Node SongCard(Scope&, const SongCardProps& p) {
  ++g_song_renders;
  return button().cls("song").attr("aria-label", p.song.title).on_click(p.onclick)(p.song.title);
}

struct SongState {
  Cell<std::vector<Song>> songs;
  Cell<int> chosen;
};
SongState* g_songs = nullptr;

Node SongList(Scope& s) {
  SongState st{s.cell<std::vector<Song>>(std::vector<Song>{{1, "One"}, {2, "Two"}, {3, "Three"}}),
               s.cell<int>(0)};
  *g_songs = st;
  std::vector<Node> cards;
  for (const Song& song : st.songs.get()) {
    // Made from the song's id, not its position: song 3 stays "track-3" when it moves from last
    // place to first, and so keeps both its card and its handler.
    const std::string key = "track-" + std::to_string(song.id);
    // Captures the id and not an index, which would point to another song once the list changes
    // order.
    Handler<> click = s.handler(key, [st, id = song.id] { st.chosen.set(id); });
    cards.push_back(keyed(key, component<SongCard>({song, click})));
  }
  return div()(std::move(cards));
}

TEST(SongList, HandlersFoundByKeyKeepTheirIdentityWhenTheListChanges) {
  SongState st;
  g_songs = &st;
  g_song_renders = 0;
  TestSession session;
  session.mount(component<SongList>());
  EXPECT_EQ(g_song_renders, 3);
  st.songs.set({{3, "Three"}, {1, "One"}});  // "Two" goes, the rest swap places
  session.settle();
  EXPECT_EQ(g_song_renders, 3);  // both survivors had equal props: moved, not rendered
  // Clicks a card that was moved without rendering, to show that its button still reaches the
  // handler for song 3.
  session.click(*session.dom().one_by_aria_label("Three"));
  EXPECT_EQ(st.chosen.get(), 3);
  EXPECT_EQ(session.dom().html(),
            "<div><button class=\"song\" aria-label=\"Three\">Three</button><button "
            "class=\"song\" aria-label=\"One\">One</button></div>");
}

// ---- subscriptions follow the last render --------------------------------------------------

struct Maybe {
  Cell<bool> use_b;
  Cell<int> a;
  Cell<int> b;
};
Maybe* g_maybe = nullptr;
int g_maybe_renders = 0;

Node Chooser(Scope& s) {
  ++g_maybe_renders;
  Maybe m{s.cell<bool>(false), s.cell<int>(1), s.cell<int>(2)};
  *g_maybe = m;
  // Only one of a and b is read per render, so the subscriptions change with use_b: first use_b
  // and a, after the switch use_b and b.
  return p()(std::to_string(m.use_b.get() ? m.b.get() : m.a.get()));
}

TEST(Subscriptions, OnlyCellsReadInTheLastRenderCount) {
  Maybe m;
  g_maybe = &m;
  g_maybe_renders = 0;
  TestSession session;
  session.mount(component<Chooser>());
  // The write is stored although it renders nothing: the 5 shows up once use_b is switched on.
  m.b.set(5);  // not read yet
  session.settle();
  EXPECT_EQ(g_maybe_renders, 1);
  m.use_b.set(true);
  session.settle();
  EXPECT_EQ(g_maybe_renders, 2);
  EXPECT_EQ(session.dom().html(), "<p>5</p>");
  m.a.set(7);  // read by the first render only
  session.settle();
  EXPECT_EQ(g_maybe_renders, 2);
  m.b.set(6);
  session.settle();
  EXPECT_EQ(g_maybe_renders, 3);
  EXPECT_EQ(session.dom().html(), "<p>6</p>");
}

TEST(CellDeathTest, TouchingACellInsideItsOwnUpdateIsRefused) {
  Maybe m;
  g_maybe = &m;
  // The cells in m are empty handles until this mount fills them in.
  TestSession session;
  session.mount(component<Chooser>());
  // update() returns what its callback returns, here 1 + 1.
  EXPECT_EQ(m.a.update([](int& v) { return v += 1; }), 2);
  // A death test runs its statement in a child process, so the abort does not touch this process's
  // cell and the next case can use it again.
  EXPECT_DEATH(m.a.update([&](int&) { (void)m.a.get(); }), "lent out");
  EXPECT_DEATH(m.a.update([&](int&) { m.a.set(3); }), "lent out");
}

}  // namespace
}  // namespace velmora::ui
