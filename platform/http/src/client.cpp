#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <velmora/http/client.hpp>

#include "client_settings.hpp"
#include "io_thread.hpp"
#include "trust.hpp"

namespace velmora::http {
std::expected<Client, Error> Client::create(ClientOptions options) {
  if (!curl_ready()) {
    return std::unexpected(Error{.kind = ErrorKind::builder});
  }
  // Only the extra certificates are read here; the stores with the system's roots are built on the
  // I/O thread when a connection first needs them, because loading the roots takes tens of
  // milliseconds, which the program's first request would otherwise take from the window's
  // start-up.
  // Certificates trusted for every host would fail open wherever the caller's host name went
  // missing (a base URL that does not parse): they must name the one host they vouch for.
  if (!options.extra_ca_pem.empty() &&
      (options.extra_ca_host.empty() || read_certificates(options.extra_ca_pem).empty())) {
    return std::unexpected(Error{.kind = ErrorKind::builder});
  }
  if (options.body_limit == 0) {
    return std::unexpected(Error{.kind = ErrorKind::builder});
  }
  auto settings = std::make_shared<Settings>();
  settings->timeout = options.timeout;
  settings->body_limit = options.body_limit;
  if (!options.extra_ca_pem.empty()) {
    settings->extra = true;
    settings->extra_ca_pem = std::move(options.extra_ca_pem);
    settings->extra_ca_host = std::move(options.extra_ca_host);
  }
  return Client{std::move(settings)};
}

Cancellation Client::get(std::string url, Completion done) const {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  submit_to_io_thread(Request{.settings = settings_,
                              .url = std::move(url),
                              .deadline = std::chrono::steady_clock::now() + settings_->timeout,
                              .cancelled = cancelled,
                              .done = std::move(done)});
  return Cancellation{std::move(cancelled)};
}

void Cancellation::cancel() const {
  if (flag_ && !flag_->exchange(true)) {
    wake_io_thread();
  }
}

std::chrono::milliseconds Client::timeout() const noexcept {
  return settings_->timeout;
}

}  // namespace velmora::http
