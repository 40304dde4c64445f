/*
 * Rebuilds a page's node tree in memory from JSON batches of numbered operations, then lets a test
 * query it, print it and simulate clicks and typing. apply() is the main writer; nodes refer to
 * each other by id through one table, with id 0 as the root, and head links are listed apart.
 * Queries walk down from the root, so nodes created but not yet placed are not found.
 * click_events() and input_events() walk up instead and return events, which TestSession hands to
 * the renderer before it drains the loop.
 */
#include <algorithm>
#include <velmora/ui/testing/test_dom.hpp>

#include "html_writer.hpp"
#include "json_lite.hpp"

namespace velmora::ui {

using detail::JsonValue;

// The root is the one node no batch creates: it takes id 0, counts as attached and gives top-level
// nodes a parent. Operations that create, change, move or remove a node refuse 0 as their target,
// so the root stays.
TestDom::TestDom() {
  DomNode root;
  root.tag = "#root";
  root.attached = true;
  nodes_.emplace(0, std::move(root));
}

namespace {
bool is_num(const JsonValue& v) {
  return v.kind == JsonValue::Kind::number;
}
bool is_str(const JsonValue& v) {
  return v.kind == JsonValue::Kind::string;
}
// Reads the number without looking at the kind, so callers run shape() on the operation first.
NodeId id_of(const JsonValue& v) {
  return static_cast<NodeId>(v.number);
}

// Checks the arguments after the code, true standing for a number and false for a string. For
// {true, false} the array must have exactly three items, such as [1, 7, "div"]; a missing or extra
// argument fails just like one of the wrong kind.
bool shape(const JsonValue& op, std::initializer_list<bool> numbers) {
  if (op.items.size() != numbers.size() + 1) {
    return false;
  }
  std::size_t i = 1;
  for (bool number : numbers) {
    if (number ? !is_num(op.items[i]) : !is_str(op.items[i])) {
      return false;
    }
    ++i;
  }
  return true;
}
}  // namespace

// Applies the operations in order and stops at the first bad one, adding one message to errors_.
// What ran before it stays applied and what follows is dropped; there is no rollback.
void TestDom::apply(std::string_view batch) {
  // Stored before parsing, so a batch that fails to parse is kept too.
  if (keep_batches_) {
    batches_.emplace_back(batch);
  }
  detail::JsonResult parsed = detail::parse_json(batch);
  if (!parsed.value || parsed.value->kind != JsonValue::Kind::array) {
    errors_.push_back("batch is not a JSON array: " + parsed.error);
    return;
  }
  for (const JsonValue& op : parsed.value->items) {
    std::string error;
    if (op.kind != JsonValue::Kind::array || op.items.empty() || !is_num(op.items[0])) {
      errors_.emplace_back("operation is not [code, ...]");
      return;
    }
    // A small interpreter: the same steps the page's script takes.
    const std::int64_t code = op.items[0].number;
    // Ids taken from the batch are checked with this before indexing, because nodes_[id] would
    // silently create an empty node for an unknown id.
    auto known = [&](NodeId id) { return nodes_.contains(id); };
    // Returns nothing, so a case can write return fail(...) to record the message and leave
    // apply() in one statement.
    auto fail = [&](std::string what) {
      errors_.push_back(what + " in op " + std::to_string(code));
    };
    switch (code) {
      // 1 creates an element and 2 a text node. A text node keeps its text in tag, so readers of
      // tag have to look at is_text first. The new node has no parent until operation 6 places it.
      case 1:
      case 2: {
        if (!shape(op, {true, false})) {
          return fail("bad arguments");
        }
        const NodeId id = id_of(op.items[1]);
        if (id == 0 || known(id)) {
          return fail("id " + std::to_string(id) + " already known");
        }
        DomNode n;
        n.is_text = code == 2;
        n.tag = op.items[2].string;
        nodes_.emplace(id, std::move(n));
        break;
      }
      // 3 sets an attribute and 12 a property. They are stored apart: html() leaves properties
      // out, canonical() prints both.
      case 3:
      case 12: {
        if (!shape(op, {true, false, false})) {
          return fail("bad arguments");
        }
        const NodeId id = id_of(op.items[1]);
        if (!known(id) || id == 0 || nodes_[id].is_text) {
          return fail("no element " + std::to_string(id));
        }
        DomNode& n = nodes_[id];
        if (code == 12) {
          n.props[op.items[2].string] = op.items[3].string;
          break;
        }
        auto it = std::find_if(n.attrs.begin(), n.attrs.end(),
                               [&](const auto& a) { return a.first == op.items[2].string; });
        if (it == n.attrs.end()) {
          n.attrs.emplace_back(op.items[2].string, op.items[3].string);
        } else {
          // Replacing in place keeps the attribute's position, so setting a name again does not
          // change the order html() prints.
          it->second = op.items[3].string;
        }
        break;
      }
      case 4: {
        if (!shape(op, {true, false})) {
          return fail("bad arguments");
        }
        const NodeId id = id_of(op.items[1]);
        if (!known(id) || id == 0) {
          return fail("no element " + std::to_string(id));
        }
        // Removing an attribute that is not there is not an error.
        std::erase_if(nodes_[id].attrs,
                      [&](const auto& a) { return a.first == op.items[2].string; });
        break;
      }
      case 5: {
        if (!shape(op, {true, false})) {
          return fail("bad arguments");
        }
        const NodeId id = id_of(op.items[1]);
        if (!known(id) || !nodes_[id].is_text) {
          return fail("no text node " + std::to_string(id));
        }
        nodes_[id].tag = op.items[2].string;
        break;
      }
      // 6 places a node that has no place yet and 7 moves one that has; using one for the other is
      // an error. The third argument is the sibling to insert in front of, and 0, which can never
      // be a sibling, means at the end.
      case 6:
      case 7: {
        if (!shape(op, {true, true, true})) {
          return fail("bad arguments");
        }
        const NodeId parent = id_of(op.items[1]);
        const NodeId id = id_of(op.items[2]);
        const NodeId before = id_of(op.items[3]);
        if (!known(parent) || !known(id) || id == 0 || nodes_[parent].is_text) {
          return fail("unknown node");
        }
        DomNode& n = nodes_[id];
        if (code == 6 && n.attached) {
          return fail("insert of a node already placed: " + std::to_string(id));
        }
        if (code == 7 && !n.attached) {
          return fail("move of a node not placed: " + std::to_string(id));
        }
        // The node leaves its old list before the new position is looked up, so a move inside one
        // parent works on the list without it: with children 1, 2, 3, moving 3 before 1 goes
        // through 1, 2 to 3, 1, 2. It also means that a node cannot be moved before itself.
        if (n.attached) {
          auto& siblings = nodes_[n.parent].children;
          std::erase(siblings, id);
        }
        auto& children = nodes_[parent].children;
        if (before == 0) {
          children.push_back(id);
        } else {
          auto it = std::find(children.begin(), children.end(), before);
          if (it == children.end()) {
            return fail("before " + std::to_string(before) + " is not a child of the parent");
          }
          children.insert(it, id);
        }
        n.parent = parent;
        n.attached = true;
        break;
      }
      case 8: {
        if (!shape(op, {true})) {
          return fail("bad arguments");
        }
        const NodeId id = id_of(op.items[1]);
        if (!known(id) || id == 0) {
          return fail("remove of unknown node " + std::to_string(id));
        }
        DomNode& n = nodes_[id];
        // The id has to leave the list that holds it, or later walks would call nodes_.at() on an
        // id that is gone. A node that was never placed is in neither list.
        if (n.head) {
          std::erase(head_, id);
        } else if (n.attached) {
          std::erase(nodes_[n.parent].children, id);
        }
        // This destroys the node, so n must not be used after it.
        forget(id);
        break;
      }
      // 9 starts listening and 10 stops. A node has at most one entry per event name, so a double
      // listen or an unmatched unlisten is recorded as an error.
      case 9:
      case 10: {
        if (!shape(op, {true, false})) {
          return fail("bad arguments");
        }
        const NodeId id = id_of(op.items[1]);
        if (!known(id) || id == 0) {
          return fail("no element " + std::to_string(id));
        }
        auto& ls = nodes_[id].listeners;
        const std::string& event = op.items[2].string;
        const bool has = std::find(ls.begin(), ls.end(), event) != ls.end();
        if (code == 9) {
          if (has) {
            return fail("listening twice");
          }
          ls.push_back(event);
        } else {
          if (!has) {
            return fail("unlisten without listen");
          }
          std::erase(ls, event);
        }
        break;
      }
      // A link goes into head_ and not into a children list, so the by_ queries and html() pass it
      // by, while canonical() and head_links() read head_. Being marked attached, it is refused by
      // operation 6.
      case 11: {
        if (!shape(op, {true, false, false})) {
          return fail("bad arguments");
        }
        const NodeId id = id_of(op.items[1]);
        if (id == 0 || known(id)) {
          return fail("id already known");
        }
        DomNode n;
        n.tag = "link";
        n.head = true;
        n.attached = true;
        n.attrs = {{"rel", op.items[2].string}, {"href", op.items[3].string}};
        nodes_.emplace(id, std::move(n));
        head_.push_back(id);
        break;
      }
      default:
        return fail("unknown operation");
    }
  }
}

// Erases a node and its whole subtree, after which their ids may be created again. The caller
// detaches the top node first, since the parent's list is not touched here.
void TestDom::forget(NodeId id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) {
    return;
  }
  // Moved out first, because erasing the node destroys its list while the loop still needs it.
  std::vector<NodeId> children = std::move(it->second.children);
  nodes_.erase(it);
  for (NodeId c : children) {
    forget(c);
  }
}

