#pragma once

#include <string>
#include <string_view>
#include <velmora/ui/node.hpp>

namespace velmora::ui::detail {

// Elements written without a closing tag.
bool is_void_element(std::string_view tag);
void append_escaped(std::string& out, std::string_view s, bool in_attribute);
void write_open_tag(const ElementData& e, std::string& out);
void write_close_tag(const ElementData& e, std::string& out);
// Markup of node; head links written as <link> where they stand, or left out.
void write_markup(const Node& node, std::string& out, bool head_links);

}  // namespace velmora::ui::detail
