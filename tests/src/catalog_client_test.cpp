// The catalog client end to end: the real HTTPS client against a local server with a test CA that
// injects faults, every message as the user will read it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <https_test_server.hpp>
#include <string>
#include <tracks.hpp>
#include <velmora/ui/component.hpp>
#include <velmora/ui/testing/test_dom.hpp>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::Exchange;
using testing::HttpsTestServer;
using testing::test_certificates;

// Turns the callback API into a blocking call: get() keeps this frame, and the promise the lambda
// refers to, until a result is set. A callback that runs before fetch_tracks returns also works,
// because the promise stores the value until get_future() asks for it. If no callback came, the
// test would hang here.
TracksResult list(const CatalogService& service) {
  std::promise<TracksResult> promise;
  fetch_tracks([&](TracksResult result) { promise.set_value(std::move(result)); }, service);
  return promise.get_future().get();
}

TrackAudioResult download(const Track& track, const CatalogService& service) {
  std::promise<TrackAudioResult> promise;
  fetch_track_audio(
      track, [&](TrackAudioResult result) { promise.set_value(std::move(result)); }, service);
  return promise.get_future().get();
}

// Doubled braces are fmt's escape for literal ones. The duration follows from the id, so id 2 gets
// 62 seconds. The strings go in without JSON escaping, so callers must pass text that needs none.
std::string song_json(std::uint64_t id, std::string_view category, std::string_view file_url) {
  return fmt::format(
      R"({{"id":{},"title":"Song {}","artist":"Someone","category":"{}","duration":{},)"
      R"("file_url":"{}"}})",
      id, id, category, 60 + id, file_url);
}

// Only the title and file_url matter to the download tests, so the remaining fields are fixed.
Track song(std::string title, std::string file_url) {
  return Track{.id = 7,
               .title = std::move(title),
               .artist = "Tape Ghost",
               .category = "lofi",
               .duration = 180,
               .file_url = std::move(file_url)};
}

// Converts each char to an unsigned byte, so a text can be compared with downloaded audio even
// where it holds values above 127.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Answers with a redirect chain: "/hop/N/rest" sends to "/hop/N-1/rest", "/hop/0/rest" to "/rest".
void serve_redirect_chains(Exchange& exchange) {
  // The prefix "/hop/" is five characters long, so the count starts at index 5. For
  // "/hop/10/audio/a.mp3" the next slash is at 7, which gives left = 10 and rest = "/audio/a.mp3".
  // A target without a number there makes stoi throw, so only "/hop/" paths may reach this
  // handler.
  const auto& target = exchange.request().target;
  const auto slash = target.find('/', 5);
  const int left = std::stoi(target.substr(5, slash - 5));
  const std::string rest = target.substr(slash);
  // A count of 1 already leads to the bare rest, so "/hop/N/..." costs exactly N redirects before
  // the file is reached.
  const std::string next = left == 1 ? rest : "/hop/" + std::to_string(left - 1) + rest;
  exchange.write("HTTP/1.1 302 Found\r\nLocation: " + next + "\r\nContent-Length: 0\r\n\r\n");
}

class CatalogTest : public ::testing::Test {
 protected:
  // Must stay declared before service: members are initialised in declaration order, and service
  // takes its base URL from the running server.
  HttpsTestServer server{test_certificates().server_certificate, test_certificates().server_key};
  CatalogService service{.base_url = server.base_url(),
                         .extra_ca_pem = test_certificates().ca_pem,
                         .timeout = REQUEST_TIMEOUT};

  std::string url(std::string_view path) const { return server.base_url() + std::string{path}; }
  // The body is moved into the handler, which can then answer requests after the caller's string
  // is gone.
  void serve_catalog(std::string body) {
    server.route("/api/songs", [body = std::move(body)](Exchange& exchange) {
      exchange.respond(200, "OK", body, "application/json");
    });
  }
};

// ---- fetch_tracks ----------------------------------------------------------------------------

