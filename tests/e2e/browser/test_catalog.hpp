#pragma once
// A local HTTPS catalog for the browser test host, on the tests' HTTPS server and certificates.
// GET /api/songs answers the catalog document; GET of any other path answers a short WAV song, so
// every file_url of the catalog's own host downloads.

#include <atomic>
#include <string>
#include <string_view>

#include "https_test_server.hpp"

namespace velmora::test {

enum class CatalogMode {
  demo,   // answers at once; songs after a short wait, long enough to see them load
  flaky,  // the first listing fails with 503, later ones succeed
  slow,   // the listing waits until released (see release()); songs take seconds
};

// Parses "demo", "flaky" or "slow".
[[nodiscard]] bool parse_catalog_mode(std::string_view text, CatalogMode& mode);

class TestCatalog {
 public:
  // Serves `document` as the catalog (the demo catalog when empty).
  TestCatalog(CatalogMode mode, std::string document);

  [[nodiscard]] std::string base_url() const { return server_.base_url(); }
  // The CA that signed the server's certificate, for the client to trust.
  [[nodiscard]] static std::string ca_pem();
  // Lets a held slow listing answer. A fixed delay raced the driver on a loaded machine: a test
  // checking the loading state could see the catalog arrive mid-check.
  void release() { released_.store(true); }

 private:
  CatalogMode mode_;
  std::string document_;
  std::string song_;
  std::atomic<int> listings_{0};
  std::atomic<bool> released_{false};
  testing::HttpsTestServer server_;
};

}  // namespace velmora::test
