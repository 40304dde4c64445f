#pragma once
// Just enough JSON for the wire format: arrays, strings and integers.

#include <cstddef>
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

// The value of the whole text, or an error description. A text holding more than `max_values`
// values (each array and each of its items counting one) is refused as soon as the parser gets
// there, before it has built them.
struct JsonResult {
  std::optional<JsonValue> value;
  std::string error;
};
JsonResult parse_json(std::string_view text, std::size_t max_values = SIZE_MAX);

}  // namespace velmora::ui::detail
