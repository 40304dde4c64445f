#pragma once
// An in-memory document that applies the wire format of WIRE.md, with queries and user actions,
// so component tests go through the real diff and mutation path.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>
#include <velmora/ui/node.hpp>
#include <velmora/ui/renderer.hpp>
#include <velmora/ui/testing/virtual_loop.hpp>

namespace velmora::ui {

class TestDom final : public Host {
 public:
  TestDom();

  // Applies a batch. A malformed batch or an operation on an unknown node is recorded in
  // errors() (and the rest of the batch is skipped), so a test can assert there were none.
  void apply(std::string_view batch) override;
  [[nodiscard]] const std::vector<std::string>& errors() const { return errors_; }
  [[nodiscard]] const std::vector<std::string>& batches() const { return batches_; }
  void keep_batches(bool keep) { keep_batches_ = keep; }

  // Queries over the document under the mount point, in document order. Elements only.
  [[nodiscard]] std::vector<NodeId> by_class(std::string_view cls) const;  // one of its classes
  [[nodiscard]] std::vector<NodeId> by_text(std::string_view text) const;  // own text content
  [[nodiscard]] std::vector<NodeId> by_role(std::string_view role) const;
  [[nodiscard]] std::vector<NodeId> by_aria_label(std::string_view label) const;
  [[nodiscard]] std::vector<NodeId> by_attr(std::string_view name, std::string_view value) const;
  [[nodiscard]] std::vector<NodeId> by_tag(std::string_view tag) const;
  // The one element that matches; nullopt when none or several do.
  [[nodiscard]] std::optional<NodeId> one_by_class(std::string_view cls) const;
  [[nodiscard]] std::optional<NodeId> one_by_text(std::string_view text) const;
  [[nodiscard]] std::optional<NodeId> one_by_aria_label(std::string_view label) const;

  [[nodiscard]] bool exists(NodeId id) const { return nodes_.contains(id); }
  [[nodiscard]] std::string tag(NodeId id) const;
  [[nodiscard]] std::string text(NodeId id) const;  // text content, descendants concatenated
  [[nodiscard]] std::optional<std::string> attr(NodeId id, std::string_view name) const;
  [[nodiscard]] std::optional<std::string> property(NodeId id, std::string_view name) const;
  [[nodiscard]] bool has_class(NodeId id, std::string_view cls) const;
  [[nodiscard]] bool listens(NodeId id, std::string_view event) const;
  [[nodiscard]] std::optional<NodeId> parent(NodeId id) const;
  [[nodiscard]] std::vector<NodeId> children(NodeId id) const;  // 0: the mount point
  // Head links as (rel, href), in document order.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> head_links() const;

  // Markup of the mount point's content, attributes in their document order.
  [[nodiscard]] std::string html() const;
  // A form for comparing documents: attributes sorted by name, with properties and listeners
  // and the head links (sorted: they are appended to the head as they are made); ids are left
  // out.
  [[nodiscard]] std::string canonical() const;

  // The events a click or an input on id sends to the host: one per listening element from id
  // up to the mount point (the event bubbles). An input first sets the `value` property.
  [[nodiscard]] std::vector<Event> click_events(NodeId id) const;
  [[nodiscard]] std::vector<Event> input_events(NodeId id, std::string_view value);

 private:
  struct DomNode {
    bool is_text = false;
    std::string tag;  // or text data
    std::vector<std::pair<std::string, std::string>> attrs;
    std::map<std::string, std::string, std::less<>> props;
    std::vector<std::string> listeners;
    std::vector<NodeId> children;
    NodeId parent = 0;
    bool attached = false;
    bool head = false;
  };
  bool apply_op(const std::vector<std::string>& op, std::string& error);
  void forget(NodeId id);
  void collect(NodeId id, std::vector<NodeId>& out) const;
  template <class Pred>
  std::vector<NodeId> find(Pred pred) const;
  void write(NodeId id, std::string& out, bool canonical) const;

  std::unordered_map<NodeId, DomNode> nodes_;  // 0 is the mount point
  std::vector<NodeId> head_;
  std::vector<std::string> errors_;
  std::vector<std::string> batches_;
  bool keep_batches_ = false;
};

// A loop, a test DOM and a renderer wired together, with user actions that go through the
// page's event path and then let the loop run the renders they cause.
class TestSession {
 public:
  TestSession() : renderer_(loop_, dom_) {}

  void mount(Node root, Context context = {}) {
    renderer_.mount(std::move(root), std::move(context));
  }
  // Click or input on an element, then run the loop until idle (no clock movement).
  void click(NodeId id);
  void input(NodeId id, std::string_view value);
  // Moves the virtual clock (running due timers and the renders they cause).
  void advance(Duration d) { loop_.advance(d); }
  void settle() { loop_.run_until_idle(); }

  VirtualLoop& loop() { return loop_; }
  TestDom& dom() { return dom_; }
  Renderer& renderer() { return renderer_; }

 private:
  VirtualLoop loop_;
  TestDom dom_;
  Renderer renderer_;
};

}  // namespace velmora::ui
