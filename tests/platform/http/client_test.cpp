// The HTTPS client against a local server that injects faults.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <https_test_server.hpp>
#include <memory>
#include <string>
#include <thread>
#include <velmora/http/client.hpp>

namespace velmora::http {
namespace {

using namespace std::chrono_literals;
using testing::Exchange;
using testing::HttpsTestServer;
using testing::test_certificates;

// Makes the asynchronous get blocking: the completion fulfils the promise and future.get() waits
// for it. Capturing the promise by reference works because the function cannot return before the
// value is set. There is no time limit of its own here, so a request whose completion never ran
// would hang the test.
Result fetch(const Client& client, const std::string& url) {
  std::promise<Result> promise;
  auto future = promise.get_future();
  client.get(url, [&promise](Result result) { promise.set_value(std::move(result)); });
  return future.get();
}

Client trusting_client(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT,
                       std::uint64_t body_limit = DEFAULT_BODY_LIMIT) {
  auto client = Client::create({.timeout = timeout,
                                .extra_ca_pem = test_certificates().ca_pem,
                                .extra_ca_host = "localhost",
                                .body_limit = body_limit});
  EXPECT_TRUE(client.has_value());
  return *client;
}

// Bodies arrive as bytes, so expected text is converted before comparing. The iterator range keeps
// embedded zero bytes, which a C string would lose.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// GoogleTest builds a fresh fixture for each test, so the request log and the connection count
// start from nothing, and the exact counts asserted below depend on that. The client is declared
// after the server and is therefore destroyed before it.
class ClientTest : public ::testing::Test {
 protected:
  HttpsTestServer server{test_certificates().server_certificate, test_certificates().server_key};
  Client client = trusting_client();

  std::string url(std::string_view path) const { return server.base_url() + std::string{path}; }
};

TEST_F(ClientTest, ReturnsTheWholeBodyOfA200) {
  // 3 MiB, far more than one read delivers, so the body has to be put together from many pieces.
  std::string body(3 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    // A varied pattern, so that bytes out of place show up: index 1 gives 7919 >> 3 = 989, which
    // is 221 as a byte, and index 2 gives 1979, which is 187. As 7919 is odd, every byte value
    // occurs within 2048 positions, zeros and line breaks included, so treating the body as text
    // would also fail.
    body[i] = static_cast<char>((i * 7919U) >> 3U);
  }
  server.route("/song.flac", [&](Exchange& exchange) { exchange.respond(200, "OK", body); });

  const auto result = fetch(client, url("/song.flac"));

  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->url, url("/song.flac"));
  EXPECT_EQ(result->body, bytes_of(body));
}

TEST_F(ClientTest, SendsABareHttp11GetWithAcceptAnyAndNothingOfItsOwn) {
  server.route("/api/songs", [](Exchange& exchange) { exchange.respond(200, "OK", "{}"); });

  ASSERT_TRUE(fetch(client, url("/api/songs")).has_value());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  const auto& request = requests.front();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/songs");
  EXPECT_EQ(request.version, "HTTP/1.1");
  std::vector<std::string> names;
  for (const auto& header : request.headers) {
    names.push_back(header.first);
  }
  // The whole list is compared, in order, so one extra header such as a user agent or an accepted
  // encoding fails the test as surely as a missing one.
  EXPECT_EQ(names, (std::vector<std::string>{"host", "accept"}));
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(request.header("accept"), nullptr);
  EXPECT_EQ(*request.header("accept"), "*/*");
  // The port belongs in the Host header because it is not the default one for HTTPS.
  EXPECT_EQ(*request.header("host"), "localhost:" + std::to_string(server.port()));
}

TEST_F(ClientTest, EveryRequestOpensAConnectionOfItsOwn) {
  server.route("/a", [](Exchange& exchange) {
    // Keeps the connection open for more requests: the client must not take it up.
    exchange.write("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
    exchange.keep_open();
  });

  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(fetch(client, url("/a")).has_value());
  }
  // The fetches run one after another, so a client that reused the open connection would give 1
  // here.
  EXPECT_EQ(server.connections(), 3);
}

struct StatusCase {
  std::uint16_t status;
  std::string sent_reason;  // empty: the status line carries no phrase
  std::string description;  // without the " for url (...)" part
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; without it
// a failure would print the raw bytes of the struct.
void PrintTo(const StatusCase& test, std::ostream* out) {
  *out << test.status << " \"" << test.sent_reason << '"';
}

// WithParamInterface adds just the parameter. TestWithParam would bring in ::testing::Test a
// second time beside the one ClientTest already derives from.
class StatusTest : public ClientTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTest, DescribesTheStatusWithTheServersPhraseOrTheStandardOne) {
  const auto& param = GetParam();
  server.route("/x", [&](Exchange& exchange) {
    exchange.respond(param.status, param.sent_reason, "<html>sorry</html>", "text/html");
  });

