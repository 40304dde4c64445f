#include <openssl/pem.h>

#include <memory>
#include <string_view>
#include <velmora/http/client.hpp>

#include "io_thread.hpp"
#include "settings.hpp"

namespace velmora::http {
namespace {

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};

// Every certificate of a PEM text; none when a block is damaged.
std::vector<X509Ptr> read_certificates(const std::string& pem) {
  std::vector<X509Ptr> certificates;
  const std::unique_ptr<BIO, BioFree> bio{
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

}  // namespace

std::expected<Client, Error> Client::create(ClientOptions options) {
  auto settings = std::make_shared<Settings>();
  settings->timeout = options.timeout;
  if (!options.extra_ca_pem.empty()) {
    settings->extra_certificates = read_certificates(options.extra_ca_pem);
    settings->extra_ca_host = std::move(options.extra_ca_host);
    if (settings->extra_certificates.empty()) {
      return std::unexpected(Error{.kind = ErrorKind::builder});
    }
  }
  return Client{std::move(settings)};
}

void Client::get(std::string url, Completion done) const {
  submit_to_io_thread(Request{.settings = settings_,
                              .url = std::move(url),
                              .deadline = std::chrono::steady_clock::now() + settings_->timeout,
                              .done = std::move(done)});
}

std::chrono::milliseconds Client::timeout() const noexcept {
  return settings_->timeout;
}

}  // namespace velmora::http
