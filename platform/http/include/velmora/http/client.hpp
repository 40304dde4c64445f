#pragma once
// An HTTPS client over libcurl. Every request runs on the one I/O thread of the process, over a
// connection of its own, and reports back through a completion called on that thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::http {

inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{std::chrono::seconds{30}};
// Redirects followed in a row; one more fails the request.
inline constexpr int MAX_REDIRECTS = 10;
// The longest body a client accepts unless told otherwise. Without a limit a server could grow the
// process by gigabytes within the time-out.
inline constexpr std::uint64_t DEFAULT_BODY_LIMIT = std::uint64_t{256} << 20U;
// The longest reason phrase kept from a status line; the rest is cut off.
inline constexpr std::size_t MAX_REASON_LENGTH = 64;

enum class ErrorKind {
  builder,   // the client or the request could not be built
  request,   // not sent, or no response head arrived (connection, TLS, time-out)
  redirect,  // a redirect could not be followed, or too many of them
  status,    // the final response has a status from 400 to 599
  body,      // the head arrived but the body could not be read completely, or is over the limit
  decode,    // the body is not what the caller can read (set by callers, never by the client)
};

struct Error {
  ErrorKind kind = ErrorKind::builder;
  std::string url{};         // the request's full URL; empty when the failure has none
  std::uint16_t status = 0;  // status failures only
  // Status failures only: the server's phrase as printable ASCII (any other byte becomes '?', at
  // most MAX_REASON_LENGTH of them), or the standard one when the server sent none.
  std::string reason{};
  int cause = 0;  // libcurl's code when it reported the failure; not described

  // One line: the kind's description, then " for url (URL)" when the URL is known.
  [[nodiscard]] std::string description() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// The description of a failure of this kind that concerns no request, as Error::description
// begins it: a caller that finds a body it cannot read reports decode this way. A status failure's
// description also names its status, so only Error::description gives it in full.
[[nodiscard]] std::string_view describe(ErrorKind kind) noexcept;

// The standard reason phrase of a status code, "<unknown status code>" for others.
[[nodiscard]] std::string_view standard_reason_phrase(std::uint16_t status);

struct Response {
  std::uint16_t status = 0;
  std::string url{};  // after redirects
  std::vector<std::uint8_t> body{};
};

using Result = std::expected<Response, Error>;
// Called exactly once, on the I/O thread; must not block.
using Completion = std::move_only_function<void(Result)>;

struct ClientOptions {
  // Total time of one request, from connecting until the last byte of the body, redirects included.
  std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;
  // PEM certificates trusted besides the system's roots; empty for none.
  std::string extra_ca_pem{};
  // The one host (as in the URL, compared without case) the extra certificates are trusted for;
  // required with them: extra certificates for no host in particular are a builder error.
  std::string extra_ca_host{};
  // The most bytes a body may have, as delivered (after the transfer coding is removed). A body
  // that declares or reaches more fails as a body error once the limit is passed, not at its end.
  std::uint64_t body_limit = DEFAULT_BODY_LIMIT;
};

// Stops one request early, from any thread. Its completion is then called on the I/O thread with
// a failure whose cause is CANCELLED, and what it had received is freed, unless it completed
// first. Cheap to copy; a default-made one stops nothing.
class Cancellation {
 public:
  Cancellation() = default;
  explicit Cancellation(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  void cancel() const;

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The cause of a cancelled request's failure (libcurl's "aborted by callback").
inline constexpr int CANCELLED = 42;

// Cheap to copy; copies share the settings. Requests sent through any client run concurrently.
class Client {
 public:
  // Fails with a builder error when the extra certificates cannot be read or name no host, or the
  // body limit is 0.
  static std::expected<Client, Error> create(ClientOptions options = {});

  // Starts a GET of an https URL. Only https redirects are followed. The completion receives the
  // whole body of a final response with a status below 400, or the failure. A transfer coding
  // other than chunked is never asked for, and a response that uses one anyway fails as a body
  // error.
  Cancellation get(std::string url, Completion done) const;

  [[nodiscard]] std::chrono::milliseconds timeout() const noexcept;

  struct Settings;

 private:
  explicit Client(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}
  std::shared_ptr<const Settings> settings_;
};

}  // namespace velmora::http