  const auto result = fetch(client, url("/x"));

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::status);
  EXPECT_EQ(result.error().status, param.status);
  // The URL is appended here since the port is not known when the parameters are built.
  EXPECT_EQ(result.error().description(), param.description + " for url (" + url("/x") + ")");
}

// An empty phrase falls back to the standard one, and 499 and 599, which have none, give "<unknown
// status code>". A phrase from the server wins even if it is unusual, as with 410. In the
// sanitising case \xff, \xc3 and \x01 become one question mark each, while spaces and the
// parenthesis stay. The 5000-character phrase is cut to 64.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusTest,
    ::testing::Values(StatusCase{404, "Not Found", "HTTP status client error (404 Not Found)"},
                      StatusCase{404, "", "HTTP status client error (404 Not Found)"},
                      StatusCase{400, "", "HTTP status client error (400 Bad Request)"},
                      StatusCase{410, "Gone Fishing",
                                 "HTTP status client error (410 Gone Fishing)"},
                      StatusCase{499, "", "HTTP status client error (499 <unknown status code>)"},
                      StatusCase{500, "Internal Server Error",
                                 "HTTP status server error (500 Internal Server Error)"},
                      StatusCase{503, "", "HTTP status server error (503 Service Unavailable)"},
                      StatusCase{503, "Down For Maintenance",
                                 "HTTP status server error (503 Down For Maintenance)"},
                      StatusCase{599, "", "HTTP status server error (599 <unknown status code>)"},
                      // What reaches the page is printable ASCII, whatever the server sent.
                      StatusCase{404, "Nicht gefunden \xff\xc3 (\x01",
                                 "HTTP status client error (404 Nicht gefunden ?? (?)"},
                      StatusCase{500, std::string(5000, 'x'),
                                 "HTTP status server error (500 " + std::string(64, 'x') + ")"}),
    [](const auto& test) {
      // Test names must be unique and alphanumeric. Status and phrase alone are not enough: the
      // cases at index 0 and 9 would both be Status404WithPhrase, so the index is added.
      return fmt::format("Status{}{}{}", test.param.status,
                         test.param.sent_reason.empty() ? "WithoutPhrase" : "WithPhrase",
                         test.index);
    });

TEST_F(ClientTest, StatusesOutsideTheErrorRangesAreAccepted) {
  server.route("/created", [](Exchange& exchange) { exchange.respond(201, "", "made"); });
  // 300 lies in the redirect range, but no location is given here, so there is nothing to follow
  // and the answer itself is the result.
  server.route("/moved", [](Exchange& exchange) { exchange.respond(300, "", "pick one"); });

  const auto created = fetch(client, url("/created"));
  const auto moved = fetch(client, url("/moved"));

  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->status, 201);
  EXPECT_EQ(created->body, bytes_of("made"));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->status, 300);
}

// A length of zero is a complete answer, to be told apart from a body that failed to arrive.
TEST_F(ClientTest, AnEmptyBodyIsABody) {
  server.route("/empty", [](Exchange& exchange) { exchange.respond(200, "OK", ""); });

  const auto result = fetch(client, url("/empty"));

  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->body.empty());
}

TEST_F(ClientTest, ABodyCutShortIsABodyError) {
  server.route("/short", [](Exchange& exchange) {
    // Promises 100000 bytes and delivers 5000 before the handler returns. The head came through
    // intact with a 200, so the failure belongs to the body and not to the sending of the request.
    exchange.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    exchange.write(std::string(5000, 'x'));
  });

  const auto result = fetch(client, url("/short"));

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::body);
  EXPECT_EQ(result.error().description(),
            "request or response body error for url (" + url("/short") + ")");
}

TEST_F(ClientTest, AChunkedBodyCutShortIsABodyError) {
  server.route("/chunks", [](Exchange& exchange) {
    // The chunk itself is complete: its size, 10, is hexadecimal for the 16 bytes that follow.
    // What is missing is the zero-sized chunk that marks the end, without which the client cannot
    // know that it has everything.
    exchange.write(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n");
  });

  const auto result = fetch(client, url("/chunks"));

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::body);
}

