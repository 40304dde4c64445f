// Feeds arbitrary bytes to the catalog document reader. Besides the sanitizers, a document that
// reads must read to the same songs again when written back in either record form, and the lo-fi
// selection of it must be an in-order pick of at most eight lo-fi songs.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tracks.hpp"

namespace {

// Names the broken rule on stderr before aborting, since the abort alone, which the fuzzer records
// as a crash, would not tell which check failed.
void check(bool condition, const char* what) {
  if (!condition) {
    fmt::print(stderr, "broken: {}\n", what);
    std::abort();
  }
}

// Writes text as a JSON string. Quotes and backslashes get a backslash, bytes below 0x20 become
// four-digit escapes (a newline ends in 000a), and all others, UTF-8 sequences included, pass
// through unchanged.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out + '"';
}

// The array form relies on position, id first and file_url last, inside one outer array. The
// object form names its fields and lists them in the reverse order, so a reader that went by
// position there would fail the round trip.
std::string written(const velmora::SongsResponse& response, bool array_form) {
  std::string out = array_form ? "[[" : "{\"data\":[";
  for (const auto& t : response.data) {
    if (array_form) {
      out += fmt::format("[{},{},{},{},{},{}],", t.id, quoted(t.title), quoted(t.artist),
                         quoted(t.category), t.duration, quoted(t.file_url));
    } else {
      out += fmt::format(
          R"({{"file_url":{},"duration":{},"category":{},"artist":{},"title":{},"id":{}}},)",
          quoted(t.file_url), t.duration, quoted(t.category), quoted(t.artist), quoted(t.title),
          t.id);
    }
  }
  // Each record ends in a comma, so the last one is dropped. With no songs the last character is
  // the opening bracket, which must stay.
  if (!response.data.empty()) {
    out.pop_back();
  }
  return out + (array_form ? "]]" : "]}");
}

// Decides independently of the selection under test. Only ASCII case is ignored: "LoFi" matches,
// while "lo-fi" has five bytes and fails at once.
bool is_lofi(std::string_view category) {
  if (category.size() != 4) {
    return false;
  }
  std::string lower{category};
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
  }
  return lower == "lofi";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  auto read = velmora::read_songs_response(json);
  if (!read) {
    return 0;
  }
  for (const bool array_form : {false, true}) {
    const auto again = velmora::read_songs_response(written(*read, array_form));
    check(again.has_value() && *again == *read, "a written document reads back the same");
  }
  const auto offered = velmora::lofi_chill_tracks(read->data);
  check(offered.size() <= velmora::MAX_OFFERED_TRACKS, "at most eight songs offered");
  // Index of the first catalog song not yet accounted for. With categories lofi, jazz, LOFI, the
  // first pick moves it to 1, and the second steps over jazz, matches at 2 and leaves it at 3.
  // Equal songs are matched one by one, because each match moves past its entry.
  std::size_t next = 0;
  for (const auto& track : offered) {
    check(is_lofi(track.category), "only lo-fi songs offered");
    while (next < read->data.size() && !(read->data[next] == track)) {
      check(!is_lofi(read->data[next].category), "no lo-fi song skipped");
      ++next;
    }
    check(next < read->data.size(), "offered songs in catalog order");
    ++next;
  }
  // Fewer than the maximum means the selection ran out of songs, so the rest of the catalog may
  // hold no lo-fi. A full selection may leave some behind.
  if (offered.size() < velmora::MAX_OFFERED_TRACKS) {
    for (; next < read->data.size(); ++next) {
      check(!is_lofi(read->data[next].category), "no lo-fi song left behind");
    }
  }
  return 0;
}
