#pragma once
// Components: functions of typed properties.
//
//   struct StationCardProps {
//     std::size_t index;
//     Station station;
//     bool selected;
//     Handler<> onclick;
//     bool operator==(const StationCardProps&) const = default;
//   };
//   Node StationCard(Scope& scope, const StationCardProps& props);
//   ...
//   keyed("preset-0", component<StationCard>({.index = 0, ...}))
//   component<Home>()      // for Node Home(Scope&)
//
// When a parent renders again and a child at the same place (same component, same key) gets
// properties that compare equal (the properties type's operator==), the child is not rendered
// again for them and keeps the properties it was rendered with, so listeners of its last render
// may hold references into them; handlers made by Scope::handler still reach the parent's newest
// closure, as their slot is redirected. A child is also rendered when a cell it read during its
// last render is written.

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <velmora/ui/cell.hpp>
#include <velmora/ui/context.hpp>
#include <velmora/ui/event_loop.hpp>
#include <velmora/ui/handler.hpp>
#include <velmora/ui/node.hpp>
#include <velmora/ui/task.hpp>

namespace velmora::ui {

namespace detail {
[[noreturn]] void contract_violation(const char* what);
}

// Spawns tasks bound to one component from outside its render (a click handler starting a
// download). Copyable; a task spawned after the component is gone is destroyed at once.
class Spawner {
 public:
  Spawner() = default;
  Spawner(std::weak_ptr<detail::Core> core, std::uint64_t instance)
      : core_(std::move(core)), instance_(instance) {}
  void spawn(Task task) const;

 private:
  std::weak_ptr<detail::Core> core_;
  std::uint64_t instance_ = 0;
};

// What a component gets while it renders: its cells, stable handlers and tasks. Only valid
// during that render.
class Scope {
 public:
  explicit Scope(detail::Instance& instance) : instance_(&instance) {}

  // The component's next cell in call order: created from init on the first render, the same
  // cell on every later render. Call cell() the same number of times, in the same order, with
  // the same types on every render.
  template <class T, class... Init>
  Cell<T> cell(Init&&... init) {
    std::shared_ptr<detail::CellBase>& slot = next_cell_slot();
    if (!slot) {
      slot = std::make_shared<detail::CellState<T>>(core(), std::forward<Init>(init)...);
    } else if (slot->type_tag() != &detail::CellTag<T>::ID) {
      detail::contract_violation(
          "Scope::cell: cells must be made in the same order on each render");
    }
    return Cell<T>(std::static_pointer_cast<detail::CellState<T>>(slot));
  }

  // A handler whose identity stays the same across this component's renders and whose function
  // becomes fn on every render. It is found by where it is made (the call site, then the order of
  // calls from that site), so a handler made only under a condition takes no other's slot. A
  // handler not asked for in a render is dropped; asked for again later, it has a new identity.
  template <class... Args, class F>
  Handler<Args...> handler(F&& fn, std::source_location where = std::source_location::current()) {
    return stable_handler<Args...>(site_handler_slot(where), std::forward<F>(fn));
  }
  // The same, found by key: for handlers made per item of a list whose items come and go. Each
  // repeat of a key within one render has a slot of its own (the first, the second... of that
  // key), so two items that share a key still call their own closures.
  template <class... Args, class F>
  Handler<Args...> handler(std::string_view key, F&& fn) {
    return stable_handler<Args...>(keyed_handler_slot(key), std::forward<F>(fn));
  }

  // The T the tree was mounted with (see Context), or null when it was given none.
  template <class T>
  [[nodiscard]] const T* context() const {
    return mount_context().find<T>();
  }

  // Binds task to this component and posts its first step to the loop.
  void spawn(Task task);
  [[nodiscard]] Spawner spawner() const;
  [[nodiscard]] EventLoop& loop() const;
  // True during the component's first render.
  [[nodiscard]] bool first_render() const;

  struct HandlerSlot {
    const void* tag = nullptr;
    std::shared_ptr<void> handler;
  };

 private:
  template <class... Args>
  struct HandlerTag {
    static constexpr char ID = 0;
  };
  template <class... Args, class F>
  Handler<Args...> stable_handler(HandlerSlot& slot, F&& fn) {
    using H = Handler<Args...>;
    if (slot.tag != &HandlerTag<Args...>::ID) {
      slot.tag = &HandlerTag<Args...>::ID;
      slot.handler = std::make_shared<H>(typename H::Function(std::forward<F>(fn)));
      return *static_cast<H*>(slot.handler.get());
    }
    H& h = *static_cast<H*>(slot.handler.get());
    h.redirect(typename H::Function(std::forward<F>(fn)));
    return h;
  }
  std::shared_ptr<detail::CellBase>& next_cell_slot();
  HandlerSlot& site_handler_slot(const std::source_location& where);
  HandlerSlot& keyed_handler_slot(std::string_view key);
  [[nodiscard]] const Context& mount_context() const;
  [[nodiscard]] std::weak_ptr<detail::Core> core() const;

  detail::Instance* instance_;
};

namespace detail {
template <class F>
struct ComponentTraits;
template <class P>
struct ComponentTraits<Node (*)(Scope&, const P&)> {
  using Props = P;
};
template <>
struct ComponentTraits<Node (*)(Scope&)> {
  struct Props {
    bool operator==(const Props&) const = default;
  };
};

template <class P>
struct PropsOf final : PropsBase {
  explicit PropsOf(P p) : value(std::move(p)) {}
  [[nodiscard]] bool equals(const PropsBase& other) const override {
    return value == static_cast<const PropsOf&>(other).value;
  }
  P value;
};

template <auto F>
Node render_component(Scope& scope, const PropsBase& props) {
  using Traits = ComponentTraits<decltype(F)>;
  using P = typename Traits::Props;
  if constexpr (std::is_invocable_v<decltype(F), Scope&>) {
    (void)props;
    return F(scope);
  } else {
    return F(scope, static_cast<const PropsOf<P>&>(props).value);
  }
}

template <auto F>
struct ComponentTypeOf {
  static constexpr ComponentType VALUE{&render_component<F>};
};

Node make_component(const ComponentType* type, std::unique_ptr<PropsBase> props);
}  // namespace detail

// A component node for F, a function Node(Scope&, const Props&) or Node(Scope&).
template <auto F>
[[nodiscard]] Node component(typename detail::ComponentTraits<decltype(F)>::Props props) {
  using P = typename detail::ComponentTraits<decltype(F)>::Props;
  return detail::make_component(&detail::ComponentTypeOf<F>::VALUE,
                                std::make_unique<detail::PropsOf<P>>(std::move(props)));
}
template <auto F>
requires std::is_invocable_v<decltype(F), Scope&>
[[nodiscard]] Node component() {
  return component<F>({});
}

}  // namespace velmora::ui
