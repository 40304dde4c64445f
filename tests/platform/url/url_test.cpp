// Failure descriptions and the origin helpers the catalog client relies on. Conformance with the
// URL Standard as a whole is url_conformance_test's job.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <velmora/url/url.hpp>

namespace {

namespace url = velmora::url;
using url::ParseError;

struct FailureCase {
  std::string_view input;
  std::optional<std::string_view> base;
  ParseError error;
  std::string_view description;
};

class UrlFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(UrlFailure, ReportsItsDescription) {
  const FailureCase& c = GetParam();
  std::optional<url::Url> base;
  if (c.base) {
    auto parsed = url::parse(*c.base);
    ASSERT_TRUE(parsed) << *c.base;
    base = *parsed;
  }
  const auto result = url::parse(c.input, base ? &*base : nullptr);
  ASSERT_FALSE(result) << c.input << " parsed as " << result->href();
  EXPECT_EQ(result.error(), c.error) << c.input;
  EXPECT_EQ(url::describe(result.error()), c.description) << c.input;
}

const FailureCase FAILURES[] = {
    {"http://", std::nullopt, ParseError::empty_host, "empty host"},
    {"https://user:pass@/song.mp3", std::nullopt, ParseError::empty_host, "empty host"},
    {"http://:8443/", std::nullopt, ParseError::empty_host, "empty host"},
    {"https://\u00AD/", std::nullopt, ParseError::empty_host, "empty host"},  // maps to nothing
    {"file://xn--/p", std::nullopt, ParseError::invalid_international_domain_name,
     "invalid international domain name"},
    {"https://a\u200Db/", std::nullopt, ParseError::invalid_international_domain_name,
     "invalid international domain name"},
    {"https://\uFDD0zyx.com/", std::nullopt, ParseError::invalid_international_domain_name,
     "invalid international domain name"},
    {"https://example.com:65536/", std::nullopt, ParseError::invalid_port, "invalid port number"},
    {"https://example.com:84a3/", std::nullopt, ParseError::invalid_port, "invalid port number"},
    {"//example.com:-1/", "https://catalog.example", ParseError::invalid_port,
     "invalid port number"},
    {"http://1.2.3.256/", std::nullopt, ParseError::invalid_ipv4_address, "invalid IPv4 address"},
    {"http://0x100000000/", std::nullopt, ParseError::invalid_ipv4_address, "invalid IPv4 address"},
    {"http://1.2.3.4.5/", std::nullopt, ParseError::invalid_ipv4_address, "invalid IPv4 address"},
    {"http://example.09/", std::nullopt, ParseError::invalid_ipv4_address, "invalid IPv4 address"},
    {"http://[::1/", std::nullopt, ParseError::invalid_ipv6_address, "invalid IPv6 address"},
    {"http://[1:2:3:4:5:6:7:8:9]/", std::nullopt, ParseError::invalid_ipv6_address,
     "invalid IPv6 address"},
    {"http://[::1.2.3.256]/", std::nullopt, ParseError::invalid_ipv6_address,
     "invalid IPv6 address"},
    {"http://[1::2::3]/", std::nullopt, ParseError::invalid_ipv6_address, "invalid IPv6 address"},
    {"https://exa mple.com/", std::nullopt, ParseError::invalid_domain_character,
     "invalid domain character"},
    {"https://a%25b.com/", std::nullopt, ParseError::invalid_domain_character,
     "invalid domain character"},
    {"https://a%00b/", std::nullopt, ParseError::invalid_domain_character,
     "invalid domain character"},
    {"sc://a<b/", std::nullopt, ParseError::invalid_domain_character, "invalid domain character"},
    {"/audio/song-12.mp3", std::nullopt, ParseError::relative_url_without_base,
     "relative URL without a base"},
    {"", std::nullopt, ParseError::relative_url_without_base, "relative URL without a base"},
    {"song.mp3", "mailto:someone@example.com", ParseError::relative_url_with_cannot_be_a_base_base,
     "relative URL with a cannot-be-a-base base"},
};

INSTANTIATE_TEST_SUITE_P(Table, UrlFailure, testing::ValuesIn(FAILURES));

// The length check comes before the parser reads a byte, so a 4 GiB reservation that is never
// touched costs no memory.
TEST(UrlFailure, RefusesInputOfFourGigabytesOrMore) {
  const std::size_t size = std::size_t{1} << 32;
  void* memory = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  const auto result = url::parse(std::string_view(static_cast<const char*>(memory), size));
  munmap(memory, size);
  ASSERT_FALSE(result);
  EXPECT_EQ(url::describe(result.error()), "URLs more than 4 GB are not supported");
}

// Resolving song paths against a catalog base: where each one lands, and whether it stays on the
// catalog's origin (scheme, host and port).
struct Resolution {
  std::string_view file_url;
  std::string_view href;
  bool same_origin;
};

class CatalogResolution : public testing::TestWithParam<Resolution> {};

TEST_P(CatalogResolution, LandsWhereTheStandardSays) {
  const auto base = url::parse("https://catalog.example:8443");
  ASSERT_TRUE(base);
  const Resolution& c = GetParam();
  const auto resolved = url::parse(c.file_url, *base);
  ASSERT_TRUE(resolved) << c.file_url << ": " << url::describe(resolved.error());
  EXPECT_EQ(resolved->href(), c.href);
  EXPECT_EQ(url::same_origin(*resolved, *base), c.same_origin) << c.file_url;
}

const Resolution RESOLUTIONS[] = {
    {"/audio/song-12.mp3", "https://catalog.example:8443/audio/song-12.mp3", true},
    {"/audio/../secret/./x.mp3", "https://catalog.example:8443/secret/x.mp3", true},
    {"/audio/%2e%2E/x.mp3", "https://catalog.example:8443/x.mp3", true},
    {"/../../x.mp3", "https://catalog.example:8443/x.mp3", true},
    {"/my song.mp3?a b#c d", "https://catalog.example:8443/my%20song.mp3?a%20b#c%20d", true},
    {"/a\\b.mp3", "https://catalog.example:8443/a/b.mp3", true},
    {"/%2F%2Fother.example/x", "https://catalog.example:8443/%2F%2Fother.example/x", true},
    {"//other.example/x.mp3", "https://other.example/x.mp3", false},
    {"/\\other.example/x.mp3", "https://other.example/x.mp3", false},
    {"//catalog.example:2375/x", "https://catalog.example:2375/x", false},
    {"//catalog.example/x", "https://catalog.example/x", false},
    {"//CATALOG.Example:8443/x", "https://catalog.example:8443/x", true},
    {"//user:pw@catalog.example:8443/x", "https://user:pw@catalog.example:8443/x", true},
    {"//catalog.example.:8443/x", "https://catalog.example.:8443/x", false},
    {"//127.1:8443/x", "https://127.0.0.1:8443/x", false},
    {"//[0::1]:8443/x", "https://[::1]:8443/x", false},
    {"//\uFF43atalog.example:8443/x", "https://catalog.example:8443/x", true},  // fullwidth c
    {"http://catalog.example:8443/x", "http://catalog.example:8443/x", false},
    {"\t/audio/\nsong.mp3 ", "https://catalog.example:8443/audio/song.mp3", true},
};

INSTANTIATE_TEST_SUITE_P(Table, CatalogResolution, testing::ValuesIn(RESOLUTIONS));

TEST(UrlOrigin, DefaultPortsCompareEqualToTheirAbsence) {
  const auto implicit = url::parse("https://catalog.example/a");
  const auto explicit_port = url::parse("https://catalog.example:443/b");
  ASSERT_TRUE(implicit && explicit_port);
  EXPECT_TRUE(url::same_origin(*implicit, *explicit_port));
  EXPECT_EQ(explicit_port->port(), "");
  EXPECT_EQ(explicit_port->port_or_default(), 443);
  EXPECT_EQ(explicit_port->origin(), "https://catalog.example");
}

// A blob URL's origin is the one of the URL it wraps, in the serialization and the comparison.
TEST(UrlOrigin, BlobUrlsShareTheOriginOfTheUrlTheyWrap) {
  struct Case {
    std::string_view blob;
    std::string_view other;
    std::string_view origin;
    bool same;
  };
  const Case cases[] = {
      {"blob:https://catalog.example/1f2e", "https://catalog.example/a", "https://catalog.example",
       true},
      {"blob:https://catalog.example:8443/1f2e", "https://catalog.example/a",
       "https://catalog.example:8443", false},
      {"blob:http://catalog.example/1f2e", "https://catalog.example/a", "http://catalog.example",
       false},
      {"blob:file:///x", "file:///x", "null", false},
      {"blob:sc://catalog.example/1f2e", "sc://catalog.example/1f2e", "null", false},
  };
  for (const auto& c : cases) {
    const auto blob = url::parse(c.blob);
    const auto other = url::parse(c.other);
    ASSERT_TRUE(blob && other) << c.blob;
    EXPECT_EQ(blob->origin(), c.origin) << c.blob;
    EXPECT_EQ(url::same_origin(*blob, *other), c.same) << c.blob;
    EXPECT_EQ(url::same_origin(*other, *blob), c.same) << c.blob;
  }
}

TEST(UrlOrigin, OpaqueOriginsEqualNothing) {
  for (std::string_view text : {"file:///audio/x.mp3", "sc://catalog.example/x", "data:,x"}) {
    const auto u = url::parse(text);
    ASSERT_TRUE(u) << text;
    EXPECT_FALSE(url::same_origin(*u, *u)) << text;
    EXPECT_EQ(u->origin(), "null") << text;
  }
}

TEST(UrlComponents, ExposeEachPartOfTheSerialization) {
  const auto u = url::parse("HTTPS://us%65r:p@ss@Catalog.Example:8443/a/./b/../c.mp3?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "https://us%65r:p%40ss@catalog.example:8443/a/c.mp3?q=1#frag");
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->protocol(), "https:");
  EXPECT_EQ(u->username(), "us%65r");
  EXPECT_EQ(u->password(), "p%40ss");
  EXPECT_EQ(u->host(), "catalog.example:8443");
  EXPECT_EQ(u->hostname(), "catalog.example");
  EXPECT_EQ(u->port(), "8443");
  EXPECT_EQ(u->port_number(), 8443);
  EXPECT_EQ(u->pathname(), "/a/c.mp3");
  EXPECT_EQ(u->search(), "?q=1");
  EXPECT_EQ(u->hash(), "#frag");
  EXPECT_EQ(u->host_kind(), url::HostKind::domain);
  EXPECT_TRUE(u->is_special());
  EXPECT_FALSE(u->has_opaque_path());
}

}  // namespace
