#pragma once
// Just enough JSON for the wire format: arrays, strings and integers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::ui::detail {

struct JsonValue {
  enum class Kind : std::uint8_t { number, string, array } kind = Kind::number;
  std::int64_t number = 0;
  std::string string;
  std::vector<JsonValue> items;
};

// The value of the whole text, or an error description.
struct JsonResult {
  std::optional<JsonValue> value;
  std::string error;
};
JsonResult parse_json(std::string_view text);

}  // namespace velmora::ui::detail
