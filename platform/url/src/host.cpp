/*
 * Turns the host part of a URL into its kind and serialized text, or a ParseError. parse_host()
 * picks the route: brackets lead to the IPv6 parser, an opaque host is checked and
 * percent-encoded, and anything else is percent-decoded, mapped to an ASCII domain and then read
 * as IPv4 if its last label looks like a number. The IP parsers give numeric addresses that the
 * serializers print again, so different spellings of one address end as the same text. The one
 * piece of shared state is the IDNA instance, opened on first use.
 */
#include "host.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <velmora/handle/c_handle.hpp>

#include "encode.hpp"

namespace velmora::url::detail {
namespace {

constexpr bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// A % here is one that percent_decode() left behind, so a broken escape is rejected, and so is a
// doubly encoded one: %2541 decodes once to %41.
constexpr bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // A % without two hex digits after it is copied as it is, and decoded output is not decoded
    // again.
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
        is_ascii_hex_digit(input[i + 2])) {
      out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

// Setting bit 0x20 folds ASCII case, so XN-- counts too.
bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// An ASCII name without Punycode labels maps to its lower case under UTS 46 with the URL
// Standard's options, so it needs no trip through the IDNA library.
bool needs_idna(std::string_view domain) {
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return true;
    }
  }
  // Each label is looked at, since a Punycode label may stand anywhere in the name, as in
  // a.xn--b.c.
  std::size_t start = 0;
  while (start <= domain.size()) {
    const std::size_t dot = domain.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? domain.size() : dot;
    if (starts_with_xn(domain.substr(start, end - start))) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// UTS 46 with the URL Standard's options: nontransitional, CheckBidi and CheckJoiners on,
// CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off. The instance is immutable once
// opened, so every thread may share it.
const UIDNA* uts46() {
  // Opened once, on the first call; C++ makes the initialization of a local static thread-safe.
  // uts46_to_ascii() tests the result for null.
  static const handle::CHandle<UIDNA, uidna_close> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    return handle::CHandle<UIDNA, uidna_close>(
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status));
  }();
  return idna.get();
}

// The errors that belong to the options the URL Standard turns off.
constexpr std::uint32_t IGNORED_IDNA_ERRORS =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::expected<std::string, ParseError> uts46_to_ascii(const std::string& domain) {
  const UIDNA* idna = uts46();
  // The size limit keeps the lengths passed to ICU, including that of a buffer of twice the size
  // plus 16, within int32_t.
  if (idna == nullptr || domain.size() > INT32_MAX / 4) {
    return std::unexpected(ParseError::invalid_international_domain_name);
  }
  std::string out(domain.size() * 2 + 16, '\0');
  // On overflow ICU reports the length it needs, so the second attempt runs with a buffer of that
  // size. Another overflow counts as a failure.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    // ICU reports problems with the name itself in info.errors and not in status, so both are
    // tested.
    if (U_FAILURE(status) ||
        (static_cast<std::uint32_t>(info.errors) & ~IGNORED_IDNA_ERRORS) != 0) {
      return std::unexpected(ParseError::invalid_international_domain_name);
    }
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::unexpected(ParseError::invalid_international_domain_name);
}

// Expects a domain that is already percent-decoded and gives its lower-case ASCII form. Both
// routes end in the same two checks.
std::expected<std::string, ParseError> domain_to_ascii(const std::string& domain) {
  std::string result;
  if (!needs_idna(domain)) {
    result.resize(domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i) {
      result[i] = ascii_lower(domain[i]);
    }
  } else {
    auto ascii = uts46_to_ascii(domain);
    if (!ascii) {
      return ascii;
    }
    result = std::move(*ascii);
  }
  // Tested after mapping, because a domain that is not empty can map to nothing, such as a lone
  // soft hyphen.
  if (result.empty()) {
    return std::unexpected(ParseError::empty_host);
  }
  // Decoding and mapping can bring in characters the input did not show: a%2Fb arrives here as a/b
  // and is rejected for its slash.
  for (char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return std::unexpected(ParseError::invalid_domain_character);
    }
  }
  return result;
}

// The IPv4 number parser: decimal, 0x-hex or 0-octal. Values saturate above 2^32 so that any
// overlong number fails the range checks later instead of wrapping.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) {
    return std::nullopt;
  }
  unsigned radix = 10;
  // A bare 0x leaves no digits and gives 0. A single 0 is too short for the octal branch and is
  // read as decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix != 16 && c >= '0' && c < static_cast<char>('0' + radix)) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // The cap also leaves room in 64 bits for the next step, as 2^33 times 16 is just 2^37.
    if (value > (std::uint64_t{1} << 33)) {
      value = std::uint64_t{1} << 33;
    }
  }
  return value;
}