TEST_F(CatalogTest, OffersTheFirstEightLofiSongsInCatalogOrder) {
  std::string data;
  const char* categories[] = {"lofi", "jazz", "LoFi", "LOFI", "lo-fi", "lofi ", "Lofi", "lofI"};
  // Index id % 8 starts at 1, so id 1 is "jazz" and id 8 wraps round to the plain "lofi". Ids 4,
  // 5, 12 and 13 get "lo-fi" or "lofi " with a trailing space, which must not match. Ten songs
  // qualify, and 15 and 16 are there to prove that the list stops at eight.
  for (std::uint64_t id = 1; id <= 16; ++id) {
    data +=
        (id == 1 ? "" : ",") + song_json(id, categories[id % 8], "/audio/" + std::to_string(id));
  }
  serve_catalog(R"({"data":[)" + data + "]}");

  const auto tracks = list(service);

  ASSERT_TRUE(tracks.has_value()) << tracks.error();
  std::vector<std::uint64_t> ids;
  for (const auto& track : *tracks) {
    ids.push_back(track.id);
  }
  // Qualifying: the ids whose remainder by 8 picks "LoFi", "LOFI", "Lofi", "lofI" or "lofi".
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 3, 6, 7, 8, 10, 11, 14}));
  // The match ignores case, but the track keeps the catalog's own spelling "LoFi" and its relative
  // file_url.
  EXPECT_EQ(tracks->front(), (Track{.id = 2,
                                    .title = "Song 2",
                                    .artist = "Someone",
                                    .category = "LoFi",
                                    .duration = 62,
                                    .file_url = "/audio/2"}));
  // A single request shows that listing does not touch the audio files of the songs it offers.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests.front().target, "/api/songs");
}

// Covers both ways to end up with nothing: a catalog without songs, and one whose songs all belong
// to other categories. Each must give an empty list rather than an error.
TEST_F(CatalogTest, AnEmptyOfferIsNotAFailure) {
  for (const std::string& body :
       {std::string{R"({"data":[]})"},
        R"({"data":[)" + song_json(1, "jazz", "/a") + "," + song_json(2, "ambient", "/b") + "]}"}) {
    serve_catalog(body);
    const auto tracks = list(service);
    ASSERT_TRUE(tracks.has_value()) << tracks.error();
    EXPECT_TRUE(tracks->empty());
  }
}

struct CatalogFault {
  std::string name;
  std::function<void(Exchange&)> handler;
  std::string message;  // "{url}" stands for the songs endpoint
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name when a test
// fails. Without it the parameter would be shown as raw bytes.
void PrintTo(const CatalogFault& fault, std::ostream* out) {
  *out << fault.name;
}

// Joins the server and service of CatalogTest with a fault as parameter, so each case gets a
// server of its own.
class CatalogFaultTest : public CatalogTest, public ::testing::WithParamInterface<CatalogFault> {};

TEST_P(CatalogFaultTest, FailsWithTheMessageOfItsStep) {
  server.route("/api/songs", GetParam().handler);
  service.timeout = 5s;  // only the slow body runs into it

  const auto tracks = list(service);

  ASSERT_FALSE(tracks.has_value());
  std::string expected = GetParam().message;
  // The server's port is known only at run time, so the endpoint is filled in here; 5 is the
  // length of "{url}". Messages without the placeholder, such as the decoding errors, are compared
  // as they stand.
  if (const auto at = expected.find("{url}"); at != std::string::npos) {
    expected.replace(at, 5, url("/api/songs"));
  }
  EXPECT_EQ(tracks.error(), expected);
}

// The start of each message names the step that failed: connecting, the status, or reading the
// JSON. A body that arrives whole but does not parse gives a decoding error without a URL, while a
// body that breaks off gives a body error with one. The 503 case sends an empty reason phrase and
// still expects "Service Unavailable". Case names become test names, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Faults, CatalogFaultTest,
    ::testing::Values(
        CatalogFault{"NotFound", [](Exchange& e) { e.respond(404, "Not Found", "gone"); },
                     "The song catalog returned an error: HTTP status client error (404 Not Found) "
                     "for url ({url})"},
        CatalogFault{"Unavailable", [](Exchange& e) { e.respond(503, "", "busy"); },
                     "The song catalog returned an error: HTTP status server error (503 Service "
                     "Unavailable) for url ({url})"},
        CatalogFault{
            "Html",
            [](Exchange& e) { e.respond(200, "OK", "<!doctype html><p>Welcome</p>", "text/html"); },
            "Could not read the song catalog JSON: error decoding response body"},
        CatalogFault{"EmptyBody", [](Exchange& e) { e.respond(200, "OK", ""); },
                     "Could not read the song catalog JSON: error decoding response body"},
        CatalogFault{"OneUnreadableSong",
                     [](Exchange& e) {
                       // The first song is well formed, but the fractional duration of the second
                       // fails the whole listing instead of being skipped.
                       e.respond(200, "OK",
                                 R"({"data":[)" + song_json(1, "lofi", "/a") +
                                     R"(,{"id":2,"title":"x","artist":"y","category":"lofi",)"
                                     R"("duration":1.5,"file_url":"/b"}]})");
                     },
                     "Could not read the song catalog JSON: error decoding response body"},
        CatalogFault{"BodyCutShort",
                     [](Exchange& e) {
                       // Announces 5000 bytes but sends only nine, so the client sees the body end
                       // early and must not try to parse what it has.
                       e.write("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n{\"data\":[");
                     },
                     "Could not read the song catalog JSON: request or response body error for url "
                     "({url})"},
        CatalogFault{"SlowBody",
                     [](Exchange& e) {
                       // One space every 50 ms comes to about 100 bytes in the five seconds
                       // allowed, far short of 5000. Data keeps flowing all the while, so the time
                       // limit has to cover the whole request and not just idle gaps. The loop
                       // ends once write or pause returns false.
                       e.write("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n{\"data\":[");
                       while (e.write(" ") && e.pause(50ms)) {
                       }
                     },
                     "Could not read the song catalog JSON: request or response body error for url "
                     "({url})"},
        CatalogFault{
            "Reset", [](Exchange& e) { e.reset(); },
            "Could not connect to the song catalog: error sending request for url ({url})"},
        CatalogFault{"RedirectToHttp",
                     [](Exchange& e) {
                       // Host and port stay the same and only the scheme drops to http, so the
                       // refusal is due to the scheme alone. The expected message names the URL
                       // that sent the redirect, not its destination.
                       e.write("HTTP/1.1 301 Moved Permanently\r\nLocation: http://localhost:" +
                               std::to_string(e.port()) +
                               "/api/songs\r\nContent-Length: 0\r\n\r\n");
                     },
                     "Could not connect to the song catalog: error following redirect for url "
                     "({url})"}),
    [](const auto& test) { return test.param.name; });

