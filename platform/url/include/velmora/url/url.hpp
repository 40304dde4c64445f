#pragma once

// WHATWG URL parsing: a URL string, optionally resolved against a base URL, becomes an immutable
// Url value whose components read as the web platform's URL object names them. Any thread may
// parse; a Url is a plain value.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::url {

// Why a string is not a URL. Validation errors that the parser recovers from are not reported.
enum class ParseError : std::uint8_t {
  empty_host,
  invalid_international_domain_name,
  invalid_port,
  invalid_ipv4_address,
  invalid_ipv6_address,
  invalid_domain_character,
  relative_url_without_base,
  relative_url_with_cannot_be_a_base_base,
  overflow,
};

// The one-line description of a failure, e.g. "invalid port number".
std::string_view describe(ParseError error);

enum class HostKind : std::uint8_t {
  none,    // no host at all ("mailto:x", "sc:/p")
  empty,   // an empty host ("file:///p", "sc:///p")
  domain,  // an ASCII domain after IDNA processing
  ipv4,
  ipv6,    // serialized with its brackets
  opaque,  // the host of a non-special URL, percent-encoded as written
};

class Url {
 public:
  // The serialization: parsing it again gives an equal Url.
  std::string_view href() const { return href_; }
  // The scheme without its colon ("https"), and with it ("https:").
  std::string_view scheme() const { return std::string_view(href_).substr(0, scheme_end_); }
  std::string_view protocol() const { return std::string_view(href_).substr(0, scheme_end_ + 1); }
  std::string_view username() const { return slice(username_begin_, username_end_); }
  std::string_view password() const { return slice(password_begin_, password_end_); }
  // Host with ":port" when the URL has a port; hostname without it. Both empty without a host.
  std::string_view host() const { return slice(host_begin_, port_ ? port_end_ : host_end_); }
  std::string_view hostname() const { return slice(host_begin_, host_end_); }
  // The port as written when it is not the scheme's default, else empty.
  std::string_view port() const { return port_ ? slice(host_end_ + 1, port_end_) : ""; }
  std::optional<std::uint16_t> port_number() const { return port_; }
  // The explicit port, or the scheme's default port (443 for https), or none.
  std::optional<std::uint16_t> port_or_default() const;
  std::string_view pathname() const { return slice(path_begin_, path_end()); }
  // "?query" and "#fragment"; empty when absent or empty.
  std::string_view search() const;
  std::string_view hash() const;
  // The serialized origin: "https://host:port" for http(s), ws(s) and ftp, "null" when opaque.
  std::string origin() const;

  HostKind host_kind() const { return host_kind_; }
  bool is_special() const { return special_; }
  bool has_opaque_path() const { return opaque_path_; }

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class Parser;
  Url() = default;
  static constexpr std::uint32_t ABSENT = UINT32_MAX;

  std::string_view slice(std::uint32_t begin, std::uint32_t end) const {
    return std::string_view(href_).substr(begin, end - begin);
  }
  std::uint32_t path_end() const;

  std::string href_;
  std::uint32_t scheme_end_ = 0;  // index of the scheme's ':'
  std::uint32_t username_begin_ = 0;
  std::uint32_t username_end_ = 0;
  std::uint32_t password_begin_ = 0;
  std::uint32_t password_end_ = 0;
  std::uint32_t host_begin_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t port_end_ = 0;
  std::uint32_t path_begin_ = 0;
  std::uint32_t query_begin_ = ABSENT;     // index of '?'
  std::uint32_t fragment_begin_ = ABSENT;  // index of '#'
  std::optional<std::uint16_t> port_;
  HostKind host_kind_ = HostKind::none;
  bool special_ = false;
  bool opaque_path_ = false;
};

// Parses input on its own, or relative to base when base is given.
std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);
inline std::expected<Url, ParseError> parse(std::string_view input, const Url& base) {
  return parse(input, &base);
}

// Whether a and b share one tuple origin: the same origin(), so scheme, host and port (a default
// port equals its absence), a blob URL counting as the URL in its path. An opaque origin (file,
// non-special schemes) equals nothing, not even itself.
bool same_origin(const Url& a, const Url& b);

// Whether scheme is one of ftp, file, http, https, ws, wss, and its default port if it has one.
bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace velmora::url