// Decides whether a domain has to be an IPv4 address. After a yes, parse_host() does not fall back
// to a domain, so 1.2.3.4.5 is an error and not a name.
bool ends_in_a_number(std::string_view input) {
  if (!input.empty() && input.back() == '.') {
    input.remove_suffix(1);
  }
  const std::size_t dot = input.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  // Digits count even when they form no valid number: 09 is not octal, yet a.09 must fail as an
  // address instead of passing as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Takes one to four parts. With fewer than four, the last part also covers the bytes of the
// missing ones.
std::expected<std::uint32_t, ParseError> parse_ipv4(std::string_view input) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  if (!input.empty() && input.back() == '.') {
    input.remove_suffix(1);  // one trailing dot is allowed
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    const std::string_view part =
        input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Tested before the part is stored, so a fifth part cannot run past the array.
    if (count == 4) {
      return std::unexpected(ParseError::invalid_ipv4_address);
    }
    const auto number = parse_ipv4_number(part);
    if (!number) {
      return std::unexpected(ParseError::invalid_ipv4_address);
    }
    numbers[count++] = *number;
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) {
      return std::unexpected(ParseError::invalid_ipv4_address);
    }
  }
  // The last part fills the remaining 5 - count bytes: in 1.2.3 it may go up to 65535, and a lone
  // number up to 2^32 - 1.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) {
    return std::unexpected(ParseError::invalid_ipv4_address);
  }
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) {
    // The earlier parts are the top bytes. For 1.2.3 this adds 1 << 24 and 2 << 16 to 3, which is
    // 1.2.0.3.
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) {
      out.push_back('.');
    }
  }
  return out;
}

// Fills the pieces from left to right, notes in compress where a :: stood, and opens the gap at
// the end. piece_index counts the pieces used, with the :: itself counting as one.
std::expected<std::array<std::uint16_t, 8>, ParseError> parse_ipv6(std::string_view input) {
  const auto fail = std::unexpected(ParseError::invalid_ipv6_address);
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  // Gives -1 past the end, so looking ahead needs no bounds check and the end differs from any
  // byte.
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') {
      return fail;
    }
    pointer += 2;
    // compress is the index of the first piece after the ::, whose own piece stays zero.
    compress = ++piece_index;
  }
  while (at(pointer) != -1) {
    if (piece_index == 8) {
      return fail;
    }
    // The single colon after a piece is consumed further down, so a colon here makes a ::. A
    // second one is refused, because the length of each gap would be ambiguous.
    if (at(pointer) == ':') {
      if (compress) {
        return fail;
      }
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) {
        return fail;
      }
      // Goes back to the first digit, because the digits were read as hexadecimal and have to be
      // read again as decimal. Two pieces must still be free, hence the limit of 6.
      pointer -= length;
      if (piece_index > 6) {
        return fail;
      }
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return fail;
          }
        }
        if (!is_ascii_digit(at(pointer))) {
          return fail;
        }
        std::optional<unsigned> ipv4_piece;
        while (is_ascii_digit(at(pointer))) {
          const auto number = static_cast<unsigned>(at(pointer) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return fail;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) {
            return fail;
          }
          ++pointer;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) {
          ++piece_index;
        }
      }
      if (numbers_seen != 4) {
        return fail;
      }
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single colon at the end, as in 1:, has no piece after it.
      if (at(pointer) == -1) {
        return fail;
      }
    } else if (at(pointer) != -1) {
      return fail;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Moves the pieces found after the :: to the end, last one first. For ::1 compress is 1 and
    // piece_index 2, so one swap takes the 1 from index 1 to index 7 and leaves zeros before it.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without a :: all eight pieces must be written out.
    return fail;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // Compress the first longest run of two or more zero pieces.
  std::optional<std::size_t> compress;
  // Starting at 1 and comparing with > leaves a single zero piece alone and keeps the earlier of
  // two equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) {
      ++j;
    }
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  constexpr std::string_view HEX = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) {
      continue;
    }
    ignore0 = false;
    if (compress == i) {
      // The piece before has already written one colon, so one more makes ::, while at index 0
      // both are needed. 1:0:0:0:0:0:0:1 becomes [1::1].
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (static_cast<unsigned>(address[i]) >> shift) & 0xFu;
      // Leading zeros are dropped, but the digit at shift 0 is printed in any case, so a zero
      // piece outside the compressed run reads 0.
      if (leading && digit == 0 && shift != 0) {
        continue;
      }
      leading = false;
      out.push_back(HEX[digit]);
    }
    if (i != 7) {
      out.push_back(':');
    }
  }
  out.push_back(']');
  return out;
}

}  // namespace

// An empty input is an empty host when is_opaque is set and an error otherwise.
std::expected<ParsedHost, ParseError> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) {
      return std::unexpected(ParseError::invalid_ipv6_address);
    }
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) {
      return std::unexpected(address.error());
    }
    return ParsedHost{HostKind::ipv6, serialize_ipv6(*address)};
  }
  if (is_opaque) {
    // Runs on the raw input. A % passes, and C0_CONTROL_SET does not contain it, so escapes
    // already present are kept and not encoded twice.
    for (char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return std::unexpected(ParseError::invalid_domain_character);
      }
    }
    ParsedHost host{input.empty() ? HostKind::empty : HostKind::opaque, {}};
    append_encoded(input, C0_CONTROL_SET, host.text);
    return host;
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) {
    return std::unexpected(ascii.error());
  }
  // Runs on the decoded and mapped name, so 1.2.3.%34 is recognized as the address 1.2.3.4.
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) {
      return std::unexpected(address.error());
    }
    return ParsedHost{HostKind::ipv4, serialize_ipv4(*address)};
  }
  return ParsedHost{HostKind::domain, std::move(*ascii)};
}

}  // namespace velmora::url::detail
