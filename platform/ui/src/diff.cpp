// The diff: an old tree against a new one, writing the mutations that turn one into the other.
#include <algorithm>
#include <unordered_map>
#include <velmora/ui/component.hpp>
#include <velmora/ui/renderer.hpp>

#include "core.hpp"

namespace velmora::ui::detail {

// ---- diff ------------------------------------------------------------------------------------

void Core::patch(Node& old, Node& neu, NodeId parent, Anchor& after) {
  // Nodes of different kinds share nothing to update: the new one is put in place before the
  // anchor, then the old one is taken out.
  if (!same_kind(old, neu)) {
    mount_node(neu, parent, after);
    unmount(old);
    return;
  }
  // Ids and instances are carried from old into neu, so neu is the tree to keep afterwards and old
  // is left partly emptied.
  auto& nv = neu.data();
  auto& ov = old.data();
  if (auto* e = std::get_if<ElementData>(&nv)) {
    patch_element(std::get<ElementData>(ov), *e);
  } else if (auto* t = std::get_if<TextData>(&nv)) {
    auto& ot = std::get<TextData>(ov);
    t->id = ot.id;
    if (t->text != ot.text) {
      writer_.op(Op::set_text, t->id, t->text);
      ++stats_.texts;
    }
  } else if (auto* f = std::get_if<FragmentData>(&nv)) {
    patch_list(std::get<FragmentData>(ov).children, f->children, parent, after);
  } else if (auto* c = std::get_if<ComponentData>(&nv)) {
    auto& oc = std::get<ComponentData>(ov);
    // Moving the instance across is what lets cells, handlers and tasks survive a render of the
    // parent.
    c->instance = std::move(oc.instance);
    Instance& instance = *c->instance;
    // Equal properties stay the ones the child was rendered with: its listeners may refer into
    // them. Handlers made by Scope::handler reach the newest closure through their slot anyway.
    const bool changed = !c->props->equals(*instance.props);
    if (changed) {
      instance.props = std::move(c->props);
    }
    // A clean child with equal properties ends the walk here; its output is not visited. A dirty
    // one must render even when its properties are equal.
    if (changed || instance.dirty) {
      rerender(instance, parent, after);
    }
  } else if (auto* h = std::get_if<HeadLinkData>(&nv)) {
    auto& oh = std::get<HeadLinkData>(ov);
    h->id = oh.id;
    if (h->rel != oh.rel) {
      writer_.op(Op::set_attribute, h->id, "rel", h->rel);
      ++stats_.attributes;
    }
    if (h->href != oh.href) {
      writer_.op(Op::set_attribute, h->id, "href", h->href);
      ++stats_.attributes;
    }
  }
}

void Core::patch_element(ElementData& old, ElementData& neu) {
  neu.id = old.id;
  const NodeId id = neu.id;
  // Attributes: the common case keeps names in the same order.
  const std::size_t common = std::min(old.attrs.size(), neu.attrs.size());
  // Going from class, id, title to class, id, hidden gives same_names = 2: the first two are
  // compared by value in place, and only the rest needs the searches by name below.
  std::size_t same_names = 0;
  while (same_names < common && old.attrs[same_names].name == neu.attrs[same_names].name) {
    ++same_names;
  }
  for (std::size_t i = 0; i < same_names; ++i) {
    if (old.attrs[i].value != neu.attrs[i].value) {
      writer_.op(Op::set_attribute, id, neu.attrs[i].name, neu.attrs[i].value);
      ++stats_.attributes;
    }
  }
  // From here on order does not matter. Turning a=1, b=2 into b=2, a=1 leaves same_names at 0, yet
  // each name is found on the other side with an equal value and nothing is written.
  if (same_names < old.attrs.size() || same_names < neu.attrs.size()) {
    for (std::size_t i = same_names; i < old.attrs.size(); ++i) {
      const std::string& name = old.attrs[i].name;
      auto still = std::find_if(neu.attrs.begin(), neu.attrs.end(),
                                [&](const Attr& a) { return a.name == name; });
      if (still == neu.attrs.end()) {
        writer_.op(Op::remove_attribute, id, name);
        ++stats_.attributes;
      }
    }
    for (std::size_t i = same_names; i < neu.attrs.size(); ++i) {
      const Attr& a = neu.attrs[i];
      auto before = std::find_if(old.attrs.begin(), old.attrs.end(),
                                 [&](const Attr& o) { return o.name == a.name; });
      if (before == old.attrs.end() || before->value != a.value) {
        writer_.op(Op::set_attribute, id, a.name, a.value);
        ++stats_.attributes;
      }
    }
  }
  // Sent on each patch that has a value, without comparing it to the old one: what the user has
  // typed since is not recorded in the old tree, so equal values there do not prove the page still
  // shows it.
  if (neu.value) {
    writer_.op(Op::set_property, id, "value", *neu.value);
    ++stats_.properties;
  }
  // Listeners are compared by event name only, so a new closure for an event already listened to
  // writes nothing to the page.
  for (const EventListener& l : old.listeners) {
    if (std::none_of(neu.listeners.begin(), neu.listeners.end(),
                     [&](const EventListener& n) { return n.event == l.event; })) {
      writer_.op(Op::unlisten, id, l.event);
      ++stats_.listeners;
    }
  }
  for (const EventListener& l : neu.listeners) {
    if (std::none_of(old.listeners.begin(), old.listeners.end(),
                     [&](const EventListener& o) { return o.event == l.event; })) {
      writer_.op(Op::listen, id, l.event);
      ++stats_.listeners;
    }
  }
  // Anchor 0 means the end of this element: the last child has nothing after it.
  Anchor end = Anchor::known(0);
  patch_list(old.children, neu.children, id, end);
}

void Core::move_item(Node& node, NodeId parent, Anchor& before) {
  // Resolved once, because all nodes of the item go before the same one. Moving 7 and then 8
  // before 12 gives 7, 8, 12, so the collected order is kept.
  const NodeId b = resolve(before);
  if (const auto* e = std::get_if<ElementData>(&node.data())) {
    writer_.op(Op::move, parent, e->id, b);
    ++stats_.moved;
    return;
  }
  std::vector<NodeId> ids;
  collect_dom(node, ids);
  for (NodeId id : ids) {
    writer_.op(Op::move, parent, id, b);
    ++stats_.moved;
  }
}

namespace {
// One item without a key is enough to send the whole list to matching by position.
bool all_keyed(const std::vector<Node>& list) {
  return std::all_of(list.begin(), list.end(), [](const Node& n) { return !n.key().empty(); });
}

// Marks the positions of a longest strictly increasing subsequence of seq (entries < 0 skipped).
std::vector<bool> longest_increasing(const std::vector<std::ptrdiff_t>& seq) {
  // tails[n] is where a run of n + 1 rising values ends with the smallest last value found so far;
  // prev links each entry to the one before it in its run. For 2, 0, 1, 3 the 0 replaces the 2,
  // then 1 and 3 extend the run, so positions 1, 2 and 3 are marked and position 0 is not.
  std::vector<std::size_t> tails;  // positions in seq
  std::vector<std::ptrdiff_t> prev(seq.size(), -1);
  for (std::size_t i = 0; i < seq.size(); ++i) {
    if (seq[i] < 0) {
      continue;
    }
    auto it = std::lower_bound(tails.begin(), tails.end(), seq[i],
                               [&](std::size_t pos, std::ptrdiff_t v) { return seq[pos] < v; });
    if (it != tails.begin()) {
      prev[i] = static_cast<std::ptrdiff_t>(*(it - 1));
    }
    if (it == tails.end()) {
      tails.push_back(i);
    } else {
      *it = i;
    }
  }
  std::vector<bool> keep(seq.size(), false);
  if (!tails.empty()) {
    // Only the end of the longest run is known, so the run is recovered backwards through prev
    // until -1.
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(tails.back()); i >= 0;
         i = prev[static_cast<std::size_t>(i)]) {
      keep[static_cast<std::size_t>(i)] = true;
    }
  }
  return keep;
}
}  // namespace