TEST_F(ClientTest, AResetBeforeTheHeadIsASendingError) {
  // Nothing of a response has been written yet, which is what makes this a request error; the same
  // reset after the head is a body error, as the next test shows.
  server.route("/reset", [](Exchange& exchange) { exchange.reset(); });

  const auto result = fetch(client, url("/reset"));

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::request);
  EXPECT_EQ(result.error().description(), "error sending request for url (" + url("/reset") + ")");
}

TEST_F(ClientTest, AResetInTheMiddleOfTheBodyIsABodyError) {
  server.route("/reset", [](Exchange& exchange) {
    exchange.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    exchange.write(std::string(1000, 'x'));
    // Gives the head and the first bytes time to reach the client. A reset can discard data not
    // yet read, and a lost head would turn the expected body error into a request error.
    exchange.pause(50ms);
    exchange.reset();
  });

  const auto result = fetch(client, url("/reset"));

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::body);
}

TEST(ClientFailures, AnUnreachableHostIsASendingError) {
  // A port that was just free and has nobody listening.
  std::string url;
  {
    // The inner scope destroys the server, and so frees its port, before the fetch below. The URL
    // is declared outside because it has to survive it.
    const HttpsTestServer gone{test_certificates().server_certificate,
                               test_certificates().server_key};
    url = gone.base_url() + "/api/songs";
  }
  const auto result = fetch(trusting_client(), url);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::request);
  EXPECT_EQ(result.error().description(), "error sending request for url (" + url + ")");
}

TEST(ClientFailures, AnUntrustedCertificateIsASendingError) {
  // The route would answer normally, so the certificate is the one thing that can make the fetch
  // fail.
  HttpsTestServer impostor{test_certificates().untrusted_certificate,
                           test_certificates().untrusted_key};
  impostor.route("/api/songs", [](Exchange& exchange) { exchange.respond(200, "OK", "{}"); });
  const auto url = impostor.base_url() + "/api/songs";

  const auto result = fetch(trusting_client(), url);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::request);
  EXPECT_EQ(result.error().cause, 60);  // the peer's certificate did not verify
  EXPECT_EQ(result.error().description(), "error sending request for url (" + url + ")");
  // Verification fails during the handshake, before any HTTP is sent, so the server never gets to
  // see what was asked for.
  EXPECT_TRUE(impostor.requests().empty());
}

TEST(ClientFailures, OurCertificateAuthorityIsNotTrustedUnlessGiven) {
  HttpsTestServer server{test_certificates().server_certificate, test_certificates().server_key};
  // Default options leave the system's roots as the only trust. The server is set up with the same
  // certificate that the fixture's client accepts, so the missing CA makes the difference. No
  // route is needed, as the handshake does not finish.
  const auto plain = Client::create();
  ASSERT_TRUE(plain.has_value());

  const auto result = fetch(*plain, server.base_url() + "/");

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().cause, 60);
}

// The extra CA named for one host vouches for that host only, although the same certificate also
// names 127.0.0.1: another host must stand on the system's roots, redirected to or not.
TEST(ClientFailures, TheExtraCertificateAuthorityIsTrustedForItsHostOnly) {
  HttpsTestServer server{test_certificates().server_certificate, test_certificates().server_key};
  server.route("/api/songs", [](Exchange& exchange) { exchange.respond(200, "OK", "{}"); });
  const std::string port = std::to_string(server.port());
  server.route("/away", [&](Exchange& exchange) {
    exchange.write("HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:" + port +
                   "/api/songs\r\nContent-Length: 0\r\n\r\n");
  });
  struct Case {
    std::string trusted_host;
    std::string url;
    bool loads;
  };
  // The second row shows that the host is matched without regard to case. The third fails on trust
  // alone, since the certificate does name 127.0.0.1. In the fourth the first hop is trusted and
  // the redirect target is not, so trust has to be decided anew for each hop. In the last the CA
  // belongs to another host and does nothing for localhost.
  for (const Case& c : {
           Case{"localhost", "https://localhost:" + port + "/api/songs", true},
           Case{"LOCALHOST", "https://localhost:" + port + "/api/songs", true},
           Case{"localhost", "https://127.0.0.1:" + port + "/api/songs", false},
           Case{"localhost", "https://localhost:" + port + "/away", false},
           Case{"catalog.example", "https://localhost:" + port + "/api/songs", false},
       }) {
    // The trusted host is fixed when a client is created, so each row needs its own.
    const auto client = Client::create(
        {.extra_ca_pem = test_certificates().ca_pem, .extra_ca_host = c.trusted_host});
    ASSERT_TRUE(client.has_value());

    const auto result = fetch(*client, c.url);

    EXPECT_EQ(result.has_value(), c.loads) << c.trusted_host << " " << c.url;
    // The expectation above does not stop the test, and error() may be read only when there is no
    // value.
    if (!c.loads && !result) {
      EXPECT_EQ(result.error().cause, 60) << c.trusted_host << " " << c.url;
    }
  }
}