TEST(CatalogUnreachable, AClosedPortIsAConnectionFailure) {
  std::string base;
  {
    const HttpsTestServer gone{test_certificates().server_certificate,
                               test_certificates().server_key};
    // The URL is copied out because the server is destroyed at the end of this block, leaving base
    // with a port that nothing serves.
    base = gone.base_url();
  }
  const auto tracks = list({.base_url = base, .extra_ca_pem = test_certificates().ca_pem});

  ASSERT_FALSE(tracks.has_value());
  EXPECT_EQ(tracks.error(),
            "Could not connect to the song catalog: error sending request for url (" + base +
                "/api/songs)");
}

TEST(CatalogUnreachable, AnUntrustedCertificateIsAConnectionFailure) {
  HttpsTestServer impostor{test_certificates().untrusted_certificate,
                           test_certificates().untrusted_key};
  // The route holds a valid listing, so the fetch would succeed if the certificate were accepted.
  impostor.route("/api/songs", [](Exchange& e) { e.respond(200, "OK", R"({"data":[]})"); });

  const auto tracks =
      list({.base_url = impostor.base_url(), .extra_ca_pem = test_certificates().ca_pem});

  ASSERT_FALSE(tracks.has_value());
  EXPECT_EQ(tracks.error(),
            "Could not connect to the song catalog: error sending request for url (" +
                impostor.base_url() + "/api/songs)");
  // No request was recorded, so the connection was dropped during the TLS handshake, before the
  // path was sent.
  EXPECT_TRUE(impostor.requests().empty());
}

// A build given no extra CA trusts the system's roots alone; one given the catalog's CA trusts it
// for the catalog's host only, so a redirect to another host under the same CA is refused.
TEST(CatalogTrust, TheExtraCertificateAuthorityVouchesForTheCatalogsHostOnly) {
  HttpsTestServer server{test_certificates().server_certificate, test_certificates().server_key};
  // Same server, port and certificate, reached under another host name. The second case below
  // loads through this name, so the refusals cannot come from a certificate that fails to cover
  // it.
  const std::string other = "https://127.0.0.1:" + std::to_string(server.port());
  // The same server under both names: as 127.0.0.1 it lists, as localhost it sends to 127.0.0.1.
  server.route("/api/songs", [&](Exchange& e) {
    // The Host header tells which name the client used. A request without one is redirected like a
    // request for localhost.
    const std::string* host = e.request().header("host");
    if (host != nullptr && host->starts_with("127.0.0.1")) {
      e.respond(200, "OK", R"({"data":[]})");
    } else {
      e.write("HTTP/1.1 302 Found\r\nLocation: " + other +
              "/api/songs\r\nContent-Length: 0\r\n\r\n");
    }
  });
  struct Case {
    std::string base_url;
    std::string extra_ca_pem;
    std::string message;  // empty: the listing loads
  };
  const std::string refused =
      "Could not connect to the song catalog: error sending request for url (" + other +
      "/api/songs)";
  for (const Case& c : {
           Case{other, "", refused},
           Case{other, test_certificates().ca_pem, ""},
           Case{server.base_url(), test_certificates().ca_pem, refused},
       }) {
    const auto tracks = list({.base_url = c.base_url, .extra_ca_pem = c.extra_ca_pem});
    // An ASSERT inside the loop ends the whole test, so a listing that loads when it should be
    // refused also stops the cases after it.
    if (c.message.empty()) {
      EXPECT_TRUE(tracks.has_value()) << c.base_url << ": " << tracks.error();
    } else {
      ASSERT_FALSE(tracks.has_value()) << c.base_url;
      EXPECT_EQ(tracks.error(), c.message) << c.base_url;
    }
  }
}

