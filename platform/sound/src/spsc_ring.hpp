#pragma once
// A fixed-capacity ring for one producer thread and one consumer thread. All memory is taken in
// the constructor, so pushing and popping never allocate, lock or block.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <memory>
#include <span>

namespace velmora::sound::detail {

template <typename T>
class SpscRing {
 public:
  // The capacity is rounded up to a power of two so indices wrap with a mask.
  explicit SpscRing(std::size_t min_capacity)
      : capacity_{std::bit_ceil(std::max<std::size_t>(min_capacity, 2))},
        mask_{capacity_ - 1},
        items_{std::make_unique<T[]>(capacity_)} {}

  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

  // Producer side.
  [[nodiscard]] std::size_t write_space() const noexcept {
    return capacity_ -
           (head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire));
  }
  std::size_t push(std::span<const T> values) noexcept {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t n = std::min(values.size(), write_space());
    for (std::size_t i = 0; i < n; ++i) {
      items_[(head + i) & mask_] = values[i];
    }
    head_.store(head + n, std::memory_order_release);
    return n;
  }
  bool push(const T& value) noexcept { return push(std::span<const T>{&value, 1}) == 1; }

  // Consumer side.
  [[nodiscard]] std::size_t read_available() const noexcept {
    return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
  }
  std::size_t pop(std::span<T> out) noexcept {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t n = std::min(out.size(), read_available());
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = items_[(tail + i) & mask_];
    }
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }
  bool pop(T& value) noexcept { return pop(std::span<T>{&value, 1}) == 1; }

 private:
  std::size_t capacity_;
  std::size_t mask_;
  std::unique_ptr<T[]> items_;
  // Apart, so the two threads do not fight over one cache line.
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace velmora::sound::detail
