#pragma once
// JSON string literals for the texts the program writes into JSON: the page's mutation batches
// and the local catalog's listing.

#include <string>
#include <string_view>

namespace velmora::text {

// Appends `s` as one JSON string literal, quotes included. Quote, backslash and control
// characters are escaped; every malformed UTF-8 sequence becomes U+FFFD, as a browser decoding the
// text would show it, because a reader that meets invalid UTF-8 may drop the whole document.
void append_json_string(std::string& out, std::string_view s);

[[nodiscard]] std::string json_string(std::string_view s);

}  // namespace velmora::text