TEST_F(CatalogTest, TheDefaultTimeOutEndsASilentCatalogAfterThirtySeconds) {
  // The pause outlasts the 35 seconds allowed below, so a client without a time limit would fail
  // the test instead of being rescued by the server.
  server.route("/api/songs", [](Exchange& e) { e.pause(60s); });
  ASSERT_EQ(CatalogService{}.timeout, REQUEST_TIMEOUT);

  const auto started = std::chrono::steady_clock::now();
  // Builds a new service without naming a timeout, so the struct's default is what gets measured
  // here rather than the value the fixture sets.
  const auto tracks =
      list({.base_url = server.base_url(), .extra_ca_pem = test_certificates().ca_pem});
  const auto elapsed = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(tracks.has_value());
  EXPECT_EQ(tracks.error(),
            "Could not connect to the song catalog: error sending request for url (" +
                url("/api/songs") + ")");
  EXPECT_GE(elapsed, 30s - 10ms);  // libcurl's clock counts whole milliseconds
  EXPECT_LT(elapsed, 35s);
}

TEST_F(CatalogTest, AClientThatCannotBeBuiltIsReportedUnchangedByBothFetches) {
  // The PEM markers are right but the text between them is not base64, so the failure comes from
  // loading the certificate while the client is being built.
  service.extra_ca_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  const std::string message = "Could not configure the HTTP client: builder error";

  const auto client = http_client(service);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error(), message);
  EXPECT_EQ(list(service).error(), message);
  // The file_url is a valid local path, so this error can only come from building the client and
  // not from the path check.
  EXPECT_EQ(download(song("Drift", "/audio/drift.ogg"), service).error(), message);
  // Neither fetch opened a connection, so the client is built before any traffic.
  EXPECT_EQ(server.connections(), 0);
}

// Extra certificates trusted for "every host" because the base URL's host went missing would fail
// open: the client is not built.
TEST_F(CatalogTest, ExtraCertificatesForABaseUrlWithoutAHostAreABuilderError) {
  // The bracket of the IPv6 address is not closed, so no host can be read from this URL. The
  // fixture's extra_ca_pem is still set, and that combination is what must be refused.
  service.base_url = "https://[::1";
  const std::string message = "Could not configure the HTTP client: builder error";

  EXPECT_EQ(http_client(service).error(), message);
  EXPECT_EQ(list(service).error(), message);
}

// Bodies past their limit fail with the body-reading message as soon as that is known: from the
// declared length before anything is read, else once the bytes pass the limit.
TEST_F(CatalogTest, BodiesOverTheirLimitsFailWithTheBodyReadingMessages) {
  // Declares one byte more than the limit, the smallest length that has to be refused.
  const std::string over_catalog =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(CATALOG_BODY_LIMIT + 1) + "\r\n\r\n";
  server.route("/api/songs", [&](Exchange& e) {
    e.write(over_catalog);
    // Sends 64 KiB chunks until a write fails, so the server goes on offering data until the
    // connection is closed.
    const std::string zeros(1 << 16, '0');
    while (e.write(zeros)) {
    }
  });
  server.route("/audio/huge.mp3", [](Exchange& e) {
    // Ten billion does not fit in 32 bits, so a length cut to that size would come out as
    // 1410065408. No body byte follows, so the declared length is all the client has to go on.
    e.write("HTTP/1.1 200 OK\r\nContent-Length: 10000000000\r\n\r\n");
    e.pause(30s);
  });

  EXPECT_EQ(list(service).error(),
            "Could not read the song catalog JSON: request or response body error for url (" +
                url("/api/songs") + ")");
  EXPECT_EQ(download(song("Huge", "/audio/huge.mp3"), service).error(),
            "Could not read audio for 'Huge': request or response body error for url (" +
                url("/audio/huge.mp3") + ")");
}