TEST(ClientFailures, UnreadableExtraCertificatesFailTheBuild) {
  // Text without a certificate, a well-framed block whose content is not one, and a good
  // certificate followed by a block that never ends. The last shows that one readable certificate
  // does not excuse a broken remainder.
  for (const std::string& pem : {std::string{"not a certificate"},
                                 std::string{"-----BEGIN CERTIFICATE-----\nAAAA\n"
                                             "-----END CERTIFICATE-----\n"},
                                 test_certificates().ca_pem + "-----BEGIN CERTIFICATE-----\n"}) {
    // The host is given, so the PEM text is the only thing left to object to.
    const auto client = Client::create({.extra_ca_pem = pem, .extra_ca_host = "localhost"});
    ASSERT_FALSE(client.has_value()) << pem;
    // No request has been made yet, so the description carries no URL, unlike the builder errors
    // that get reports.
    EXPECT_EQ(client.error().description(), "builder error");
  }
}

// Certificates for no host in particular would be trusted for every host: a caller whose host name
// went missing must fail, not open up.
TEST(ClientFailures, ExtraCertificatesWithoutAHostAndAZeroLimitFailTheBuild) {
  const auto hostless = Client::create({.extra_ca_pem = test_certificates().ca_pem});
  ASSERT_FALSE(hostless.has_value());
  EXPECT_EQ(hostless.error().description(), "builder error");
  // Zero is refused when the client is built; it does not stand for "no limit".
  EXPECT_FALSE(Client::create({.body_limit = 0}).has_value());
  EXPECT_TRUE(Client::create({.extra_ca_host = ""}).has_value());  // no extra certificates
}

TEST(ClientFailures, OnlyHttpsUrlsAreRequested) {
  const auto client = trusting_client();
  // Two other schemes, text that does not parse and a URL without a host. Nothing need listen on
  // port 9: an attempt to connect would say "error sending request", so the wording proves that
  // the URL was turned down first.
  for (const std::string url :
       {"http://localhost:9/api/songs", "ftp://localhost/x", "not a url", "https://"}) {
    // The refusal comes through the completion like any other result. Were get to return without
    // calling it, fetch would wait for ever.
    const auto result = fetch(client, url);
    ASSERT_FALSE(result.has_value()) << url;
    EXPECT_EQ(result.error().description(), "builder error for url (" + url + ")");
  }
}

TEST_F(ClientTest, AHeadThatNeverComesTimesOutAsASendingError) {
  // The pause is far longer than the client's 300 ms, so the client has to be the one that gives
  // up.
  server.route("/stall", [](Exchange& exchange) { exchange.pause(10s); });
  const auto quick = trusting_client(300ms);

  const auto started = std::chrono::steady_clock::now();
  const auto result = fetch(quick, url("/stall"));
  const auto elapsed = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::request);
  // 28 is libcurl's code for a time-out. The kind tells how far the request got and the cause
  // tells why it ended, so the same 28 comes with a body error in the next test.
  EXPECT_EQ(result.error().cause, 28);
  EXPECT_GE(elapsed, 300ms - 10ms);  // libcurl's clock counts whole milliseconds
  // Had the client waited for the server, the whole ten-second pause would have passed.
  EXPECT_LT(elapsed, 10s);
}

TEST_F(ClientTest, ASlowBodyRunsIntoTheTotalTimeOutAsABodyError) {
  // Each piece comes well within any idle limit: only a total time-out stops it.
  server.route("/slow", [](Exchange& exchange) {
    exchange.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    // One byte every 20 ms: the declared 100000 would take over half an hour, and at most about
    // 250 arrive in five seconds. The loop ends when a write or a pause returns false, which lets
    // the handler return.
    while (exchange.write("x") && exchange.pause(20ms)) {
    }
  });
  // Long enough for a handshake on a slow, sanitised build to finish well within it.
  const auto quick = trusting_client(5s);

  const auto started = std::chrono::steady_clock::now();
  const auto result = fetch(quick, url("/slow"));
  const auto elapsed = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::body);
  EXPECT_EQ(result.error().cause, 28);
  EXPECT_EQ(result.error().description(),
            "request or response body error for url (" + url("/slow") + ")");
  // libcurl keeps time in whole milliseconds, so its limit can end a hair before ours.
  EXPECT_GE(elapsed, 5s - 10ms);
  EXPECT_LT(elapsed, 15s);
}

