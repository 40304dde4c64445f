// The test program's global allocation functions: malloc and free as the library's own would do,
// reporting each allocation to the calling thread's AllocationWatch.

#include "allocation_watch.hpp"

#include <cstdlib>
#include <new>

namespace velmora::testing {
namespace {
// Null at the start of each thread, so allocations on a thread without a watch go unreported.
thread_local AllocationWatch* t_watch = nullptr;
}  // namespace

AllocationWatch::AllocationWatch(std::size_t at_least) noexcept
    : at_least_{at_least}, outer_{t_watch} {
  // The chain of outer_ pointers works as a stack: watches must end in the reverse order of their
  // making, on the thread that made them.
  t_watch = this;
}

AllocationWatch::~AllocationWatch() {
  t_watch = outer_;
}

namespace {
// Reports before it allocates, so a request that malloc then refuses is counted too. note() must
// not allocate, or it would come back here without end.
void* allocate(std::size_t size) noexcept {
  if (AllocationWatch* watch = t_watch) {
    watch->note(size);
  }
  // malloc(0) may return null, which operator new would take for a failure. The watch still sees
  // the size 0.
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

}  // namespace velmora::testing

[[gnu::noinline]] void* operator new(std::size_t size) {
  if (void* p = velmora::testing::allocate(size)) {
    return p;
  }
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) {
  // Reported once, through the call to the single-object form.
  return operator new(size);
}
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return velmora::testing::allocate(size);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return velmora::testing::allocate(size);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
