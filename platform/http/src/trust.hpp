#pragma once
// The certificates a connection trusts: the system's roots, with or without extra certificates.

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>
#include <velmora/handle/c_handle.hpp>

#include "client_settings.hpp"

namespace velmora::http {

using X509Ptr = handle::CHandle<X509, X509_free>;

// Every certificate of a PEM text; none when a block is damaged.
[[nodiscard]] std::vector<X509Ptr> read_certificates(const std::string& pem);

// The system's roots with the certificates of `extra_ca_pem` (none: the roots alone), built once
// per process for each set and shared by reference count; null when a certificate cannot be read
// or memory runs out. Any thread may ask.
[[nodiscard]] X509StorePtr trust_store(const std::string& extra_ca_pem);

// Makes the process's set of stores now, so that it is destroyed at exit only after whatever is
// made after this call (the I/O thread that asks for stores).
void keep_trust_stores();

}  // namespace velmora::http