// A body over the limit fails as a body error as soon as the client can tell: from the head when it
// says so, else when the delivered bytes pass the limit. A server that never stops is cut off.
struct LimitCase {
  std::string name;
  std::string head;                     // the status line and headers, up to the blank line
  std::function<bool(Exchange&)> body;  // writes the body's next piece; false to stop
  // True means that the body must load and be exactly TEST_LIMIT bytes long.
  bool loads;
};

// 1048576 bytes, and the limit is inclusive: a body of this size loads and one byte more fails.
constexpr std::uint64_t TEST_LIMIT = 1 << 20;

// Writes `total` bytes in pieces, chunked or not.
std::function<bool(Exchange&)> pieces(std::uint64_t total, bool chunked) {
  auto sent = std::make_shared<std::uint64_t>(0);
  return [=](Exchange& exchange) {
    if (*sent >= total) {
      // The comma expression sends the closing zero-sized chunk and still yields false, so the
      // caller stops. An unchunked body has nothing to add.
      return chunked ? (exchange.write("0\r\n\r\n"), false) : false;
    }
    // The last piece is cut to what is left, so the total is exact.
    const std::uint64_t n = std::min<std::uint64_t>(total - *sent, 16384);
    *sent += n;
    const std::string piece(n, 'a');
    // Chunk sizes are hexadecimal: a full piece of 16384 bytes is announced as 4000. The result of
    // the write is passed on, so a client that has hung up ends the loop in the handler.
    return chunked ? exchange.write(fmt::format("{:x}\r\n{}\r\n", n, piece))
                   : exchange.write(piece);
  };
}

class LimitTest : public ClientTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LimitTest, ABodyOverTheLimitIsABodyErrorFromWhatTheHeadSaysOrTheBytesThatCame) {
  const auto& param = GetParam();
  server.route("/body", [&](Exchange& exchange) {
    // The head already ends its last header line, so this second line break forms the blank line
    // that starts the body.
    exchange.write(param.head + "\r\n");
    // Ends when the body is finished or a write fails. The second way out is what lets the cases
    // with 1 << 40 bytes, a tebibyte, finish at all.
    while (param.body(exchange)) {
    }
  });
  // A generous time-out, so that an endless body is stopped by the limit and not by the clock.
  const auto limited = trusting_client(60s, TEST_LIMIT);

  const auto result = fetch(limited, url("/body"));

  if (param.loads) {
    ASSERT_TRUE(result.has_value()) << result.error().description();
    EXPECT_EQ(result->body.size(), TEST_LIMIT);
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::body);
  // 23 is libcurl's code for a failed write. It is expected whether the head already gave the size
  // away or the bytes ran over.
  EXPECT_EQ(result.error().cause, 23) << "not stopped by the client (28: the time-out)";
  EXPECT_EQ(result.error().description(),
            "request or response body error for url (" + url("/body") + ")");
}

// Gzip of 16 MiB of zeros: 16 KiB that libcurl would inflate a thousandfold.
std::string gzip_bomb() {
  std::string packed;
  const std::string command = "head -c 16777216 /dev/zero | gzip -9";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::array<char, 4096> buffer{};
  // fread returns 0 at the end of the output or on an error, and either ends the loop.
  while (const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    // Appended with its length, because compressed data can contain zero bytes.
    packed.append(buffer.data(), n);
  }
  ::pclose(pipe);
  return packed;
}