// Appends the elements below id in document order, each parent before its descendants. Text nodes
// and id itself are left out.
void TestDom::collect(NodeId id, std::vector<NodeId>& out) const {
  for (NodeId c : nodes_.at(id).children) {
    if (!nodes_.at(c).is_text) {
      out.push_back(c);
      collect(c, out);
    }
  }
}

// Filters the elements below the root for the by_ queries, keeping document order. The root, text
// nodes, head links and unplaced nodes are never offered to pred.
template <class Pred>
std::vector<NodeId> TestDom::find(Pred pred) const {
  std::vector<NodeId> all;
  collect(0, all);
  std::vector<NodeId> out;
  for (NodeId id : all) {
    if (pred(id)) {
      out.push_back(id);
    }
  }
  return out;
}

// Compares whole names: with the attribute "btn btn-big", "btn" matches and "btn-b" does not. The
// space is the one separator, and an empty cls never matches.
bool TestDom::has_class(NodeId id, std::string_view cls) const {
  std::optional<std::string> classes = attr(id, "class");
  if (!classes) {
    return false;
  }
  // A view into classes, which is a local copy and so outlives the loop.
  std::string_view rest = *classes;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(start);
    // For the last name find() gives npos, which min() turns into the rest of the string.
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (rest.substr(0, end) == cls) {
      return true;
    }
    rest.remove_prefix(end);
  }
  return false;
}

