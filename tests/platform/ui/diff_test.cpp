// The diff: applying the mutations of a re-render to the test DOM must give exactly the document
// that rendering the new tree from scratch gives; keyed children move rather than rebuild.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>
#include <velmora/ui/component.hpp>
#include <velmora/ui/testing/test_dom.hpp>

namespace velmora::ui {
namespace {

// ---- random trees ------------------------------------------------------------------------------
// Two trees made from the same base seed with different mutation seeds share most of their shape:
// every decision comes from the base stream unless the mutation stream overrides it.

struct Gen {
  Gen(std::uint64_t base_seed, std::uint64_t mut_seed, std::uint32_t rate)
      : base(base_seed), mut(mut_seed), mutation_rate(rate) {}
  // Each call takes exactly one draw from base, overridden or not, so two generators with the same
  // base seed stay in step while they make the same calls. An override that changes which calls
  // follow, such as another node kind, shifts this generator's later draws. The range n must not
  // be zero.
  std::uint32_t pick(std::uint32_t n) {
    auto v = static_cast<std::uint32_t>(base() % n);
    if (mut() % 100 < mutation_rate) {
      v = static_cast<std::uint32_t>(mut() % n);
    }
    return v;
  }
  std::mt19937_64 base;
  std::mt19937_64 mut;
  std::uint32_t mutation_rate;
};

// Holds everything Box draws from, so equal props describe the same tree. With seeds of its own, a
// Box can mutate inside without shifting the draws of the siblings after it.
struct BoxProps {
  std::uint64_t base_seed;
  std::uint64_t mut_seed;
  std::uint32_t rate;
  int depth;
  Cell<int> phase;
  bool operator==(const BoxProps&) const = default;
};
Node Box(Scope&, const BoxProps& p);

// Renders 0 to 3 nodes depending on a cell, so it re-renders on its own, inside its parent's
// children, and must find where its nodes go among siblings it does not own.
struct ToggleProps {
  std::uint32_t seed;
  Cell<int> phase;
  bool operator==(const ToggleProps&) const = default;
};
Node Toggle(Scope&, const ToggleProps& p) {
  // With seed 3, phase 0 gives state 3: the text "t3", then spans "1" and "2". Phase 1 gives state
  // 4 and an empty fragment.
  const auto state = static_cast<std::uint32_t>(p.phase.get()) + p.seed;
  std::vector<Node> out;
  for (std::uint32_t i = 0; i < state % 4; ++i) {
    if ((state + i) % 3 == 0) {
      out.emplace_back("t" + std::to_string(state % 5));
    } else {
      out.emplace_back(span().cls("toggle")(std::to_string(i)));
    }
  }
  if (state % 7 == 0) {
    return nothing();
  }
  return fragment(std::move(out));
}

std::vector<Node> gen_children(Gen& g, int depth, Cell<int> phase);

Node gen_element(Gen& g, int depth, Cell<int> phase) {
  static const char* const TAGS[] = {"div", "span", "p", "input", "li"};
  static const char* const NAMES[] = {"class", "title", "role", "aria-label"};
  static const char* const VALUES[] = {"a", "b b", "c\"&<"};
  Element e(TAGS[g.pick(5)]);
  const bool reversed = g.pick(4) == 0;  // attribute order may change between renders
  for (int k = 0; k < 4; ++k) {
    const int i = reversed ? 3 - k : k;
    // The value is drawn only when the attribute is set, so overriding this choice also shifts the
    // base draws behind the rest of the element.
    if (g.pick(2) == 0) {
      e.attr(NAMES[i], VALUES[g.pick(3)]);
    }
  }
  if (g.pick(4) == 0) {
    e.flag("disabled", true);
  }
  if (g.pick(3) == 0) {
    e.value(std::to_string(g.pick(3)));
  }
  if (g.pick(2) == 0) {
    e.on_click([] {});
  }
  if (g.pick(3) == 0) {
    e.on_input([](std::string_view) {});
  }
  if (depth > 0) {
    e.children(gen_children(g, depth - 1, phase));
  }
  return e;
}

Node gen_node(Gen& g, int depth, Cell<int> phase) {
  switch (g.pick(12)) {
    case 0:
    case 1:
    case 2:
    case 3:
      return gen_element(g, depth, phase);
    case 4:
    case 5:
      return text("x" + std::to_string(g.pick(4)));
    case 6:
      return nothing();
    case 7:
      return fragment(depth > 0 ? gen_children(g, depth - 1, phase) : std::vector<Node>{});
    case 8:
    case 9:
      // The mutation draw differs between versions, so a Box usually gets new props when the
      // version changes. At depth 0 it receives -1 and renders a leaf.
      return component<Box>({g.base(), g.mut(), g.mutation_rate, depth - 1, phase});
    case 10:
      return component<Toggle>({g.pick(9), phase});
    default:
      return head_link(g.pick(2) == 0 ? "icon" : "stylesheet", "/h" + std::to_string(g.pick(3)));
  }
}

std::vector<Node> gen_keyed(Gen& g, int depth, Cell<int> phase) {
  // Shuffling all twelve keys before cutting the list to n, which is 0 to 9, keeps them unique and
  // ties their order to the base stream. If only n is overridden, say from 3 to 5, the first three
  // keys stay and two are appended.
  std::vector<int> keys(12);
  std::iota(keys.begin(), keys.end(), 0);
  std::shuffle(keys.begin(), keys.end(), g.base);
  const std::uint32_t n = g.pick(10);
  keys.resize(n);
  // Reorders, as a mutation.
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    // Reached only for n of 2 or more, so the modulo never divides by zero. A swap can hit its own
    // position and change nothing, and it cannot create a duplicate key.
    if (g.mut() % 100 < g.mutation_rate) {
      std::swap(keys[i], keys[static_cast<std::size_t>(g.mut() % n)]);
    }
  }
  std::vector<Node> items;
  for (int k : keys) {
    const std::string key = "k" + std::to_string(k);
    // An item's kind follows its key, mostly, so the same key usually finds the same kind.
    Gen item(g.base() ^ static_cast<std::uint64_t>(k), g.mut(), g.mutation_rate);
    // The quotient is 1 only for a pick of 3. Key 5 is therefore usually kind 1, a fragment, and
    // becomes kind 2, a Toggle, when 3 is drawn. The item's seed takes one base draw per position,
    // so a key that moves may change its content as well.
    switch ((static_cast<std::uint32_t>(k) + item.pick(4) / 3) % 4) {
      case 0:
        items.push_back(keyed(
            key, component<Box>({item.base(), item.mut(), item.mutation_rate, depth - 1, phase})));
        break;
      case 1:
        items.push_back(
            keyed(key, fragment(span()(key), when(item.pick(2) == 0, [&] { return text(key); }))));
        break;
      case 2:
        items.push_back(keyed(key, component<Toggle>({item.pick(9), phase})));
        break;
      default:
        items.push_back(keyed(
            key, el("li").attr("data-k", key)(
                     depth > 0 ? fragment(gen_children(item, depth - 1, phase)) : nothing())));
    }
  }
  return items;
}

std::vector<Node> gen_children(Gen& g, int depth, Cell<int> phase) {
  // Depth is passed on unchanged, because lowering it is left to the code that opens a new level:
  // elements, fragments, keyed items and Boxes.
  if (g.pick(3) == 0) {
    return gen_keyed(g, depth, phase);
  }
  std::vector<Node> out;
  const std::uint32_t n = g.pick(5);
  for (std::uint32_t i = 0; i < n; ++i) {
    out.push_back(gen_node(g, depth, phase));
  }
  return out;
}

Node Box(Scope&, const BoxProps& p) {
  Gen g(p.base_seed, p.mut_seed, p.rate);
  // A negative depth ends the recursion before any draw is made.
  if (p.depth < 0 || g.pick(4) == 0) {
    return text("leaf");
  }
  if (g.pick(3) == 0) {
    return fragment(gen_children(g, p.depth, p.phase));
  }
  return gen_element(g, p.depth, p.phase);
}

struct RootProps {
  std::uint64_t base_seed;
  std::vector<std::uint64_t> mut_seeds;  // one tree per version
  int version;
  int phase;
  bool operator==(const RootProps&) const = default;
};

struct RootCells {
  Cell<int> version;
  Cell<int> phase;
};
RootCells* g_root = nullptr;

Node Root(Scope& s, const RootProps& p) {
  // The cells are handed out through g_root at every render, so it must point to live storage
  // before mounting and whenever a session settles.
  RootCells cells{s.cell<int>(p.version), s.cell<int>(p.phase)};
  *g_root = cells;
  // Only version is read here. The phase cell is passed down unread, so a phase change renders the
  // Toggles again without Root.
  const int version = cells.version.get();
  // Version 0 has rate 0 and is the plain base tree. Later versions override about a quarter of
  // the picks, though an override may draw the same value again.
  Gen g(p.base_seed, p.mut_seeds[static_cast<std::size_t>(version)], version == 0 ? 0 : 25);
  return div().cls("root")(gen_children(g, 3, cells.phase), component<Toggle>({3, cells.phase}));
}

std::string fresh_document(const RootProps& props) {
  RootCells ignored;
  // Without this swap the fresh session's cells would replace those of the session under test, and
  // the next set() would go to the wrong tree. The pointer goes back only after settling, when the
  // last render is done.
  RootCells* outer = g_root;
  g_root = &ignored;
  TestSession session;
  session.mount(component<Root>(props));
  session.settle();
  g_root = outer;
  EXPECT_TRUE(session.dom().errors().empty());
  return session.dom().canonical();
}

TEST(RandomisedDiff, PatchedDocumentEqualsFreshRender) {
  constexpr int TREES = 1500;
  constexpr int STEPS = 4;
  // A fixed seed makes a run repeatable, so the tree and step in a failure message are enough to
  // find the case again.
  std::mt19937_64 seeds(20261216);
  std::uint64_t moved = 0;
  std::uint64_t inserted = 0;
  std::uint64_t removed = 0;
  for (int t = 0; t < TREES; ++t) {
    RootProps props{seeds(), {}, 0, 0};
    for (int v = 0; v < STEPS; ++v) {
      props.mut_seeds.push_back(seeds());
    }
    RootCells cells;
    g_root = &cells;
    TestSession session;
    session.mount(component<Root>(props));
    ASSERT_TRUE(session.dom().errors().empty()) << session.dom().errors().front();
    for (int step = 1; step < STEPS; ++step) {
      // A new tree, a phase change (components re-render on their own), or both.
      const auto what = seeds() % 3;
      // 0 changes the version, 1 the phase, 2 both. The draws 0, 1, 2 give versions 1, 1, 3, so a
      // version may be skipped.
      if (what != 1) {
        cells.version.set(step);
      }
      if (what != 0) {
        // Steps of 1 to 3 always change state % 4 in Toggle.
        cells.phase.set(cells.phase.get() + 1 + static_cast<int>(seeds() % 3));
      }
      session.settle();
      ASSERT_TRUE(session.dom().errors().empty())
          << "tree " << t << " step " << step << ": " << session.dom().errors().front();
      RootProps now = props;
      now.version = cells.version.get();
      now.phase = cells.phase.get();
      ASSERT_EQ(session.dom().canonical(), fresh_document(now)) << "tree " << t << " step " << step;
      // A page loaded now gets the same document from the snapshot.
      TestDom reloaded;
      reloaded.apply(session.renderer().snapshot());
      ASSERT_TRUE(reloaded.errors().empty()) << reloaded.errors().front();
      ASSERT_EQ(reloaded.canonical(), session.dom().canonical());
    }
    moved += session.renderer().stats().moved;
    inserted += session.renderer().stats().inserted;
    removed += session.renderer().stats().removed;
  }
  // The trees must actually exercise moves, inserts and removals.
  EXPECT_GT(moved, 1000u);
  EXPECT_GT(inserted, 1000u);
  EXPECT_GT(removed, 1000u);
}

// ---- keyed lists -------------------------------------------------------------------------------

std::vector<std::string>* g_keys = nullptr;
Cell<int>* g_version = nullptr;

Node KeyedList(Scope& s) {
  // The keys live in a plain vector whose changes the renderer cannot see. Reading version makes
  // the list depend on a cell the test can set after editing the keys.
  Cell<int> version = s.cell<int>(0);
  *g_version = version;
  (void)version.get();
  std::vector<Node> items;
  for (const std::string& k : *g_keys) {
    items.push_back(li().key(k)(k));
  }
  return ul()(std::move(items));
}

TEST(KeyedList, ReordersMoveTheLeastAndKeepNodes) {
  struct Case {
    std::vector<std::string> before;
    std::vector<std::string> after;
    std::uint64_t created;
    std::uint64_t removed;
    std::uint64_t moved;
  };
  using V = std::vector<std::string>;
  // The expected moves are the kept items less the longest subsequence already in order: a d c b e
  // keeps three, such as a, b, e, and moves two. A new key counts 2 as created, while removing an
  // li counts once, its text included.
  const Case cases[] = {
      {V{"a", "b", "c", "d"}, V{"a", "b", "c", "d"}, 0, 0, 0},
      {V{"a", "b", "c", "d"}, V{"d", "a", "b", "c"}, 0, 0, 1},  // last to first
      {V{"a", "b", "c", "d"}, V{"b", "c", "d", "a"}, 0, 0, 1},  // first to last
      {V{"a", "b", "c", "d"}, V{"d", "c", "b", "a"}, 0, 0, 3},  // reversed
      {V{"a", "b", "c", "d", "e"}, V{"a", "d", "c", "b", "e"}, 0, 0, 2},
      {V{"a", "b", "c"}, V{"a", "x", "b", "c"}, 2, 0, 0},  // li and its text
      {V{"a", "b", "c"}, V{"a", "c"}, 0, 1, 0},
      {V{"a", "b", "c"}, V{"c", "y", "a"}, 2, 1, 1},
      {V{}, V{"a", "b"}, 4, 0, 0},
      {V{"a", "b"}, V{}, 0, 2, 0},
      {V{"a", "b", "c"}, V{"x", "y"}, 4, 3, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> keys = c.before;
    Cell<int> version;
    g_keys = &keys;
    g_version = &version;
    TestSession session;
    session.mount(component<KeyedList>());
    TestDom& dom = session.dom();
    std::map<std::string, NodeId> ids;
    for (NodeId id : dom.by_tag("li")) {
      ids[dom.text(id)] = id;
    }
    // The counters run on from the mount, so the cost of the reorder is the difference to this
    // copy.
    const MutationStats before = session.renderer().stats();
    keys = c.after;
    version.set(1);
    session.settle();
    ASSERT_TRUE(dom.errors().empty()) << dom.errors().front();
    const MutationStats& after = session.renderer().stats();
    std::vector<std::string> shown;
    for (NodeId id : dom.by_tag("li")) {
      shown.push_back(dom.text(id));
      // A key that stays keeps its node.
      if (ids.contains(shown.back())) {
        EXPECT_EQ(ids[shown.back()], id) << shown.back();
      }
    }
    EXPECT_EQ(shown, c.after);
    EXPECT_EQ(after.created - before.created, c.created);
    EXPECT_EQ(after.removed - before.removed, c.removed);
    EXPECT_EQ(after.moved - before.moved, c.moved);
  }
}

}  // namespace
}  // namespace velmora::ui