// ---- fetch_track_audio -----------------------------------------------------------------------

TEST_F(CatalogTest, DownloadsTheWholeFileIntoOneSharedBuffer) {
  // The bytes repeat every 251 positions, and 251 is prime, so it divides no power of two. Chunks
  // of such a size that were lost, doubled or swapped would therefore break the pattern. The
  // values run from 0 to 250, which includes zero bytes and bytes above 127.
  std::string file(1 << 20, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) {
    file[i] = static_cast<char>(i * 31 % 251);
  }
  server.route("/audio/rainy-window.mp3",
               [&](Exchange& e) { e.respond(200, "OK", file, "audio/mpeg"); });

  const auto audio = download(song("Rainy Window", "/audio/rainy-window.mp3"), service);

  ASSERT_TRUE(audio.has_value()) << audio.error();
  // The result holds a shared pointer to the bytes, so one star gives the pointer and two give the
  // data. The null check has to come before the second star.
  ASSERT_NE(*audio, nullptr);
  EXPECT_EQ(**audio, bytes_of(file));
  // A count of one means that the client keeps no reference to the buffer after handing it over.
  EXPECT_EQ(audio->use_count(), 1);
}

TEST_F(CatalogTest, TenRedirectsAreFollowedAndAnEleventhFails) {
  server.route("/audio/a.mp3", [](Exchange& e) { e.respond(200, "OK", "song"); });
  // Takes the "/hop/" paths, which have no route of their own; the chain then ends at the routed
  // file.
  server.fallback(serve_redirect_chains);

  const auto ten = download(song("Hops", "/hop/10/audio/a.mp3"), service);
  const auto eleven = download(song("Hops", "/hop/11/audio/a.mp3"), service);

  ASSERT_TRUE(ten.has_value()) << ten.error();
  EXPECT_EQ(**ten, bytes_of("song"));
  ASSERT_FALSE(eleven.has_value());
  // From "/hop/11" ten redirects lead to "/hop/1", whose answer would be the eleventh. The error
  // names that last URL reached, not the one first asked for.
  EXPECT_EQ(eleven.error(), "Could not load 'Hops': error following redirect for url (" +
                                url("/hop/1/audio/a.mp3") + ")");
}

struct SongFault {
  std::string name;
  std::function<void(Exchange&)> handler;
  std::string message;  // "{url}" stands for the song's URL
};

void PrintTo(const SongFault& fault, std::ostream* out) {
  *out << fault.name;
}

class SongFaultTest : public CatalogTest, public ::testing::WithParamInterface<SongFault> {};

TEST_P(SongFaultTest, FailsWithTheMessageOfItsStep) {
  server.route("/audio/night-shift.mp3", GetParam().handler);
  service.timeout = 5s;

  const auto audio = download(song("Night Shift", "/audio/night-shift.mp3"), service);

  ASSERT_FALSE(audio.has_value());
  std::string expected = GetParam().message;
  if (const auto at = expected.find("{url}"); at != std::string::npos) {
    // Replaces the five characters of "{url}" with the address of this test's own server.
    expected.replace(at, 5, url("/audio/night-shift.mp3"));
  }
  EXPECT_EQ(audio.error(), expected);
}

