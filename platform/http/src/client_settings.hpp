#pragma once
// What a client is built with, shared read-only by the client's copies and its requests in flight.

#include <openssl/x509.h>

#include <chrono>
#include <string>
#include <velmora/handle/c_handle.hpp>
#include <velmora/http/client.hpp>

namespace velmora::http {

using X509StorePtr = handle::CHandle<X509_STORE, X509_STORE_free>;

struct Client::Settings {
  std::chrono::milliseconds timeout{};
  std::uint64_t body_limit = DEFAULT_BODY_LIMIT;
  // A connection trusts the system's roots with the extra certificates for extra_ca_host, and the
  // roots alone for any other host (see trust.hpp).
  std::string extra_ca_pem;
  std::string extra_ca_host;
  bool extra = false;
};

}  // namespace velmora::http
