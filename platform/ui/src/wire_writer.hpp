/*
 * Builds a batch as one JSON array of arrays, each inner one holding an op code and its operands.
 * The op overloads close their own array, while the outer one stays open until take ends it and
 * resets the writer.
 */
#pragma once
// Writes mutation batches in the wire format of WIRE.md.

#include <cstdint>
#include <string>
#include <string_view>
#include <velmora/text/json.hpp>

namespace velmora::ui::detail {

// These numbers are what goes over the wire, so changing one changes the format.
enum class Op : std::uint8_t {
  create_element = 1,
  create_text = 2,
  set_attribute = 3,
  remove_attribute = 4,
  set_text = 5,
  insert = 6,
  move = 7,
  remove = 8,
  listen = 9,
  unlisten = 10,
  head_link = 11,
  set_property = 12,
};

class WireWriter {
 public:
  void op(Op code, std::uint32_t a) {
    begin(code);
    number(a);
    out_ += ']';
  }
  void op(Op code, std::uint32_t a, std::string_view s) {
    begin(code);
    number(a);
    out_ += ',';
    text::append_json_string(out_, s);
    out_ += ']';
  }
  void op(Op code, std::uint32_t a, std::string_view s, std::string_view t) {
    begin(code);
    number(a);
    out_ += ',';
    text::append_json_string(out_, s);
    out_ += ',';
    text::append_json_string(out_, t);
    out_ += ']';
  }
  void op(Op code, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    begin(code);
    number(a);
    out_ += ',';
    number(b);
    out_ += ',';
    number(c);
    out_ += ']';
  }
  [[nodiscard]] bool empty() const { return out_.empty(); }
  // The batch, and a fresh start.
  std::string take() {
    std::string batch;
    batch.swap(out_);
    // With no ops the result stays empty, which callers test for.
    if (!batch.empty()) {
      batch += ']';
    }
    return batch;
  }

 private:
  void begin(Op code) {
    // The first op also opens the batch: creating text 7 with content hi gives [[2,7,"hi"] and the
    // next op starts with a comma.
    out_ += out_.empty() ? "[[" : ",[";
    number(static_cast<std::uint32_t>(code));
    out_ += ',';
  }
  void number(std::uint32_t n) {
    // Ten digits hold the largest value, 4294967295. They are filled from the back, and the do
    // loop writes 0 as one digit.
    char buf[10];
    char* end = buf + sizeof buf;
    char* p = end;
    do {
      *--p = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    out_.append(p, end);
  }
  std::string out_;
};

}  // namespace velmora::ui::detail
