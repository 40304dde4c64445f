#pragma once
// Handlers that components pass to their children as properties.

#include <functional>
#include <memory>
#include <utility>

namespace velmora::ui {

// A copyable reference to a callable slot. Two handlers are equal when they name the same slot,
// so a properties record can compare them by identity. A slot made by Scope::handler keeps its
// identity across renders of the component that made it while its function is replaced by the
// newest closure on every render: a child whose properties compared equal and that was not
// rendered again still reaches the parent's current closure through it.
template <class... Args>
class Handler {
 public:
  using Function = std::function<void(Args...)>;

  Handler() = default;
  // A handler with a fresh identity.
  explicit Handler(Function fn) : slot_(std::make_shared<Slot>(Slot{std::move(fn)})) {}

  // Calls the slot's current function; an empty handler does nothing.
  void operator()(Args... args) const {
    if (!slot_ || !slot_->fn) {
      return;
    }
    // A copy, so the function may replace the slot's content while it runs.
    Function fn = slot_->fn;
    fn(std::forward<Args>(args)...);
  }

  [[nodiscard]] explicit operator bool() const { return slot_ && slot_->fn; }
  friend bool operator==(const Handler& a, const Handler& b) { return a.slot_ == b.slot_; }

  // Replaces the function of this slot, for every copy of the handler.
  void redirect(Function fn) const {
    if (slot_) {
      slot_->fn = std::move(fn);
    }
  }

 private:
  struct Slot {
    Function fn;
  };
  std::shared_ptr<Slot> slot_;
};

}  // namespace velmora::ui
