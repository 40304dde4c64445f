#include "tracks.hpp"

#include <simdjson.h>

#include <array>
#include <cstring>
#include <memory>
#include <utility>
#include <velmora/text/ascii.hpp>

namespace velmora {

// ---- Reading the catalog document ------------------------------------------------------------

namespace {

namespace dom = simdjson::dom;

using Status = std::expected<void, ReadError>;

// Field order is declaration order: the array form of a record lists its values in this order.
constexpr std::array<std::string_view, 6> TRACK_KEYS{"id",       "title",    "artist",
                                                     "category", "duration", "file_url"};
constexpr std::string_view DATA_KEY = "data";

// Index of a Track key in TRACK_KEYS, or TRACK_KEYS.size() for a key the record does not list.
// Each comparison has a constant length, so the compiler inlines it: this runs for every key of
// every song.
std::size_t track_field(std::string_view key) noexcept {
  constexpr std::size_t NONE = TRACK_KEYS.size();
  const auto is = [key](std::size_t field) { return key == TRACK_KEYS[field]; };
  switch (key.size()) {
    case 2:
      return is(0) ? 0 : NONE;
    case 5:
      return is(1) ? 1 : NONE;
    case 6:
      return is(2) ? 2 : NONE;
    case 8:
      return is(3) ? 3 : is(4) ? 4 : is(5) ? 5 : NONE;
    default:
      return NONE;
  }
}

struct Reader {
  static Status read_unsigned(dom::element value, std::uint64_t& out) {
    switch (value.type()) {
      case dom::element_type::UINT64:
        out = value.get_uint64().value_unsafe();
        return {};
      case dom::element_type::INT64: {
        const std::int64_t number = value.get_int64().value_unsafe();
        if (number < 0) {
          return std::unexpected(ReadError::not_an_unsigned_integer);
        }
        out = static_cast<std::uint64_t>(number);
        return {};
      }
      default:  // fractions and exponents come back as DOUBLE; strings, null and the rest too
        return std::unexpected(ReadError::not_an_unsigned_integer);
    }
  }

  static Status read_text(dom::element value, std::string& out) {
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) {
      return std::unexpected(ReadError::not_a_string);
    }
    out = std::string{text};
    return {};
  }

  static Status read_track_field(Track& track, std::size_t field, dom::element value) {
    switch (field) {
      case 0:
        return read_unsigned(value, track.id);
      case 1:
        return read_text(value, track.title);
      case 2:
        return read_text(value, track.artist);
      case 3:
        return read_text(value, track.category);
      case 4:
        return read_unsigned(value, track.duration);
      default:
        return read_text(value, track.file_url);
    }
  }

  static Status read_track(dom::element element, Track& track) {
    if (dom::array values; element.get_array().get(values) == simdjson::SUCCESS) {
      if (values.size() != TRACK_KEYS.size()) {
        return std::unexpected(ReadError::wrong_value_count);
      }
      std::size_t field = 0;
      for (dom::element value : values) {
        if (auto status = read_track_field(track, field++, value); !status) {
          return status;
        }
      }
      return {};
    }
    dom::object fields;
    if (element.get_object().get(fields) != simdjson::SUCCESS) {
      return std::unexpected(ReadError::not_a_record);
    }
    unsigned seen = 0;  // one bit per field
    for (dom::key_value_pair pair : fields) {
      const std::size_t field = track_field(pair.key);
      if (field == TRACK_KEYS.size()) {
        continue;  // the catalog may add fields freely
      }
      const unsigned bit = 1U << field;
      if ((seen & bit) != 0) {
        return std::unexpected(ReadError::duplicate_key);
      }
      seen |= bit;
      if (auto status = read_track_field(track, field, pair.value); !status) {
        return status;
      }
    }
    if (seen != (1U << TRACK_KEYS.size()) - 1) {
      return std::unexpected(ReadError::missing_key);
    }
    return {};
  }

  static Status read_data(dom::element element, std::vector<Track>& tracks) {
    dom::array songs;
    if (element.get_array().get(songs) != simdjson::SUCCESS) {
      return std::unexpected(ReadError::not_a_list);
    }
    // No room is made ahead from the DOM's count: it saturates on huge arrays, and a record of
    // a few hundred bytes would be reserved for every two bytes of "0,". The list grows with
    // the records actually read.
    for (dom::element song : songs) {
      Track track;  // default- rather than value-initialized: no zero fill before the fields
      if (auto status = read_track(song, track); !status) {
        return status;
      }
      tracks.push_back(std::move(track));
    }
    return {};
  }

