#pragma once
// Quotes text as a JavaScript string literal, safe inside a script and inside an HTML <script>.

#include <string>
#include <string_view>

namespace velmora::shell {

std::string js_string(std::string_view text);

}  // namespace velmora::shell
