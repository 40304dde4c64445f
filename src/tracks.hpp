#pragma once
// The catalog module: the song records with their strict JSON form, the lo-fi selection rule, and
// the client that lists the catalog and downloads songs over HTTPS.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <velmora/http/client.hpp>
#include <velmora/sound/decoder.hpp>
#include <velmora/ui/task.hpp>

#include "build_settings.hpp"

namespace velmora {

// ---- Records ---------------------------------------------------------------------------------

// One catalog song: a plain value, copied freely (a copy duplicates every text).
struct Track {
  std::uint64_t id = 0;
  std::string title;
  std::string artist;
  std::string category;
  std::uint64_t duration = 0;  // whole seconds
  std::string file_url;

  // Whole-record equality: used where a changed field must be noticed (cards, the loaded song).
  friend bool operator==(const Track&, const Track&) = default;
};

// Selection and download matching compare songs by id alone.
[[nodiscard]] inline bool same_song(const Track& a, const Track& b) noexcept {
  return a.id == b.id;
}

// The catalog document's envelope: every song, in the service's order.
struct SongsResponse {
  std::vector<Track> data;

  friend bool operator==(const SongsResponse&, const SongsResponse&) = default;
};

// ---- Reading the catalog document ------------------------------------------------------------

// Which rule an unreadable document broke. Callers show one fixed message whatever the kind; the
// kind is there for tests and diagnostics.
enum class ReadError {
  invalid_json,             // not JSON, or anything but whitespace after the root
  not_a_record,             // a record that is neither an object nor an array
  not_a_list,               // "data" is not an array
  missing_key,              // an object lacks one of its record's keys
  duplicate_key,            // an object names one of its record's keys twice
  wrong_value_count,        // an array form does not hold exactly the record's values
  not_an_unsigned_integer,  // "id" or "duration" outside the integers 0 to 2^64 - 1
  not_a_string,             // a text field holds anything but a JSON string
};

[[nodiscard]] std::string_view describe(ReadError error) noexcept;

// Reads a whole catalog document. Known keys are matched exactly and must each appear once, unknown
// keys are skipped whatever their value, and one unreadable song makes the whole document
// unreadable.
[[nodiscard]] std::expected<SongsResponse, ReadError> read_songs_response(std::string_view json);

// The same reading for callers that read many documents: the parse buffers (several times the size
// of the largest text read) are kept between reads instead of being allocated and faulted in anew.
class SongsReader {
 public:
  SongsReader();
  ~SongsReader();
  SongsReader(SongsReader&&) noexcept;
  SongsReader& operator=(SongsReader&&) noexcept;

  [[nodiscard]] std::expected<SongsResponse, ReadError> read(std::string_view json);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

// ---- Selection -------------------------------------------------------------------------------

inline constexpr std::size_t MAX_OFFERED_TRACKS = 8;

// The songs the program offers: the first MAX_OFFERED_TRACKS whose category is "lofi" under ASCII
// case folding (exactly four bytes, no trimming), in catalog order. Consumes the catalog's list.
[[nodiscard]] std::vector<Track> lofi_chill_tracks(std::vector<Track> tracks);

// ---- Catalog client ----------------------------------------------------------------------------

// Total time of one request, from connecting until the last byte of the body.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{30};

// The largest bodies read, far above what a real catalog or song reaches, so that a broken or
// hostile server cannot grow the process without bound. A catalog record takes a few hundred bytes:
// 8 MiB lists tens of thousands of songs, and the reader needs several times the document. A
// looping song is minutes long: 256 MiB holds 25 minutes of CD-quality WAV, hours of FLAC or MP3.
inline constexpr std::uint64_t CATALOG_BODY_LIMIT = std::uint64_t{8} << 20U;
inline constexpr std::uint64_t SONG_BODY_LIMIT = std::uint64_t{256} << 20U;

using TracksResult = std::expected<std::vector<Track>, std::string>;
// A song's audio: the encoded file exactly as served, one immutable buffer shared by handle. It is
// the decoder's own buffer type, so the bytes go from the HTTP body to the decoder untouched.
using TrackAudioResult = std::expected<sound::SharedBytes, std::string>;

// Where the catalog is and how it is reached: the build settings, unless a test points elsewhere.
struct CatalogService {
  std::string base_url{CATALOG_BASE_URL};
  std::string extra_ca_pem{EXTRA_CA_PEM};
  std::chrono::milliseconds timeout = REQUEST_TIMEOUT;
};

// A fresh HTTPS client for one operation, or "Could not configure the HTTP client: ...".
[[nodiscard]] std::expected<http::Client, std::string> http_client(
    const CatalogService& service = {}, std::uint64_t body_limit = http::DEFAULT_BODY_LIMIT);

// Lists the catalog and returns the offered songs (at most eight, possibly none) or a message.
// done runs once: on the I/O thread, or at once on the calling thread when nothing was sent.
void fetch_tracks(std::move_only_function<void(TracksResult)> done,
                  const CatalogService& service = {});

// Downloads the whole audio file of track, or returns a message. The path is checked and resolved
// against the catalog's base URL before anything is sent; only a URL with the catalog's scheme,
// host and port is requested. done runs as for fetch_tracks. The download can be cancelled (done
// then still runs once, with a message nobody needs to show).
http::Cancellation fetch_track_audio(const Track& track,
                                     std::move_only_function<void(TrackAudioResult)> done,
                                     const CatalogService& service = {});

// The same operations for a task on the UI loop: co_await the result.
[[nodiscard]] ui::Completion<TracksResult> fetch_tracks(const CatalogService& service = {});
[[nodiscard]] ui::Completion<TrackAudioResult> fetch_track_audio(
    const Track& track, const CatalogService& service = {},
    http::Cancellation* cancellation = nullptr);

}  // namespace velmora
