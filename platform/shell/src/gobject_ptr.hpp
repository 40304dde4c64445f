#pragma once
// Owns one reference to a GObject.

#include <glib-object.h>

#include <memory>

namespace velmora::shell {

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace velmora::shell
