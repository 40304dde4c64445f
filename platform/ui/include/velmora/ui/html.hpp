#pragma once
// Rendering a tree to HTML from scratch, without a renderer (a reference for benchmarks, and for
// tests that want markup).

#include <string>
#include <velmora/ui/node.hpp>

namespace velmora::ui {

// Renders every component of root (each a fresh instance: cells it makes start at their initial
// values, tasks it spawns are dropped unstarted) and writes the body markup: elements with
// attributes in order and texts escaped. Head links are written where they stand as `<link>`.
// Property values are written as a `value` attribute.
[[nodiscard]] std::string render_to_html(Node root);

// Appends the markup of an already rendered (or component-free) node to out.
void write_html(const Node& node, std::string& out);

}  // namespace velmora::ui