  static Status read_envelope(dom::element root, SongsResponse& response) {
    if (dom::array values; root.get_array().get(values) == simdjson::SUCCESS) {
      if (values.size() != 1) {
        return std::unexpected(ReadError::wrong_value_count);
      }
      return read_data(*values.begin(), response.data);
    }
    dom::object fields;
    if (root.get_object().get(fields) != simdjson::SUCCESS) {
      return std::unexpected(ReadError::not_a_record);
    }
    bool seen = false;
    for (dom::key_value_pair pair : fields) {
      if (pair.key != DATA_KEY) {
        continue;
      }
      if (seen) {
        return std::unexpected(ReadError::duplicate_key);
      }
      seen = true;
      if (auto status = read_data(pair.value, response.data); !status) {
        return status;
      }
    }
    if (!seen) {
      return std::unexpected(ReadError::missing_key);
    }
    return {};
  }
};

// The DOM reads "-0" as the integer 0 and keeps no trace of the sign, yet a negative zero is no
// unsigned integer. Before the one parse, each "-0" number token (never text inside a string) in
// the parser's copy of the document becomes "-1": the same length, a negative integer wherever an
// unsigned one is required, and still a number wherever any value goes.
void mark_negative_zeros(char* text, std::size_t size) noexcept {
  bool in_string = false;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '-' && i + 1 < size && text[i + 1] == '0') {
      // "-0.5", "-0e1" and the invalid "-05" go to the parser as they are.
      const char next = i + 2 < size ? text[i + 2] : ' ';
      if (next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == ',' ||
          next == ']' || next == '}') {
        text[i + 1] = '1';
      }
    }
  }
}

}  // namespace

std::string_view describe(ReadError error) noexcept {
  switch (error) {
    case ReadError::invalid_json:
      return "not a single JSON value";
    case ReadError::not_a_record:
      return "a record is neither an object nor an array";
    case ReadError::not_a_list:
      return "\"data\" is not an array";
    case ReadError::missing_key:
      return "a required key is missing";
    case ReadError::duplicate_key:
      return "a key is given twice";
    case ReadError::wrong_value_count:
      return "an array record holds the wrong number of values";
    case ReadError::not_an_unsigned_integer:
      return "an integer field is not an integer from 0 to 2^64 - 1";
    case ReadError::not_a_string:
      return "a text field is not a string";
  }
  return "unknown error";
}

struct SongsReader::Parser {
  dom::parser dom;
  std::unique_ptr<char[]> marked;  // a padded copy of a document that holds "-0"
  std::size_t marked_capacity = 0;
};

SongsReader::SongsReader() : parser_(std::make_unique<Parser>()) {}
SongsReader::~SongsReader() = default;
SongsReader::SongsReader(SongsReader&&) noexcept = default;
SongsReader& SongsReader::operator=(SongsReader&&) noexcept = default;

std::expected<SongsResponse, ReadError> SongsReader::read(std::string_view json) {
  // An empty view may carry no pointer at all, and the parser copies from it regardless.
  const char* text = json.data() != nullptr ? json.data() : "";
  bool copy = true;  // the parser copies the text into its own padded buffer
  if (json.find("-0") != std::string_view::npos) {
    // Real catalogs never hold "-0": only then is the copy made here, to be marked.
    if (parser_->marked_capacity < json.size()) {
      parser_->marked = std::make_unique<char[]>(json.size() + simdjson::SIMDJSON_PADDING);
      parser_->marked_capacity = json.size();
    }
    std::memcpy(parser_->marked.get(), text, json.size());
    mark_negative_zeros(parser_->marked.get(), json.size());
    text = parser_->marked.get();
    copy = false;
  }
  dom::element root;
  // The DOM rejects anything but whitespace after the root.
  if (parser_->dom.parse(text, json.size(), copy).get(root) != simdjson::SUCCESS) {
    return std::unexpected(ReadError::invalid_json);
  }
  SongsResponse response;
  if (auto status = Reader::read_envelope(root, response); !status) {
    return std::unexpected(status.error());
  }
  return response;
}

std::expected<SongsResponse, ReadError> read_songs_response(std::string_view json) {
  return SongsReader{}.read(json);
}

// ---- Selection -------------------------------------------------------------------------------

namespace {

bool is_lofi(std::string_view category) noexcept {
  return text::equals_ignoring_ascii_case(category, "lofi");
}

}  // namespace

std::vector<Track> lofi_chill_tracks(std::vector<Track> tracks) {
  // Kept songs are moved to the front of the consumed list, so nothing is allocated.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < tracks.size() && kept < MAX_OFFERED_TRACKS; ++i) {
    if (is_lofi(tracks[i].category)) {
      if (i != kept) {
        tracks[kept] = std::move(tracks[i]);
      }
      ++kept;
    }
  }
  tracks.erase(tracks.begin() + static_cast<std::ptrdiff_t>(kept), tracks.end());
  return tracks;
}

}  // namespace velmora