// The first two cases sit exactly on the limit. The next three can be refused from the head; the
// 23-digit length does not fit in 64 bits and must still count as too large, not as unknown. The
// endless ones declare no length, so the client has to count. The gzip data is made once, when
// this list is built, and shared by the copies of its function.
INSTANTIATE_TEST_SUITE_P(
    Limits, LimitTest,
    ::testing::Values(
        LimitCase{"ExactlyTheLimit",
                  fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n", TEST_LIMIT),
                  pieces(TEST_LIMIT, false), true},
        LimitCase{"ChunkedUpToTheLimit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n",
                  pieces(TEST_LIMIT, true), true},
        LimitCase{"DeclaredOneByteOver",
                  fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n", TEST_LIMIT + 1),
                  pieces(TEST_LIMIT + 1, false), false},
        LimitCase{"DeclaredTenGigabytes", "HTTP/1.1 200 OK\r\nContent-Length: 10000000000\r\n",
                  pieces(std::uint64_t{1} << 40U, false), false},
        LimitCase{"DeclaredPastAnyNumber",
                  "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n",
                  pieces(std::uint64_t{1} << 40U, false), false},
        LimitCase{"EndlessChunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n",
                  pieces(std::uint64_t{1} << 40U, true), false},
        LimitCase{"EndlessUntilClose", "HTTP/1.1 200 OK\r\nConnection: close\r\n",
                  pieces(std::uint64_t{1} << 40U, false), false},
        LimitCase{"GzipTransferCoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n",
                  [bomb = std::make_shared<std::string>(gzip_bomb())](Exchange& exchange) {
                    // The whole packed body goes out as a single chunk, followed by the closing
                    // one, so the transfer is well formed and size is the only ground for failure.
                    exchange.write(fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", bomb->size(), *bomb));
                    return false;
                  },
                  false}),
    [](const auto& test) { return test.param.name; });

TEST_F(ClientTest, ACancelledRequestEndsAtOnceWithItsCause) {
  server.route("/stall-head", [](Exchange& exchange) { exchange.pause(20s); });
  server.route("/stall-body", [](Exchange& exchange) {
    exchange.write("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
    exchange.write(std::string(100000, 'x'));
    exchange.pause(20s);
  });
  struct Case {
    std::string path;
    ErrorKind kind;
  };
  // The two paths stop on either side of the head, which decides between a request and a body
  // error for the same cancellation.
  for (const Case& c :
       {Case{"/stall-head", ErrorKind::request}, Case{"/stall-body", ErrorKind::body}}) {
    std::promise<Result> promise;
    auto future = promise.get_future();
    const auto cancellation = client.get(
        url(c.path), [&promise](Result result) { promise.set_value(std::move(result)); });
    // Cancelled once the server has answered as far as it will.
    while (server.requests().empty()) {
      std::this_thread::sleep_for(10ms);
    }
    // Time for what the server wrote to reach the client. In the body case the head must have been
    // taken in before the cancellation, or the error would be of the request kind.
    std::this_thread::sleep_for(200ms);
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancellation.cancel();
    cancellation.cancel();  // twice is once

    // A bounded wait, because a cancellation without effect would leave the server silent for 20
    // seconds. Future.get() alone would sit through that.
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s) << c.path;
    const auto result = future.get();
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error().kind, c.kind) << c.path;
    // A cause of its own, so a caller can tell its own cancellation from a time-out or a network
    // failure.
    EXPECT_EQ(result.error().cause, CANCELLED) << c.path;
  }
  // A request cancelled after it completed keeps its result, and a default one cancels nothing.
  server.route("/done", [](Exchange& exchange) { exchange.respond(200, "OK", "kept"); });
  std::promise<Result> promise;
  auto future = promise.get_future();
  const auto late =
      client.get(url("/done"), [&promise](Result result) { promise.set_value(std::move(result)); });
  const auto result = future.get();
  // The result was already taken from the future, so the transfer is over when this runs.
  late.cancel();
  Cancellation{}.cancel();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->body, bytes_of("kept"));
}

// The process ends while a download runs: the I/O thread stops with the transfer in flight, before
// the trust stores it uses go. Under the sanitizers this is what finds a wrong order at exit; the
// test returns, and ctest runs each test as a process of its own.
TEST(ClientExit, ExitingDuringADownloadIsClean) {
  // Both last until the exit, with the transfer between them.
  static std::atomic<bool> sending{false};
  // Function-local statics are destroyed at exit in the reverse order of their construction. The
  // client below is built after this server and so goes first, while the server is still sending.
  static HttpsTestServer endless{test_certificates().server_certificate,
                                 test_certificates().server_key};
  endless.route("/endless", [](Exchange& exchange) {
    exchange.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    sending = true;
    // 4000 is hexadecimal for the 0x4000, or 16384, bytes in the chunk. No closing chunk is ever
    // sent, so the download cannot complete by itself.
    const std::string piece = "4000\r\n" + std::string(0x4000, 'a') + "\r\n";
    while (exchange.write(piece) && exchange.pause(1ms)) {
    }
  });
  static const auto downloading = trusting_client();
  // The completion captures nothing, because the transfer outlasts this function and a reference
  // to a local would dangle.
  downloading.get(endless.base_url() + "/endless", [](Result) {});
  while (!sending) {
    std::this_thread::sleep_for(10ms);
  }
  // The flag says only that the server has begun; this lets the transfer get well under way before
  // the test returns.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sending);
}