void Core::patch_list(std::vector<Node>& old, std::vector<Node>& neu, NodeId parent,
                      Anchor& after) {
  // When either list is empty there is nothing to match, and the loops below do nothing but mount
  // or unmount.
  if (!old.empty() && !neu.empty() && all_keyed(old) && all_keyed(neu)) {
    patch_keyed(old, neu, parent, after);
    return;
  }
  // By position, from the end, so each item knows what follows it.
  for (std::size_t i = neu.size(); i < old.size(); ++i) {
    unmount(old[i]);
  }
  // A copy, so that stepping through this list does not shift the caller's anchor.
  Anchor a = after;
  for (std::size_t i = neu.size(); i-- > 0;) {
    if (i < old.size()) {
      patch(old[i], neu[i], parent, a);
    } else {
      mount_node(neu[i], parent, a);
    }
    // An item without page nodes, such as an empty fragment, gives 0 and leaves the anchor at what
    // follows it.
    if (NodeId id = first_dom(neu[i])) {
      a = Anchor::known(id);
    }
  }
}

void Core::patch_keyed(std::vector<Node>& old, std::vector<Node>& neu, NodeId parent,
                       Anchor& after) {
  // Peel the shared prefix and suffix; only the middle needs matching.
  std::size_t start = 0;
  std::size_t old_end = old.size();
  std::size_t new_end = neu.size();
  // The prefix is only counted here. It is patched last, since items are placed from the end and
  // each needs the one after it settled first.
  while (start < old_end && start < new_end && old[start].key() == neu[start].key()) {
    ++start;
  }
  // Stopping at start keeps an item from being counted in both ends: from a to a, a the prefix
  // takes the only old item, and the second a is mounted as new.
  while (old_end > start && new_end > start && old[old_end - 1].key() == neu[new_end - 1].key()) {
    --old_end;
    --new_end;
  }

  // Match the middle by key; what is not matched goes first.
  std::vector<std::ptrdiff_t> sources(new_end - start, -1);
  // sources[j - start] becomes the old position of new item j, or stays -1 if it has to be
  // mounted.
  if (start < old_end && start < new_end) {
    // A key may repeat (two songs with one id): the n-th item of a key in the new list takes
    // the n-th of that key in the old one, so neither is rebuilt.
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_key;
    by_key.reserve(old_end - start);
    for (std::size_t k = old_end; k-- > start;) {
      by_key[old[k].key()].push_back(k);  // reversed: the earliest is taken from the back
    }
    std::vector<bool> used(old.size(), false);
    for (std::size_t j = start; j < new_end; ++j) {
      auto it = by_key.find(neu[j].key());
      if (it != by_key.end() && !it->second.empty()) {
        const std::size_t k = it->second.back();
        it->second.pop_back();
        used[k] = true;
        sources[j - start] = static_cast<std::ptrdiff_t>(k);
      }
    }
    for (std::size_t k = start; k < old_end; ++k) {
      if (!used[k]) {
        unmount(old[k]);
      }
    }
  } else {
    // One side of the middle is empty: either all that is left of old goes, or there is nothing to
    // remove and all the new items stay at -1.
    for (std::size_t k = start; k < old_end; ++k) {
      unmount(old[k]);
    }
  }

  Anchor a = after;
  auto advance = [&](const Node& placed) {
    if (NodeId id = first_dom(placed)) {
      a = Anchor::known(id);
    }
  };
  // The suffix is paired by its distance from the end. With old_end 3 and new_end 4, new item 5 is
  // matched with old item 4.
  for (std::size_t i = neu.size(); i-- > new_end;) {
    patch(old[old_end + (i - new_end)], neu[i], parent, a);
    advance(neu[i]);
  }
  if (new_end > start) {
    // Items on a longest increasing run of old positions stay; the rest move.
    bool in_order = true;
    std::ptrdiff_t last = -1;
    // Pure insertions and removals keep the matched positions rising, so the subsequence search is
    // skipped and nothing is moved.
    for (std::ptrdiff_t s : sources) {
      if (s >= 0) {
        if (s < last) {
          in_order = false;
          break;
        }
        last = s;
      }
    }
    std::vector<bool> stays =
        in_order ? std::vector<bool>(sources.size(), true) : longest_increasing(sources);
    // From a, b, c, d to d, a, b, c the sources are 3, 0, 1, 2. The run 0, 1, 2 stays, so c, b and
    // a are only patched, and d alone is moved before a.
    for (std::size_t j = new_end; j-- > start;) {
      const std::ptrdiff_t src = sources[j - start];
      if (src < 0) {
        mount_node(neu[j], parent, a);
      } else {
        // Patching comes before moving because it fills in the ids of neu[j], which move_item
        // reads. A key match of a different kind is replaced inside patch.
        patch(old[static_cast<std::size_t>(src)], neu[j], parent, a);
        if (!stays[j - start]) {
          move_item(neu[j], parent, a);
        }
      }
      advance(neu[j]);
    }
  }
  for (std::size_t i = start; i-- > 0;) {
    patch(old[i], neu[i], parent, a);
    advance(neu[i]);
  }
}

}  // namespace velmora::ui::detail