std::vector<NodeId> TestDom::by_class(std::string_view cls) const {
  return find([&](NodeId id) { return has_class(id, cls); });
}
// An element's text includes that of its descendants, so a div whose sole content is a span
// reading OK is returned along with the span. one_by_text() narrows this down.
std::vector<NodeId> TestDom::by_text(std::string_view t) const {
  return find([&](NodeId id) { return text(id) == t; });
}
std::vector<NodeId> TestDom::by_role(std::string_view role) const {
  return by_attr("role", role);
}
std::vector<NodeId> TestDom::by_aria_label(std::string_view label) const {
  return by_attr("aria-label", label);
}
// An absent attribute compares unequal to any value, so searching for "" does not return elements
// that lack the attribute.
std::vector<NodeId> TestDom::by_attr(std::string_view name, std::string_view value) const {
  return find([&](NodeId id) { return attr(id, name) == value; });
}
std::vector<NodeId> TestDom::by_tag(std::string_view t) const {
  return find([&](NodeId id) { return nodes_.at(id).tag == t; });
}

namespace {
// No match and several matches give the same empty result, so a one_by_ lookup never hands back an
// arbitrary first hit.
std::optional<NodeId> only(const std::vector<NodeId>& ids) {
  if (ids.size() != 1) {
    return std::nullopt;
  }
  return ids.front();
}
}  // namespace