// A completion that throws must not end the I/O thread, and with it every later request.
TEST_F(ClientTest, ACompletionThatThrowsLeavesTheClientWorking) {
  server.route("/x", [](Exchange& exchange) { exchange.respond(200, "OK", "fine"); });
  std::promise<void> thrown;
  client.get(url("/x"), [&thrown](Result) {
    // Signalled before the throw, so the test knows that the completion has run and that the
    // exception follows.
    thrown.set_value();
    throw std::bad_alloc{};
  });
  thrown.get_future().wait();

  // The same client again: the fetch returns only if whatever runs the completions has survived
  // the exception.
  const auto result = fetch(client, url("/x"));

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->body, bytes_of("fine"));
}

// "/hop/N" redirects to "/hop/N-1"; "/hop/0" is the song.
class RedirectTest : public ClientTest {
 protected:
  void SetUp() override {
    // A fallback, since the routes in the other tests are registered by exact path and this one
    // has to serve a whole family of them.
    server.fallback([](Exchange& exchange) {
      const auto& target = exchange.request().target;
      if (!target.starts_with("/hop/")) {
        exchange.respond(404, "Not Found", "");
        return;
      }
      // The prefix "/hop/" is five characters long, so "/hop/10" leaves "10".
      const int left = std::stoi(target.substr(5));
      if (left == 0) {
        exchange.respond(200, "OK", "arrived");
        return;
      }
      // Alternate relative and absolute locations and the redirect statuses.
      const std::string next = "/hop/" + std::to_string(left - 1);
      // Even hops give a bare path, which the client must resolve against the current URL; odd
      // ones give a full URL.
      const std::string location =
          left % 2 == 0 ? next : "https://localhost:" + std::to_string(exchange.port()) + next;
      const int statuses[] = {301, 302, 303, 307, 308};
      // Ten hops use each status twice: 10 and 5 give 301, 9 and 4 give 308, 8 and 3 give 307, 7
      // and 2 give 303, and 6 and 1 give 302.
      const int status = statuses[left % 5];
      exchange.write("HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
                     "\r\nContent-Length: 0\r\n\r\n");
    });
  }
};

TEST_F(RedirectTest, TenRedirectsInARowAreFollowed) {
  const auto result = fetch(client, url("/hop/10"));

  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_EQ(result->body, bytes_of("arrived"));
  // The URL reported is the one that finally answered, not the one asked for.
  EXPECT_EQ(result->url, url("/hop/0"));
  // The first request and ten redirected ones, each on its own connection.
  EXPECT_EQ(server.connections(), 11);
}

TEST_F(RedirectTest, TheEleventhRedirectFails) {
  const auto result = fetch(client, url("/hop/11"));

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::redirect);
  // The request that answered with the redirect too many.
  EXPECT_EQ(result.error().description(),
            "error following redirect for url (" + url("/hop/1") + ")");
  // "/hop/11" down to "/hop/1" makes eleven requests. The last of them answers with the eleventh
  // redirect, and "/hop/0" is never asked for.
  EXPECT_EQ(server.connections(), 11);
}

TEST_F(ClientTest, ARedirectToPlainHttpIsNotFollowed) {
  // Followed, the plain request would come to this same port and be counted.
  server.route("/down", [](Exchange& exchange) {
    exchange.write("HTTP/1.1 302 Found\r\nLocation: http://localhost:" +
                   std::to_string(exchange.port()) + "/song\r\nContent-Length: 0\r\n\r\n");
  });

  const auto result = fetch(client, url("/down"));

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::redirect);
  EXPECT_EQ(result.error().description(),
            "error following redirect for url (" + url("/down") + ")");
  EXPECT_EQ(server.connections(), 1);
}

// Another port is another origin; the host stays the one the test's certificates are trusted for.
TEST_F(ClientTest, ARedirectToAnotherHttpsOriginIsFollowed) {
  HttpsTestServer other{test_certificates().server_certificate, test_certificates().server_key};
  other.route("/song", [](Exchange& exchange) { exchange.respond(200, "OK", "elsewhere"); });
  server.route("/away", [&](Exchange& exchange) {
    exchange.write("HTTP/1.1 307 Temporary Redirect\r\nLocation: https://localhost:" +
                   std::to_string(other.port()) + "/song\r\nContent-Length: 0\r\n\r\n");
  });

  const auto result = fetch(client, url("/away"));

  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_EQ(result->body, bytes_of("elsewhere"));
  // The result names the second server's port, so the body and the URL agree on where the data
  // came from.
  EXPECT_EQ(result->url, "https://localhost:" + std::to_string(other.port()) + "/song");
}

