// A component that covers what the bridge must carry: keyed moves, inserts and removals,
// attribute and text changes, a form control whose value follows its cell, conditional parts, and
// click and input events coming back.
#include "playground.hpp"

#include <algorithm>
#include <assets.hpp>
#include <string>
#include <vector>

namespace velmora::test {

using namespace velmora::ui;

namespace {

// Equality compares the handler along with the name and the flag, so two values match only when
// all three members do.
struct ItemProps {
  std::string name;
  bool on = false;
  Handler<> toggle;
  bool operator==(const ItemProps&) const = default;
};

// Holds no cell of its own: the lit state arrives through the props and a click goes back through
// toggle, so Playground stays the one owner of that state.
Node Item(Scope&, const ItemProps& p) {
  return el("li")
      .cls(p.on ? "item item--on" : "item")
      .attr("data-name", p.name)
      .attr("aria-pressed", p.on ? "true" : "false")
      .on_click(p.toggle)(span().cls("item__name")(p.name));
}

}  // namespace

// The cells are handed out by the position of the call, so these seven calls must run in the same
// order on every render; none may move into a branch or a loop.
Node Playground(Scope& s) {
  auto items = s.cell<std::vector<std::string>>(std::vector<std::string>{"A", "B", "C"});
  auto lit = s.cell<std::vector<std::string>>();
  auto clicks = s.cell<int>(0);
  // Travels both ways: the range input writes it, and each render writes it back as the input's
  // value, which is how reset-level moves the control to 10.
  auto level = s.cell<int>(42);
  auto typed = s.cell<std::string>("");
  auto alert = s.cell<bool>(false);
  auto next = s.cell<int>(0);

  // These are copies for this render. The handlers below read the cells again when they run, so a
  // click works on the current list.
  const auto names = items.get();
  const auto on = lit.get();
  std::vector<Node> list;
  for (const auto& name : names) {
    const bool is_on = std::find(on.begin(), on.end(), name) != on.end();
    // The name is captured by value, because the handler runs after the vector this loop walks is
    // gone.
    auto toggle = s.handler(name, [lit, name] {
      auto v = lit.get();
      if (auto it = std::find(v.begin(), v.end(), name); it != v.end()) {
        v.erase(it);
      } else {
        v.push_back(name);
      }
      // Both branches edit a copy, and the cell changes only here: with A and C lit, a click on A
      // stores just C.
      lit.set(v);
    });
    // The key comes from the name, not the index, so an item keeps its identity when the list is
    // reordered. Names must therefore stay unique.
    list.push_back(keyed("item-" + name, component<Item>({name, is_on, toggle})));
  }
  const auto button_for = [](std::string id, std::function<void()> fn) {
    return button().attr("id", id).attr("type", "button").on_click(std::move(fn))(id);
  };
  return fragment(
      head_link("stylesheet", velmora::MAIN_CSS.str()),
      main_().attr("id", "playground")(
          div().cls("controls")(
              button_for("reverse",
                         [items] {
                           auto v = items.get();
                           std::reverse(v.begin(), v.end());
                           items.set(v);
                         }),
              button_for("rotate",
                         [items] {
                           auto v = items.get();
                           if (!v.empty()) {
                             // A, B, C becomes B, C, A. On an empty list begin() + 1 would point
                             // past the end, hence the check.
                             std::rotate(v.begin(), v.begin() + 1, v.end());
                           }
                           items.set(v);
                         }),
              button_for("insert",
                         [items, next] {
                           auto v = items.get();
                           const std::string name = "N" + std::to_string(next.get());
                           // The counter only grows, so a name is not reused even after its item
                           // is removed.
                           next.set(next.get() + 1);
                           // Inserts at index 1, giving A, N0, B, C; the minimum falls to 0 when
                           // the list is empty.
                           v.insert(v.begin() + std::min<std::ptrdiff_t>(1, std::ssize(v)), name);
                           items.set(v);
                         }),
              button_for("remove-first",
                         [items] {
                           auto v = items.get();
                           if (!v.empty()) {
                             v.erase(v.begin());
                           }
                           items.set(v);
                         }),
              button_for("count", [clicks] { clicks.set(clicks.get() + 1); }),
              button_for("reset-level", [level] { level.set(10); }),
              button_for("alert", [alert] { alert.set(!alert.get()); })),
          el("ul").attr("id", "items")(std::move(list)),
          span()
              .attr("id", "clicks")
              .attr("data-count",
                    std::to_string(clicks.get()))("clicked " + std::to_string(clicks.get())),
          input()
              .attr("id", "level")
              .attr("type", "range")
              .attr("min", "0")
              .attr("max", "100")
              .value(std::to_string(level.get()))
              .on_input([level](std::string_view v) {
                // The longest value in the control's range, "100", has three characters; empty or
                // longer text leaves the cell unchanged.
                if (!v.empty() && v.size() <= 3) {
                  level.set(std::stoi(std::string{v}));
                }
              }),
          span().attr("id", "level-value")(std::to_string(level.get())),
          input().attr("id", "typed").attr("type", "text").on_input([typed](std::string_view v) {
            // Copies the viewed characters, so the cell owns its text after the event is over.
            typed.set(std::string{v});
          }),
          span().attr("id", "echo")(typed.get()),
          when(alert.get(),
               [] {
                 return p().attr("id", "alert").attr("role", "alert")("LOADING CATALOG\u2026");
               }),
          span().attr("id",
                      "tricky")("\"quotes\" </script> \\ \u00b7 \u2014 \u2028 <b>not bold</b>")));
}

}  // namespace velmora::test