std::optional<NodeId> TestDom::one_by_class(std::string_view cls) const {
  return only(by_class(cls));
}
std::optional<NodeId> TestDom::one_by_text(std::string_view t) const {
  // The innermost element with that text: an ancestor with the same text content is left out.
  std::vector<NodeId> ids = by_text(t);
  // Looking at direct parents is enough: if an element and one deeper inside it both have this
  // text, each element between them has it too, so the chain is erased down to its innermost
  // member.
  std::erase_if(ids, [&](NodeId id) {
    return std::any_of(ids.begin(), ids.end(),
                       [&](NodeId other) { return other != id && nodes_.at(other).parent == id; });
  });
  return only(ids);
}
std::optional<NodeId> TestDom::one_by_aria_label(std::string_view label) const {
  return only(by_aria_label(label));
}

// Empty for an unknown id and for a text node, whose tag field holds its text.
std::string TestDom::tag(NodeId id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() || it->second.is_text ? std::string() : it->second.tag;
}

// Joins the text nodes below id in child order with nothing between them: children "a" and "b"
// give "ab".
std::string TestDom::text(NodeId id) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) {
    return {};
  }
  if (it->second.is_text) {
    return it->second.tag;
  }
  std::string out;
  for (NodeId c : it->second.children) {
    out += text(c);
  }
  return out;
}

std::optional<std::string> TestDom::attr(NodeId id, std::string_view name) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) {
    return std::nullopt;
  }
  for (const auto& [n, v] : it->second.attrs) {
    if (n == name) {
      return v;
    }
  }
  return std::nullopt;
}

// Reads what operation 12 or input_events() stored; an attribute of the same name is not
// consulted.
std::optional<std::string> TestDom::property(NodeId id, std::string_view name) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) {
    return std::nullopt;
  }
  auto p = it->second.props.find(name);
  if (p == it->second.props.end()) {
    return std::nullopt;
  }
  return p->second;
}

bool TestDom::listens(NodeId id, std::string_view event) const {
  auto it = nodes_.find(id);
  return it != nodes_.end() && std::find(it->second.listeners.begin(), it->second.listeners.end(),
                                         event) != it->second.listeners.end();
}

// A top-level node answers 0, while the root, a head link, an unplaced node and an unknown id have
// no parent. The event walks rely on both answers to end.
std::optional<NodeId> TestDom::parent(NodeId id) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end() || id == 0 || !it->second.attached || it->second.head) {
    return std::nullopt;
  }
  return it->second.parent;
}

// Text nodes are included here, unlike in the by_ queries.
std::vector<NodeId> TestDom::children(NodeId id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? std::vector<NodeId>{} : it->second.children;
}

std::vector<std::pair<std::string, std::string>> TestDom::head_links() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (NodeId id : head_) {
    // Operation 4 can remove rel or href from a link, and then an empty string stands in.
    out.emplace_back(attr(id, "rel").value_or(""), attr(id, "href").value_or(""));
  }
  return out;
}