// As with the catalog, the wording shows the step: "could not deliver" for a status, "Could not
// read audio" for the body, "Could not load" for the connection or a redirect. OwnReasonPhrase
// expects the server's own words after 404 instead of the standard "Not Found".
INSTANTIATE_TEST_SUITE_P(
    Faults, SongFaultTest,
    ::testing::Values(
        SongFault{"ServerError",
                  [](Exchange& e) { e.respond(500, "Internal Server Error", "oops"); },
                  "The server could not deliver 'Night Shift': HTTP status server error (500 "
                  "Internal Server Error) for url ({url})"},
        SongFault{"OwnReasonPhrase", [](Exchange& e) { e.respond(404, "No Such Song", ""); },
                  "The server could not deliver 'Night Shift': HTTP status client error (404 No "
                  "Such Song) for url ({url})"},
        SongFault{"BodyCutShort",
                  [](Exchange& e) {
                    e.write("HTTP/1.1 200 OK\r\nContent-Length: 90000\r\n\r\n");
                    // Delivers a third of the 90000 bytes announced. The partial file must be
                    // reported as an error and not passed on as a short song.
                    e.write(std::string(30000, 'm'));
                  },
                  "Could not read audio for 'Night Shift': request or response body error for url "
                  "({url})"},
        SongFault{"SlowBody",
                  [](Exchange& e) {
                    e.write("HTTP/1.1 200 OK\r\nContent-Length: 90000\r\n\r\n");
                    // At one byte every 50 ms the 90000 bytes would take over an hour, so the
                    // five-second limit has to end the download although data keeps arriving.
                    while (e.write("m") && e.pause(50ms)) {
                    }
                  },
                  "Could not read audio for 'Night Shift': request or response body error for url "
                  "({url})"},
        SongFault{"Reset", [](Exchange& e) { e.reset(); },
                  "Could not load 'Night Shift': error sending request for url ({url})"},
        SongFault{"RedirectToHttp",
                  [](Exchange& e) {
                    e.write("HTTP/1.1 302 Found\r\nLocation: http://localhost:" +
                            std::to_string(e.port()) +
                            "/audio/night-shift.mp3\r\nContent-Length: 0\r\n\r\n");
                  },
                  "Could not load 'Night Shift': error following redirect for url ({url})"}),
    [](const auto& test) { return test.param.name; });

// The three base URLs fail for different reasons: no scheme, a space in the host, and a port above
// 65535.
TEST(CatalogSettings, AnUnusableBaseUrlStopsTheDownloadBeforeAnythingIsSent) {
  for (const auto& [base, message] :
       {std::pair{"catalog.example", "The audio base URL is invalid: relative URL without a base"},
        std::pair{"https://exa mple.com",
                  "The audio base URL is invalid: invalid domain character"},
        std::pair{"https://localhost:70000",
                  "The audio base URL is invalid: invalid port number"}}) {
    bool called = false;
    fetch_track_audio(song("Drift", "/audio/drift.ogg"),
                      [&](TrackAudioResult result) {
                        // Set before the ASSERT, which on failure leaves only this lambda. The
                        // check after the call then tells a wrong result from a callback that did
                        // not run.
                        called = true;
                        ASSERT_FALSE(result.has_value());
                        EXPECT_EQ(result.error(), message);
                      },
                      {.base_url = base});
    // Checked straight after the call without waiting, so the refusal must arrive before
    // fetch_track_audio returns.
    EXPECT_TRUE(called) << base;
  }
}

// A file_url the catalog might send: either refused with its message before anything is sent, or
// fetched from the catalog's own origin. "{port}" stands for the test server's port.
struct HostileCase {
  std::string file_url;
  std::string message;  // empty: fetched
  std::string target;   // the request target that reaches the catalog when fetched
};

