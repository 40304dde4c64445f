#pragma once
// What a client is built with, shared read-only by the client's copies and its requests in flight.

#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <velmora/http/client.hpp>

namespace velmora::http {

struct X509StoreFree {
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

struct Client::Settings {
  std::chrono::milliseconds timeout{};
  // The certificates every connection of this client trusts: the system's roots and the extra
  // ones. Built once per process for each set of extra certificates and shared by reference count,
  // because loading the system's roots costs more than the rest of a request.
  X509StorePtr trust;
};

}  // namespace velmora::http