// Two forms share this walk. The plain one is HTML with attributes in stored order. The canonical
// one sorts attributes and listeners and adds properties, so the order of setting them does not
// matter and differences that html() hides do show.
void TestDom::write(NodeId id, std::string& out, bool canonical) const {
  const DomNode& n = nodes_.at(id);
  if (n.is_text) {
    detail::append_escaped(out, n.tag, false);
    if (canonical) {
      out += "\x1f";  // text nodes stay distinct: "a","b" is not "ab"
    }
    return;
  }
  out += '<';
  out += n.tag;
  // A copy, so that sorting leaves the stored order alone.
  auto attrs = n.attrs;
  if (canonical) {
    std::sort(attrs.begin(), attrs.end());
  }
  for (const auto& [name, value] : attrs) {
    out += ' ';
    out += name;
    out += "=\"";
    detail::append_escaped(out, value, true);
    out += '"';
  }
  if (canonical) {
    // The leading . and @ keep the kinds apart: an input element with the property value x and an
    // input listener is written as input .value="x" @input.
    for (const auto& [name, value] : n.props) {
      out += " ." + name + "=\"";
      detail::append_escaped(out, value, true);
      out += '"';
    }
    auto listeners = n.listeners;
    std::sort(listeners.begin(), listeners.end());
    for (const auto& l : listeners) {
      out += " @" + l;
    }
  }
  out += '>';
  for (NodeId c : n.children) {
    write(c, out, canonical);
  }
  // In the plain form a childless void element gets no end tag. The canonical form closes every
  // element alike.
  if (!canonical && n.children.empty() && detail::is_void_element(n.tag)) {
    return;
  }
  out += "</";
  out += n.tag;
  out += '>';
}

// Starts from the root's children, so neither the root nor the head links appear.
std::string TestDom::html() const {
  std::string out;
  for (NodeId c : nodes_.at(0).children) {
    write(c, out, false);
  }
  return out;
}

// Gives a string for comparing two documents. Node ids are not written, so trees with the same
// content come out the same even if they were built with different ids.
std::string TestDom::canonical() const {
  // Head links are appended as they are made, so their order says nothing about the tree.
  std::vector<std::string> links;
  for (NodeId id : head_) {
    links.emplace_back();
    write(id, links.back(), true);
  }
  std::sort(links.begin(), links.end());
  std::string out;
  for (const std::string& l : links) {
    out += l;
  }
  out += "|";
  for (NodeId c : nodes_.at(0).children) {
    write(c, out, true);
  }
  return out;
}

// Follows a click from id up to, but not including, the root and lists the listening nodes,
// innermost first: a button's event comes before that of the div around it. Nothing is dispatched
// here.
std::vector<Event> TestDom::click_events(NodeId id) const {
  std::vector<Event> events;
  for (std::optional<NodeId> at = id; at && *at != 0; at = parent(*at)) {
    if (listens(*at, "click")) {
      events.push_back(Event{*at, "click", ""});
    }
  }
  return events;
}

// Acts like typing: the value property is stored first, then the listeners are listed from the
// inside out. Each event carries the value property of its own node, so typing hi into a field
// gives hi for the field and an empty value for a listening form around it that has no such
// property.
std::vector<Event> TestDom::input_events(NodeId id, std::string_view value) {
  std::vector<Event> events;
  auto it = nodes_.find(id);
  if (it == nodes_.end() || it->second.is_text) {
    return events;
  }
  it->second.props["value"] = std::string(value);
  for (std::optional<NodeId> at = id; at && *at != 0; at = parent(*at)) {
    if (listens(*at, "input")) {
      events.push_back(Event{*at, "input", property(*at, "value").value_or("")});
    }
  }
  return events;
}

// The whole event list is built before the first dispatch, so handlers that change the tree do not
// alter who is told. Draining the loop then runs the work they posted without moving the clock, so
// timers stay pending.
void TestSession::click(NodeId id) {
  for (const Event& e : dom_.click_events(id)) {
    renderer_.dispatch(e);
  }
  loop_.run_until_idle();
}

// The field already holds the new value when the first handler runs.
void TestSession::input(NodeId id, std::string_view value) {
  for (const Event& e : dom_.input_events(id, value)) {
    renderer_.dispatch(e);
  }
  loop_.run_until_idle();
}

}  // namespace velmora::ui
