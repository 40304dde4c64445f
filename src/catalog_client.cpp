// The catalog client: lists the catalog and downloads songs over HTTPS, each call with a client and
// a connection of its own, every failure turned into the one line the user is shown.

#include <fmt/format.h>

#include <utility>
#include <velmora/sound/decoder.hpp>
#include <velmora/url/url.hpp>

#include "tracks.hpp"

namespace velmora {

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
    return std::unexpected("Could not read the song catalog JSON: " +
                           std::string{http::describe(http::ErrorKind::decode)});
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
  auto audio = std::make_shared<const std::vector<std::uint8_t>>(std::move(response->body));
  // The part of decoding whose time grows with the file (an MP3 is scanned frame by frame) is
  // done here, off the UI thread, so handing the song to the engine there takes a bounded time.
  // Its verdict stays with the buffer: the engine reports it, with its usual message.
  (void)sound::prepare(audio);
  return audio;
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
  if (resolved->scheme() != "https" || !url::same_origin(*resolved, *base)) {
    return std::unexpected(
        fmt::format("The audio URL for '{}' must belong to the Velmora API.", track.title));
  }
  return std::string{resolved->href()};
}

}  // namespace

std::expected<http::Client, std::string> http_client(const CatalogService& service,
                                                     std::uint64_t body_limit) {
  // The extra CA vouches for the catalog's host only; without one (a base URL that does not
  // parse) the client is not built.
  const auto base = url::parse(service.base_url);
  auto client = http::Client::create({.timeout = service.timeout,
                                      .extra_ca_pem = service.extra_ca_pem,
                                      .extra_ca_host = base ? std::string{base->hostname()} : "",
                                      .body_limit = body_limit});
  if (!client) {
    return std::unexpected("Could not configure the HTTP client: " + client.error().description());
  }
  return std::move(*client);
}

void fetch_tracks(std::move_only_function<void(TracksResult)> done, const CatalogService& service) {
  auto client = http_client(service, CATALOG_BODY_LIMIT);
  if (!client) {
    done(std::unexpected(std::move(client.error())));
    return;
  }
  client->get(songs_endpoint(service), [done = std::move(done)](http::Result response) mutable {
    TracksResult tracks;
    // Runs on the I/O thread: memory running out while reading fails this catalog, not the
    // program.
    try {
      tracks = tracks_from(std::move(response));
    } catch (...) {
      tracks = std::unexpected("Could not read the song catalog JSON: " +
                               std::string{http::describe(http::ErrorKind::decode)});
    }
    done(std::move(tracks));
  });
}

http::Cancellation fetch_track_audio(const Track& track,
                                     std::move_only_function<void(TrackAudioResult)> done,
                                     const CatalogService& service) {
  auto target = audio_url(track, service);
  if (!target) {
    done(std::unexpected(std::move(target.error())));
    return {};
  }
  auto client = http_client(service, SONG_BODY_LIMIT);
  if (!client) {
    done(std::unexpected(std::move(client.error())));
    return {};
  }
  return client->get(std::move(*target), [title = track.title,
                                          done = std::move(done)](http::Result response) mutable {
    TrackAudioResult audio;
    try {
      audio = audio_from(title, std::move(response));
    } catch (...) {
      audio = std::unexpected(fmt::format("Could not read audio for '{}': {}", title,
                                          http::describe(http::ErrorKind::body)));
    }
    done(std::move(audio));
  });
}

ui::Completion<TracksResult> fetch_tracks(const CatalogService& service) {
  ui::Completion<TracksResult> completion;
  fetch_tracks([completion](TracksResult result) { completion.complete(std::move(result)); },
               service);
  return completion;
}

ui::Completion<TrackAudioResult> fetch_track_audio(const Track& track,
                                                   const CatalogService& service,
                                                   http::Cancellation* cancellation) {
  ui::Completion<TrackAudioResult> completion;
  auto cancel = fetch_track_audio(
      track, [completion](TrackAudioResult result) { completion.complete(std::move(result)); },
      service);
  if (cancellation != nullptr) {
    *cancellation = std::move(cancel);
  }
  return completion;
}

}  // namespace velmora
