#pragma once
// Watches the allocations made on one thread, to show that a large buffer was not copied or that
// nothing larger than expected was reserved. Counts only in a test program built with
// allocation_watch.cpp, which replaces the global operator new to report each allocation here.

#include <cstddef>
#include <cstdint>

namespace velmora::testing {

// Sees the allocations of the thread that made it, for as long as it lives; watches may nest, and
// only the innermost sees. Other threads are not watched: a test runs the code it measures on its
// own thread and leaves out, say, the I/O thread that reads a download.
class AllocationWatch {
 public:
  // `at_least`: the size from which an allocation counts in count().
  explicit AllocationWatch(std::size_t at_least = SIZE_MAX) noexcept;
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;
  ~AllocationWatch();

  // Allocations of at least `at_least` bytes since the watch began or was reset.
  [[nodiscard]] int count() const noexcept { return count_; }
  // The largest allocation since the watch began or was reset; 0 for none.
  [[nodiscard]] std::size_t largest() const noexcept { return largest_; }
  void reset() noexcept {
    count_ = 0;
    largest_ = 0;
  }

  // Called by the replaced operator new for each allocation on the watched thread.
  void note(std::size_t size) noexcept {
    if (size >= at_least_) {
      ++count_;
    }
    if (size > largest_) {
      largest_ = size;
    }
  }

 private:
  std::size_t at_least_;
  int count_ = 0;
  std::size_t largest_ = 0;
  AllocationWatch* outer_;
};

}  // namespace velmora::testing
