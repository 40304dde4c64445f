#include "trust.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <velmora/handle/c_handle.hpp>

namespace velmora::http {
namespace {

// The roots libcurl would load by itself, from the bundle and folder it was built to use. A bundle
// that cannot be read leaves the store without them: every connection then fails its certificate
// check, as it would with libcurl's own loading.
void add_system_roots(X509_STORE* store) {
  const handle::CHandle<CURL, curl_easy_cleanup> easy{curl_easy_init()};
  char* file = nullptr;
  char* folder = nullptr;
  if (easy && curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &file) == CURLE_OK &&
      file != nullptr) {
    X509_STORE_load_file(store, file);
  }
  if (easy && curl_easy_getinfo(easy.get(), CURLINFO_CAPATH, &folder) == CURLE_OK &&
      folder != nullptr) {
    X509_STORE_load_path(store, folder);
  }
}

struct Stores {
  std::mutex mutex;
  std::map<std::string, X509StorePtr, std::less<>> by_extra_pem;
};

Stores& stores() {
  static Stores made;
  return made;
}

}  // namespace

void keep_trust_stores() {
  (void)stores();
}

std::vector<X509Ptr> read_certificates(const std::string& pem) {
  std::vector<X509Ptr> certificates;
  const handle::CHandle<BIO, BIO_free> bio{
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))};
  if (!bio) {
    return certificates;
  }
  while (X509Ptr certificate{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    certificates.push_back(std::move(certificate));
  }
  // Reading stops at the end of the text or at the first damaged block: every block must have been
  // read.
  std::size_t blocks = 0;
  constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----";
  for (auto at = pem.find(BEGIN); at != std::string::npos;
       at = pem.find(BEGIN, at + BEGIN.size())) {
    ++blocks;
  }
  if (blocks != certificates.size()) {
    certificates.clear();
  }
  return certificates;
}

X509StorePtr trust_store(const std::string& extra_ca_pem) {
  auto& [mutex, by_extra_pem] = stores();
  const std::scoped_lock lock{mutex};
  auto found = by_extra_pem.find(extra_ca_pem);
  if (found == by_extra_pem.end()) {
    std::vector<X509Ptr> extra;
    if (!extra_ca_pem.empty()) {
      extra = read_certificates(extra_ca_pem);
      if (extra.empty()) {
        return nullptr;
      }
    }
    X509StorePtr store{X509_STORE_new()};
    if (!store) {
      return nullptr;
    }
    add_system_roots(store.get());
    for (const auto& certificate : extra) {
      // A certificate that is already among the roots is not an error worth failing for.
      X509_STORE_add_cert(store.get(), certificate.get());
    }
    // What libcurl sets on the stores it builds: a trusted intermediate may end a chain.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    found = by_extra_pem.emplace(extra_ca_pem, std::move(store)).first;
  }
  if (X509_STORE_up_ref(found->second.get()) != 1) {
    return nullptr;
  }
  return X509StorePtr{found->second.get()};
}

}  // namespace velmora::http
