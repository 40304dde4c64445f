#pragma once
// An HTTPS server for tests, written straight on OpenSSL so that a handler controls every byte and
// every fault: its own status lines, bodies cut short, resets, stalls. It counts the connections
// it accepts, so a test can prove that nothing reached it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order

  [[nodiscard]] const std::string* header(std::string_view lower_case_name) const;
};

// One accepted connection, handed to the handler of the request that came on it.
class Exchange {
 public:
  virtual ~Exchange() = default;
  [[nodiscard]] virtual const ReceivedRequest& request() const = 0;
  // Raw bytes through TLS; false once the peer is gone.
  virtual bool write(std::string_view bytes) = 0;
  // Resets the TCP connection (RST), without closing TLS.
  virtual void reset() = 0;
  // Serves the next request on this connection once the handler returns; by default it is closed.
  virtual void keep_open() = 0;
  // Sleeps, unless the server is stopping; false when it is.
  virtual bool pause(std::chrono::milliseconds duration) = 0;
  [[nodiscard]] virtual std::uint16_t port() const = 0;

  // A complete response with Content-Length, closing the connection after it.
  bool respond(int status, std::string_view reason, std::string_view body,
               std::string_view content_type = "application/octet-stream");
};

using Handler = std::function<void(Exchange&)>;

class HttpsTestServer {
 public:
  // Listens on 127.0.0.1 on a free port; unrouted paths answer 404.
  HttpsTestServer(const std::string& certificate_file, const std::string& key_file);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // Exact match of the request target; set before the first request arrives.
  void route(std::string target, Handler handler);
  // Answers every target that has no route of its own.
  void fallback(Handler handler);

  [[nodiscard]] std::uint16_t port() const;
  // "https://localhost:PORT"
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] int connections() const;
  [[nodiscard]] std::vector<ReceivedRequest> requests() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Test certificates made by the build: a CA and a localhost certificate it signed, and a second,
// unrelated pair that nothing trusts.
struct TestCertificates {
  std::string ca_pem;  // the trusted CA, as text
  std::string server_certificate;
  std::string server_key;
  std::string untrusted_certificate;
  std::string untrusted_key;
};
[[nodiscard]] const TestCertificates& test_certificates();

[[nodiscard]] std::string read_file(const std::string& path);

}  // namespace velmora::testing
