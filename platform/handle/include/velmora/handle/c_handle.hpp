#pragma once
// A handle from a C library, owned by a std::unique_ptr that gives it back through the library's
// own release function. Naming the function as the deleter's template argument keeps the pointer
// as small as a raw one, where a function-pointer deleter would double it, and spares each library
// a hand-written deleter struct.

#include <memory>

namespace velmora::handle {

template <auto Release>
struct CDeleter {
  template <typename T>
  void operator()(T* handle) const noexcept {
    // Some release functions report a status (sf_close, BIO_free); at the end of a handle's life
    // there is nothing left to do with it.
    static_cast<void>(Release(handle));
  }
};

template <typename T, auto Release>
using CHandle = std::unique_ptr<T, CDeleter<Release>>;

}  // namespace velmora::handle
