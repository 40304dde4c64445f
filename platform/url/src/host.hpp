#pragma once

// Host parsing: domains through IDNA, IPv4 in all its number forms, IPv6, and opaque hosts.

#include <expected>
#include <string>
#include <string_view>
#include <velmora/url/url.hpp>

namespace velmora::url::detail {

struct ParsedHost {
  HostKind kind = HostKind::empty;
  std::string text;  // serialized: IPv6 with brackets, IPv4 dotted
};

// input is the host as written (bytes between the authority delimiters); is_opaque for hosts of
// non-special URLs. input must not be empty unless is_opaque.
std::expected<ParsedHost, ParseError> parse_host(std::string_view input, bool is_opaque);

}  // namespace velmora::url::detail