TEST_F(ClientTest, ARedirectWithAnUnusableLocationFails) {
  server.route("/nowhere", [](Exchange& exchange) {
    // The same sort of URL passed straight to get would be a builder error. Met in a redirect, it
    // counts as a redirect error.
    exchange.write(
        "HTTP/1.1 301 Moved\r\nLocation: unknown-scheme://x/\r\nContent-Length: 0\r\n\r\n");
  });

  const auto result = fetch(client, url("/nowhere"));

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::redirect);
}

TEST_F(ClientTest, ConcurrentDownloadsEachGetTheirOwnBytes) {
  // The first answer is held back until the second request has arrived, so both are in flight.
  std::promise<void> second_arrived;
  auto second_seen = second_arrived.get_future().share();
  server.route("/one", [&](Exchange& exchange) {
    // Bounded, so the handler cannot block for good if the second request never comes.
    second_seen.wait_for(5s);
    exchange.respond(200, "OK", std::string(200000, '1'));
  });
  server.route("/two", [&](Exchange& exchange) {
    second_arrived.set_value();
    exchange.respond(200, "OK", std::string(300000, '2'));
  });

  std::promise<Result> one;
  std::promise<Result> two;
  client.get(url("/one"), [&](Result result) { one.set_value(std::move(result)); });
  client.get(url("/two"), [&](Result result) { two.set_value(std::move(result)); });
  const auto first = one.get_future().get();
  const auto second = two.get_future().get();

  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // Both the digit and the length differ between the two bodies, so swapped or mixed data would
  // show.
  EXPECT_EQ(first->body, bytes_of(std::string(200000, '1')));
  EXPECT_EQ(second->body, bytes_of(std::string(300000, '2')));
  EXPECT_EQ(server.connections(), 2);
}

// A plain TCP listener that reads one request head and refuses it, as a proxy that says no.
class RefusingProxy {
 public:
  // Binding with port 0 lets the system pick a free port, which getsockname then reads back. The
  // socket is listening before the thread starts and the constructor returns, so a client that
  // connects before accept is reached simply waits in the queue.
  RefusingProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      // Takes a single connection. It also returns, with a negative value, when the destructor
      // shuts the listener down.
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) {
        return;
      }
      char buffer[2048];
      const auto got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        // Keeps what the first read returned; this is where the CONNECT line is looked for.
        head_.assign(buffer, static_cast<std::size_t>(got));
      }
      const std::string_view refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(fd, refusal.data(), refusal.size());
      ::close(fd);
    });
  }
  // Not copyable: the object owns a socket, and its thread holds a pointer to this.
  RefusingProxy(const RefusingProxy&) = delete;
  RefusingProxy& operator=(const RefusingProxy&) = delete;
  // The order matters. The shutdown wakes an accept that nobody has connected to, without which
  // join would wait for ever. The descriptor is closed after the join, so the thread never uses a
  // number that has been given up.
  ~RefusingProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Only after the request has finished.
  [[nodiscard]] const std::string& head() const { return head_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string head_;
  std::thread thread_;
};

TEST_F(ClientTest, GoesThroughTheProxyNamedByTheEnvironment) {
  server.route("/song", [](Exchange& exchange) { exchange.respond(200, "OK", "direct"); });
  // The fixture built its client before the variable is set, so the test also requires that the
  // environment is consulted per request and not just at creation.
  RefusingProxy proxy;
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);

  const auto result = fetch(client, url("/song"));
  ::unsetenv("https_proxy");

  ASSERT_FALSE(result.has_value());
  // The 403 is the proxy's answer to the tunnel request, not the server's answer to the GET, so it
  // is not reported as a status error.
  EXPECT_EQ(result.error().kind, ErrorKind::request);
  // CONNECT with host and port shows that the client asks for a tunnel and does not hand the proxy
  // the HTTPS URL itself.
  EXPECT_TRUE(proxy.head().starts_with("CONNECT localhost:" + std::to_string(server.port()) +
                                       " HTTP/1.1\r\n"))
      << proxy.head();
  // A refusal by the proxy must not make the client fall back to a direct connection.
  EXPECT_EQ(server.connections(), 0);
  // And without it, straight to the server.
  EXPECT_TRUE(fetch(client, url("/song")).has_value());
}

}  // namespace
}  // namespace velmora::http
