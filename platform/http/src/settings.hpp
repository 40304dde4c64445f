#pragma once
// What a client is built with, shared read-only by the client's copies and its requests in flight.

#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <velmora/http/client.hpp>

namespace velmora::http {

struct X509Free {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct Client::Settings {
  std::chrono::milliseconds timeout{};
  std::vector<X509Ptr> extra_certificates;
  std::string extra_ca_host;  // empty: the extra certificates are trusted for every host
};

}  // namespace velmora::http
