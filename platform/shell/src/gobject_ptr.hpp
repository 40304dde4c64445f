#pragma once
// Owns one reference to a GObject.

#include <glib-object.h>

#include <velmora/handle/c_handle.hpp>

namespace velmora::shell {

template <typename T>
using GObjectPtr = handle::CHandle<T, g_object_unref>;

}  // namespace velmora::shell
