#pragma once
// Reactive state cells.

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::ui {

namespace detail {
class Core;

// What every cell shares: who read it during their last render, and the renderer to tell.
class CellBase {
 public:
  CellBase(const void* type_tag, std::weak_ptr<Core> core)
      : type_tag_(type_tag), core_(std::move(core)) {}
  CellBase(const CellBase&) = delete;
  CellBase& operator=(const CellBase&) = delete;
  virtual ~CellBase() = default;

  [[nodiscard]] const void* type_tag() const { return type_tag_; }

  // Subscribes the component being rendered, if any. Refuses (ends the program) while the
  // value is lent out by Cell::update.
  void note_read();
  // Schedules a render of every component that read the cell during its last render.
  void note_written();
  void begin_exclusive();
  void end_exclusive() { exclusive_ = false; }

 private:
  struct Subscriber {
    std::uint64_t instance;
    std::uint64_t render;  // the render of that instance that read the cell
  };
  const void* type_tag_;
  std::weak_ptr<Core> core_;
  std::vector<Subscriber> subscribers_;
  bool exclusive_ = false;
};

template <class T>
struct CellTag {
  static constexpr char ID = 0;
};

template <class T>
class CellState final : public CellBase {
 public:
  template <class... A>
  explicit CellState(std::weak_ptr<Core> core, A&&... init)
      : CellBase(&CellTag<T>::ID, std::move(core)), value(std::forward<A>(init)...) {}
  T value;
};
}  // namespace detail

// A handle to one reactive state cell, made by Scope::cell. Cheap to copy; two handles are equal
// when they name the same cell. UI thread only.
//
// Reading during a render subscribes the component being rendered: a later write schedules a
// render of every component that read the cell during its last render, coalesced into one
// render per component per loop turn. Writing always schedules, even when the value is equal.
template <class T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(std::shared_ptr<detail::CellState<T>> state) : state_(std::move(state)) {}

  [[nodiscard]] T get() const requires std::is_copy_constructible_v<T> {
    state_->note_read();
    return state_->value;
  }
  // Calls f with the value, for values that are not copied (or are costly to copy).
  template <class F>
  decltype(auto) read(F&& f) const {
    state_->note_read();
    return std::forward<F>(f)(std::as_const(state_->value));
  }
  void set(T value) const {
    state_->value = std::move(value);
    state_->note_written();
  }
  // In-place mutation (the audio engine): f gets the value exclusively for the length of the
  // call; touching the same cell again inside f is a programming error that ends the program.
  // Counts as a write.
  template <class F>
  decltype(auto) update(F&& f) const {
    state_->begin_exclusive();
    struct Release {
      detail::CellState<T>* s;
      ~Release() {
        s->end_exclusive();
        s->note_written();
      }
    } release{state_.get()};
    return std::forward<F>(f)(state_->value);
  }

  [[nodiscard]] bool valid() const { return state_ != nullptr; }
  friend bool operator==(const Cell& a, const Cell& b) { return a.state_ == b.state_; }

 private:
  std::shared_ptr<detail::CellState<T>> state_;
};

}  // namespace velmora::ui
