/*
 * Turns a JSON message from the page, of the form [node, "name", "payload"], into an Event, or
 * into a text saying why it was refused. parse_event checks the size first, then has parse_json
 * read the text into a tree of values, and last checks the tree's shape and the range of the node
 * id. The parser goes through the text once by recursive descent, with limits on nesting and on
 * the number of values. Failures travel back as false or as an error result, not as exceptions.
 */
#include <velmora/ui/renderer.hpp>

#include "json_lite.hpp"

namespace velmora::ui {

namespace detail {
namespace {

// Reads only what an event can hold: arrays, strings and whole numbers. Objects, true, false and
// null end in "unexpected character". After a failure the position and depth are left as they
// were, so a parser is used for one text only.
class Parser {
 public:
  Parser(std::string_view text, std::size_t max_values) : s_(text), values_left_(max_values) {}

  bool value(JsonValue& out) {
    // Bounds the recursion between value and array, and with it the stack: 64 levels pass and the
    // 65th fails.
    if (++depth_ > 64) {
      return fail("nested too deep");
    }
    // Arrays count as values too, so [1,"a","b"] uses up four.
    if (values_left_ == 0) {
      return fail("too many values");
    }
    --values_left_;
    skip_space();
    if (pos_ >= s_.size()) {
      return fail("unexpected end");
    }
    const char c = s_[pos_];
    bool ok = false;
    if (c == '[') {
      ok = array(out);
    } else if (c == '"') {
      out.kind = JsonValue::Kind::string;
      ok = string(out.string);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      ok = number(out);
    } else {
      ok = fail("unexpected character");
    }
    --depth_;
    return ok;
  }
  bool at_end() {
    skip_space();
    return pos_ == s_.size();
  }
  std::string error;

 private:
  bool fail(const char* what) {
    if (error.empty()) {
      error = std::string(what) + " at offset " + std::to_string(pos_);
    }
    return false;
  }
  void skip_space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) {
      ++pos_;
    }
  }
  bool array(JsonValue& out) {
    out.kind = JsonValue::Kind::array;
    ++pos_;
    skip_space();
    // The empty array is accepted only here. After a comma the loop demands a value, so [1,] fails
    // on the bracket.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      JsonValue item;
      if (!value(item)) {
        return false;
      }
      out.items.push_back(std::move(item));
      skip_space();
      if (pos_ >= s_.size()) {
        return fail("unterminated array");
      }
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return fail("expected , or ]");
    }
  }
  bool number(JsonValue& out) {
    out.kind = JsonValue::Kind::number;
    bool negative = false;
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    const std::size_t digits_start = pos_;
    std::int64_t n = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      // Checked before multiplying, as signed overflow is undefined. The limit is
      // 922337203685477579; times ten plus a 9 that gives 9223372036854775799, which still fits. A
      // few values at the very top of the range are refused as well.
      if (n > (INT64_MAX - 9) / 10) {
        return fail("number too large");
      }
      n = n * 10 + (s_[pos_] - '0');
      ++pos_;
    }
    // Catches a minus sign with no digit after it.
    if (pos_ == digits_start) {
      return fail("expected digits");
    }
    if (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) {
      return fail("only integers are expected");
    }
    // Cannot overflow, since n is at most INT64_MAX.
    out.number = negative ? -n : n;
    return true;
  }
  bool hex4(std::uint32_t& out) {
    // One check covers all four reads in the loop.
    if (pos_ + 4 > s_.size()) {
      return fail("short \\u escape");
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      std::uint32_t d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail("bad \\u escape");
      }
      // For 00e9 the value goes 0, 0, 14, 233.
      out = out * 16 + d;
    }
    return true;
  }
  // Expects a code point up to 0x10FFFF that is not a surrogate, which string makes sure of. 0xE9
  // falls in the second range and becomes the bytes 0xC3 0xA9.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool string(std::string& out) {
    ++pos_;
    for (;;) {
      if (pos_ >= s_.size()) {
        return fail("unterminated string");
      }
      const char c = s_[pos_++];
      if (c == '"') {
        return true;
      }
      // Where char is signed, bytes of multi-byte UTF-8 characters are negative and would look
      // like control characters without the cast. They are copied as they stand.
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail("control character in string");
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) {
        return fail("unterminated escape");
      }
      const char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) {
            return false;
          }
          if (cp >= 0xD800 && cp < 0xDC00) {
            std::uint32_t low = 0;
            if (pos_ + 2 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              return fail("lone surrogate");
            }
            pos_ += 2;
            if (!hex4(low) || low < 0xDC00 || low >= 0xE000) {
              return fail("lone surrogate");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return fail("lone surrogate");
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return fail("bad escape");
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::size_t values_left_;
};

}  // namespace

JsonResult parse_json(std::string_view text, std::size_t max_values) {
  Parser parser(text, max_values);
  JsonValue v;
  if (!parser.value(v)) {
    return {std::nullopt, parser.error};
  }
  // value stops after the first complete value, so without this check [1] followed by more text
  // would be accepted.
  if (!parser.at_end()) {
    return {std::nullopt, "trailing content"};
  }
  return {std::move(v), {}};
}

}  // namespace detail

std::expected<Event, std::string> parse_event(std::string_view json) {
  // The page is not trusted to be small: a message is measured before it is read, and reading
  // stops at the values an event has.
  if (json.size() > MAX_EVENT_BYTES) {
    return std::unexpected("event is larger than " + std::to_string(MAX_EVENT_BYTES) + " bytes");
  }
  // Four values are the outer array and its three items; a fifth stops the parse.
  detail::JsonResult r = detail::parse_json(json, 4);
  if (!r.value) {
    return std::unexpected("event is not JSON: " + r.error);
  }
  const detail::JsonValue& v = *r.value;
  using K = detail::JsonValue::Kind;
  // The order matters: the items are looked at only once the size is known to be 3.
  if (v.kind != K::array || v.items.size() != 3 || v.items[0].kind != K::number ||
      v.items[1].kind != K::string || v.items[2].kind != K::string) {
    return std::unexpected(std::string("event is not [node, \"name\", \"payload\"]"));
  }
  // Checked while the number is still 64 bits wide, so -1 or 4294967296 is refused before the cast
  // to NodeId could turn it into another node's id.
  if (v.items[0].number < 0 || v.items[0].number > static_cast<std::int64_t>(UINT32_MAX)) {
    return std::unexpected(std::string("event node id out of range"));
  }
  return Event{static_cast<NodeId>(v.items[0].number), v.items[1].string, v.items[2].string};
}

}  // namespace velmora::ui
