#pragma once
// The bridge's own test component (see playground.cpp).

#include <velmora/ui/component.hpp>

namespace velmora::test {

ui::Node Playground(ui::Scope& scope);

}  // namespace velmora::test