// Grouped by expected outcome. The first group does not begin with "/" and gets the path message.
// The second resolves to another host or port, and the third does not parse as a URL. The last
// still resolves to the catalog's origin and is fetched.
std::vector<HostileCase> hostile_cases() {
  const std::string path = "The audio path for 'Drift' is not a valid local path.";
  const std::string foreign = "The audio URL for 'Drift' must belong to the Velmora API.";
  const std::string invalid = "The URL for 'Drift' is invalid: ";
  return {
      // not a local path
      {"", path, ""},
      {"audio/drift.ogg", path, ""},
      {"./audio/drift.ogg", path, ""},
      {" /audio/drift.ogg", path, ""},
      {"\\audio\\drift.ogg", path, ""},
      {"https://localhost:{port}/audio/drift.ogg", path, ""},
      {"%2Faudio/drift.ogg", path, ""},
      // another host, or the catalog's host on another port
      {"//evil.example/audio/drift.ogg", foreign, ""},
      {"//evil.example:{port}/audio/drift.ogg", foreign, ""},
      {"/\\evil.example/audio/drift.ogg", foreign, ""},
      {"/\\/evil.example/audio/drift.ogg", foreign, ""},
      {"///evil.example/audio/drift.ogg", foreign, ""},
      {"//localhost:2375/containers/json", foreign, ""},
      {"//localhost/audio/drift.ogg", foreign, ""},
      {"//localhost.:{port}/audio/drift.ogg", foreign, ""},
      {"//127.0.0.1:{port}/audio/drift.ogg", foreign, ""},
      {"//0x7f.1:{port}/audio/drift.ogg", foreign, ""},
      {"//2130706433:{port}/audio/drift.ogg", foreign, ""},
      {"//[::1]:{port}/audio/drift.ogg", foreign, ""},
      {"//[::ffff:127.0.0.1]:{port}/audio/drift.ogg", foreign, ""},
      {"//localhost:{port}@evil.example/audio/drift.ogg", foreign, ""},
      {"//l\xD0\xBE"
       "calhost:{port}/audio/drift.ogg",
       foreign, ""},  // Cyrillic o
      // not a URL at all
      {"//[::1/audio/drift.ogg", invalid + "invalid IPv6 address", ""},
      {"//localhost:99999/audio/drift.ogg", invalid + "invalid port number", ""},
      {"//exa mple/audio/drift.ogg", invalid + "invalid domain character", ""},
      {"//1.2.3.4.5/audio/drift.ogg", invalid + "invalid IPv4 address", ""},
      {"//:{port}/audio/drift.ogg", invalid + "empty host", ""},
      // normalised, and fetched from the catalog
      {"/audio/drift.ogg", "", "/audio/drift.ogg"},
      {"/audio/../audio/./drift.ogg", "", "/audio/drift.ogg"},
      {"/../../../audio/drift.ogg", "", "/audio/drift.ogg"},
      {"/audio/%2e%2E/audio/drift.ogg", "", "/audio/drift.ogg"},
      {"/audio/my drift.ogg", "", "/audio/my%20drift.ogg"},
      {"/audio/\tdri\nft.ogg", "", "/audio/drift.ogg"},
      {"/%2F%2Fevil.example/drift.ogg", "", "/%2F%2Fevil.example/drift.ogg"},
      {"/%5Cevil.example/drift.ogg", "", "/%5Cevil.example/drift.ogg"},
      {"/audio/drift.ogg?v=2#start", "", "/audio/drift.ogg?v=2"},
      {"//LOCALHOST:{port}/audio/drift.ogg", "", "/audio/drift.ogg"},
      {"//localhost:0{port}/audio/drift.ogg", "", "/audio/drift.ogg"},
      {"//%6Cocalhost:{port}/audio/drift.ogg", "", "/audio/drift.ogg"},
      {"//user:secret@localhost:{port}/audio/drift.ogg", "", "/audio/drift.ogg"},
      {"//evil.example@localhost:{port}/audio/drift.ogg", "", "/audio/drift.ogg"},
      {"//evil.example%2F@localhost:{port}/x", "", "/x"},
  };
}

TEST_F(CatalogTest, HostileFileUrlsAreRefusedBeforeAnyTrafficOrFetchedFromTheCatalog) {
  // Echoes the request target as the body, so the downloaded bytes show which path reached the
  // server.
  server.fallback([](Exchange& e) { e.respond(200, "OK", e.request().target); });
  const std::string port = std::to_string(server.port());

  // Taken by value because the placeholder is replaced in the case itself.
  for (auto hostile : hostile_cases()) {
    // Searches again after each replacement, so every "{port}" is filled in. The loop ends because
    // the digits put in contain no placeholder; 6 is the length of "{port}".
    for (auto at = hostile.file_url.find("{port}"); at != std::string::npos;
         at = hostile.file_url.find("{port}")) {
      hostile.file_url.replace(at, 6, port);
    }
    SCOPED_TRACE("file_url: " + hostile.file_url);
    // One server handles all the cases, so connections are counted from here and not from zero.
    const int connections_before = server.connections();

    if (!hostile.message.empty()) {
      // Refusals come back at once, on this thread: nothing was sent.
      bool called = false;
      // Called directly and not through download(), which would also wait for a late callback and
      // so hide a refusal that did not come at once.
      fetch_track_audio(
          song("Drift", hostile.file_url),
          [&](TrackAudioResult result) {
            called = true;
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), hostile.message);
          },
          service);
      EXPECT_TRUE(called);
      EXPECT_EQ(server.connections(), connections_before);
      continue;
    }
    const auto audio = download(song("Drift", hostile.file_url), service);
    ASSERT_TRUE(audio.has_value()) << audio.error();
    EXPECT_EQ(**audio, bytes_of(hostile.target));
    // Exactly one more connection: this fetch opened its own and followed no detour.
    EXPECT_EQ(server.connections(), connections_before + 1);
    EXPECT_EQ(server.requests().back().target, hostile.target);
  }
}

TEST_F(CatalogTest, TheTitleIsQuotedUnchanged) {
  // The quotes and "{x}" in the title must come out as they went in, so the title may not be
  // treated as a format string. "song.mp3" lacks the leading slash, which triggers the message
  // without a download.
  const auto audio = download(song("Rock 'n' Roll {x} — ü", "song.mp3"), service);
  ASSERT_FALSE(audio.has_value());
  EXPECT_EQ(audio.error(), "The audio path for 'Rock 'n' Roll {x} — ü' is not a valid local path.");
}

