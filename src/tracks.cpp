#include "tracks.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <array>
#include <utility>
#include <velmora/url/url.hpp>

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

// The DOM reads "-0" as the integer 0 and keeps no trace of the sign, so a zero in an integer
// field is noted and the text checked for a negative zero afterwards (see below).
struct Reader {
  bool saw_zero = false;

  Status read_unsigned(dom::element value, std::uint64_t& out) {
    switch (value.type()) {
      case dom::element_type::UINT64:
        out = value.get_uint64().value_unsafe();
        return {};
      case dom::element_type::INT64: {
        const std::int64_t number = value.get_int64().value_unsafe();
        if (number < 0) {
          return std::unexpected(ReadError::not_an_unsigned_integer);
        }
        saw_zero = saw_zero || number == 0;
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

  Status read_track_field(Track& track, std::size_t field, dom::element value) {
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

  Status read_track(dom::element element, Track& track) {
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

  Status read_data(dom::element element, std::vector<Track>& tracks) {
    dom::array songs;
    if (element.get_array().get(songs) != simdjson::SUCCESS) {
      return std::unexpected(ReadError::not_a_list);
    }
    tracks.reserve(songs.size());  // the DOM's count saturates on huge arrays: a hint only
    for (dom::element song : songs) {
      Track track;  // default- rather than value-initialized: no zero fill before the fields
      if (auto status = read_track(song, track); !status) {
        return status;
      }
      tracks.push_back(std::move(track));
    }
    return {};
  }

  Status read_envelope(dom::element root, SongsResponse& response) {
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

// Second look at a document the DOM has already read: true when an "id" or "duration" token is
// "-0". Only taken when such a field read 0 and the text holds "-0", which real catalogs never do.
// The structure is known to be valid here, so it walks straight to the integer tokens.
namespace ondemand = simdjson::ondemand;

bool negative_token(ondemand::value value) {
  const std::string_view token = value.raw_json_token();
  return !token.empty() && token.front() == '-';
}

bool track_has_negative_zero(ondemand::value song) {
  ondemand::json_type type{};
  if (song.type().get(type) != simdjson::SUCCESS) {
    return true;
  }
  if (type == ondemand::json_type::array) {
    std::size_t field = 0;
    for (auto value : song.get_array()) {
      ondemand::value v;
      if (value.get(v) != simdjson::SUCCESS) {
        return true;
      }
      if ((field == 0 || field == 4) && negative_token(v)) {
        return true;
      }
      ++field;
    }
    return false;
  }
  for (auto pair : song.get_object()) {
    ondemand::field f;
    std::string_view key;
    if (std::move(pair).get(f) != simdjson::SUCCESS ||
        f.unescaped_key().get(key) != simdjson::SUCCESS) {
      return true;
    }
    if ((key == TRACK_KEYS[0] || key == TRACK_KEYS[4]) && negative_token(f.value())) {
      return true;
    }
  }
  return false;
}

bool data_has_negative_zero(ondemand::value data) {
  for (auto song : data.get_array()) {
    ondemand::value v;
    if (song.get(v) != simdjson::SUCCESS || track_has_negative_zero(v)) {
      return true;
    }
  }
  return false;
}

bool has_negative_zero(std::string_view json) {
  const simdjson::padded_string padded(json);
  ondemand::parser parser;
  ondemand::document doc;
  ondemand::json_type type{};
  if (parser.iterate(padded).get(doc) != simdjson::SUCCESS ||
      doc.type().get(type) != simdjson::SUCCESS) {
    return true;
  }
  if (type == ondemand::json_type::array) {
    ondemand::value data;
    return doc.at(0).get(data) != simdjson::SUCCESS || data_has_negative_zero(data);
  }
  for (auto pair : doc.get_object()) {
    ondemand::field f;
    std::string_view key;
    if (std::move(pair).get(f) != simdjson::SUCCESS ||
        f.unescaped_key().get(key) != simdjson::SUCCESS) {
      return true;
    }
    if (key == DATA_KEY) {
      return data_has_negative_zero(f.value());
    }
  }
  return false;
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
};

SongsReader::SongsReader() : parser_(std::make_unique<Parser>()) {}
SongsReader::~SongsReader() = default;
SongsReader::SongsReader(SongsReader&&) noexcept = default;
SongsReader& SongsReader::operator=(SongsReader&&) noexcept = default;

std::expected<SongsResponse, ReadError> SongsReader::read(std::string_view json) {
  dom::element root;
  // The parser copies the text into its own padded buffer; the DOM rejects anything but
  // whitespace after the root.
  // An empty view may carry no pointer at all, and the parser copies from it regardless.
  const char* text = json.data() != nullptr ? json.data() : "";
  if (parser_->dom.parse(text, json.size(), true).get(root) != simdjson::SUCCESS) {
    return std::unexpected(ReadError::invalid_json);
  }
  Reader reader;
  SongsResponse response;
  if (auto status = reader.read_envelope(root, response); !status) {
    return std::unexpected(status.error());
  }
  if (reader.saw_zero && json.find("-0") != std::string_view::npos && has_negative_zero(json)) {
    return std::unexpected(ReadError::not_an_unsigned_integer);
  }
  return response;
}

std::expected<SongsResponse, ReadError> read_songs_response(std::string_view json) {
  return SongsReader{}.read(json);
}

// ---- Selection -------------------------------------------------------------------------------

namespace {

bool is_lofi(std::string_view category) noexcept {
  constexpr std::string_view LOFI = "lofi";
  if (category.size() != LOFI.size()) {
    return false;
  }
  for (std::size_t i = 0; i < LOFI.size(); ++i) {
    char c = category[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != LOFI[i]) {
      return false;
    }
  }
  return true;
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

// ---- Catalog client ----------------------------------------------------------------------------

namespace {

std::string songs_endpoint(const CatalogService& service) {
  return service.base_url + "/api/songs";
}

// The catalog's body as text for the reader; the bytes are not copied. An empty body still points
// somewhere: the parser copies from the pointer even when there is nothing to copy.
std::string_view as_text(const std::vector<std::uint8_t>& body) {
  if (body.empty()) {
    return "";
  }
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

TracksResult tracks_from(http::Result response) {
  if (!response) {
    const auto& error = response.error();
    switch (error.kind) {
      case http::ErrorKind::status:
        return std::unexpected("The song catalog returned an error: " + error.description());
      case http::ErrorKind::body:
      case http::ErrorKind::decode:
        return std::unexpected("Could not read the song catalog JSON: " + error.description());
      case http::ErrorKind::builder:
      case http::ErrorKind::request:
      case http::ErrorKind::redirect:
        break;
    }
    return std::unexpected("Could not connect to the song catalog: " + error.description());
  }
  auto document = read_songs_response(as_text(response->body));
  if (!document) {
    // Which rule the document broke is not the user's concern: one description covers them all.
    const http::Error decoding{.kind = http::ErrorKind::decode};
    return std::unexpected("Could not read the song catalog JSON: " + decoding.description());
  }
  return lofi_chill_tracks(std::move(document->data));
}

TrackAudioResult audio_from(const std::string& title, http::Result response) {
  if (!response) {
    const auto& error = response.error();
    switch (error.kind) {
      case http::ErrorKind::status:
        return std::unexpected(
            fmt::format("The server could not deliver '{}': {}", title, error.description()));
      case http::ErrorKind::body:
      case http::ErrorKind::decode:
        return std::unexpected(
            fmt::format("Could not read audio for '{}': {}", title, error.description()));
      case http::ErrorKind::builder:
      case http::ErrorKind::request:
      case http::ErrorKind::redirect:
        break;
    }
    return std::unexpected(fmt::format("Could not load '{}': {}", title, error.description()));
  }
  // The one copy of the bytes was made as they arrived; the buffer takes them over.
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(response->body));
}

// The URL of a song's audio, or the message that stops the download before anything is sent.
std::expected<std::string, std::string> audio_url(const Track& track,
                                                  const CatalogService& service) {
  const auto& path = track.file_url;
  if (path.empty() || path.front() != '/') {
    return std::unexpected(
        fmt::format("The audio path for '{}' is not a valid local path.", track.title));
  }
  const auto base = url::parse(service.base_url);
  if (!base) {
    return std::unexpected(
        fmt::format("The audio base URL is invalid: {}", url::describe(base.error())));
  }
  const auto resolved = url::parse(path, *base);
  if (!resolved) {
    return std::unexpected(fmt::format("The URL for '{}' is invalid: {}", track.title,
                                       url::describe(resolved.error())));
  }
  // The port counts too: a path such as "//catalog-host:2375/x" must not reach another service
  // on the catalog's machine.
  if (resolved->scheme() != "https" || resolved->hostname() != base->hostname() ||
      resolved->port_or_default() != base->port_or_default()) {
    return std::unexpected(
        fmt::format("The audio URL for '{}' must belong to the Velmora API.", track.title));
  }
  return std::string{resolved->href()};
}

}  // namespace

std::expected<http::Client, std::string> http_client(const CatalogService& service) {
  // The extra CA vouches for the catalog's host only.
  const auto base = url::parse(service.base_url);
  auto client = http::Client::create({.timeout = service.timeout,
                                      .extra_ca_pem = service.extra_ca_pem,
                                      .extra_ca_host = base ? std::string{base->hostname()} : ""});
  if (!client) {
    return std::unexpected("Could not configure the HTTP client: " + client.error().description());
  }
  return std::move(*client);
}

void fetch_tracks(std::move_only_function<void(TracksResult)> done, const CatalogService& service) {
  auto client = http_client(service);
  if (!client) {
    done(std::unexpected(std::move(client.error())));
    return;
  }
  client->get(songs_endpoint(service), [done = std::move(done)](http::Result response) mutable {
    done(tracks_from(std::move(response)));
  });
}

void fetch_track_audio(const Track& track, std::move_only_function<void(TrackAudioResult)> done,
                       const CatalogService& service) {
  auto target = audio_url(track, service);
  if (!target) {
    done(std::unexpected(std::move(target.error())));
    return;
  }
  auto client = http_client(service);
  if (!client) {
    done(std::unexpected(std::move(client.error())));
    return;
  }
  client->get(std::move(*target),
              [title = track.title, done = std::move(done)](http::Result response) mutable {
                done(audio_from(title, std::move(response)));
              });
}

ui::Completion<TracksResult> fetch_tracks(const CatalogService& service) {
  ui::Completion<TracksResult> completion;
  fetch_tracks([completion](TracksResult result) { completion.complete(std::move(result)); },
               service);
  return completion;
}

ui::Completion<TrackAudioResult> fetch_track_audio(const Track& track,
                                                   const CatalogService& service) {
  ui::Completion<TrackAudioResult> completion;
  fetch_track_audio(
      track, [completion](TrackAudioResult result) { completion.complete(std::move(result)); },
      service);
  return completion;
}

}  // namespace velmora