// ---- awaited by tasks on the UI loop ---------------------------------------------------------

struct Downloads {
  // Carries data both ways between the test and Player: the service goes in, and the three cells
  // come back as handles through which the test reads the results.
  CatalogService service;
  ui::Cell<std::string> first;
  ui::Cell<std::string> second;
  ui::Cell<std::string> catalog;
};
// Player takes nothing but its scope, so it reaches the test's data through this pointer. It must
// be set before Player is mounted.
Downloads* g_downloads = nullptr;

// Gives the audio bytes as text, or the error message, so a failed fetch appears in the test's
// comparison as readable text.
std::string summary(const TrackAudioResult& result) {
  return result ? std::string((*result)->begin(), (*result)->end()) : result.error();
}

// Parameters are taken by value because the coroutine outlives the call that starts it: they are
// copied into its frame, while references to the caller's temporaries would dangle after the first
// suspension.
ui::Task download_into(Track track, CatalogService service, ui::Cell<std::string> out) {
  const auto result = co_await fetch_track_audio(track, service);
  out.set(summary(result));
}

ui::Task list_into(CatalogService service, ui::Cell<std::string> out) {
  const auto result = co_await fetch_tracks(service);
  out.set(result ? fmt::format("{} songs", result->size()) : result.error());
}

ui::Node Player(ui::Scope& s) {
  auto first = s.cell<std::string>("");
  auto second = s.cell<std::string>("");
  auto catalog = s.cell<std::string>("");
  // Setting a cell leads to another render, so without this guard each result would start the
  // three fetches again.
  if (s.first_render()) {
    g_downloads->first = first;
    g_downloads->second = second;
    g_downloads->catalog = catalog;
    s.spawn(download_into(song("One", "/audio/one.mp3"), g_downloads->service, first));
    s.spawn(download_into(song("Two", "/audio/two.mp3"), g_downloads->service, second));
    s.spawn(list_into(g_downloads->service, catalog));
  }
  return ui::p()(first.get() + "|" + second.get() + "|" + catalog.get());
}

TEST_F(CatalogTest, TasksAwaitConcurrentFetchesAndEachGetsItsOwnResult) {
  // Both downloads are held until all three requests have arrived, so they overlap.
  std::promise<void> all_arrived;
  auto arrived = all_arrived.get_future().share();
  // Atomic because the three handlers have to overlap and may count at the same moment.
  std::atomic<int> count{0};
  const auto hold = [&](std::string body) {
    // The body is captured by copy because hold's parameter is gone once hold returns. The
    // promise, the future and the counter are shared by reference, so all three handlers wait for
    // the same event.
    return [&, body](Exchange& e) {
      // Equality, not "at least": only the third arrival sets the promise, since setting it twice
      // would throw.
      if (++count == 3) {
        all_arrived.set_value();
      }
      // The limit lets a handler go on even if the other requests do not arrive, so fetches that
      // ran one after another would not block it for good.
      arrived.wait_for(10s);
      e.respond(200, "OK", body);
    };
  };
  server.route("/audio/one.mp3", hold(std::string(150000, '1')));
  server.route("/audio/two.mp3", hold("two"));
  server.route("/api/songs", hold(R"({"data":[)" + song_json(1, "lofi", "/a") + "]}"));
  Downloads downloads{.service = service, .first = {}, .second = {}, .catalog = {}};
  // Has to come before the mount, whose first render reads the service and stores the cells
  // through this pointer.
  g_downloads = &downloads;

  // Declared after downloads, so it is destroyed first and its tasks end while the data they use
  // still exists.
  ui::TestSession session;
  session.mount(ui::component<Player>());
  // Runs the loop on this thread until each cell holds text. An error message counts as text too,
  // so a failed fetch shows up in the comparisons below instead of using up the 20 seconds.
  ASSERT_TRUE(session.loop().run_until(
      [&] {
        return !downloads.first.get().empty() && !downloads.second.get().empty() &&
               !downloads.catalog.get().empty();
      },
      20s));

  // The three results differ in size and content, so one delivered to the wrong task would be
  // noticed.
  EXPECT_EQ(downloads.first.get(), std::string(150000, '1'));
  EXPECT_EQ(downloads.second.get(), "two");
  EXPECT_EQ(downloads.catalog.get(), "1 songs");
  EXPECT_EQ(server.connections(), 3);
}

}  // namespace
}  // namespace velmora
