#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <velmora/url/url.hpp>

#include "encode.hpp"
#include "host.hpp"

namespace velmora::url {

using detail::append_encoded;
using detail::ascii_lower;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;

std::string_view describe(ParseError error) {
  switch (error) {
    case ParseError::EmptyHost:
      return "empty host";
    case ParseError::InvalidInternationalDomainName:
      return "invalid international domain name";
    case ParseError::InvalidPort:
      return "invalid port number";
    case ParseError::InvalidIpv4Address:
      return "invalid IPv4 address";
    case ParseError::InvalidIpv6Address:
      return "invalid IPv6 address";
    case ParseError::InvalidDomainCharacter:
      return "invalid domain character";
    case ParseError::RelativeUrlWithoutBase:
      return "relative URL without a base";
    case ParseError::RelativeUrlWithCannotBeABaseBase:
      return "relative URL with a cannot-be-a-base base";
    case ParseError::Overflow:
      return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") {
    return 80;
  }
  if (scheme == "https" || scheme == "wss") {
    return 443;
  }
  if (scheme == "ftp") {
    return 21;
  }
  return std::nullopt;
}

std::uint32_t Url::path_end() const {
  if (query_begin_ != ABSENT) {
    return query_begin_;
  }
  if (fragment_begin_ != ABSENT) {
    return fragment_begin_;
  }
  return static_cast<std::uint32_t>(href_.size());
}

std::string_view Url::search() const {
  if (query_begin_ == ABSENT) {
    return {};
  }
  const auto end =
      fragment_begin_ != ABSENT ? fragment_begin_ : static_cast<std::uint32_t>(href_.size());
  return end - query_begin_ > 1 ? slice(query_begin_, end) : std::string_view{};
}

std::string_view Url::hash() const {
  if (fragment_begin_ == ABSENT || href_.size() - fragment_begin_ <= 1) {
    return {};
  }
  return std::string_view(href_).substr(fragment_begin_);
}

std::optional<std::uint16_t> Url::port_or_default() const {
  return port_ ? port_ : default_port(scheme());
}

std::string Url::origin() const {
  if (scheme() == "blob") {
    // A blob URL's origin is that of the URL in its path, when that is an http(s) URL.
    const auto inner = parse(pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) {
      return inner->origin();
    }
    return "null";
  }
  if (!special_ || scheme() == "file") {
    return "null";
  }
  std::string out(scheme());
  out += "://";
  out += host();
  return out;
}

bool same_origin(const Url& a, const Url& b) {
  const bool tuple = a.is_special() && a.scheme() != "file";
  return tuple && a.scheme() == b.scheme() && a.hostname() == b.hostname() &&
         a.port_number() == b.port_number();
}

namespace {

// The URL record the state machine fills in. The path keeps its serialized form: each segment
// preceded by '/', so an empty list is "" and a list of one empty segment is "/".
struct Record {
  std::string scheme;
  bool special = false;
  std::string username;
  std::string password;
  bool has_host = false;
  HostKind host_kind = HostKind::None;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

enum class State : std::uint8_t {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

constexpr int END = -1;

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

bool is_single_dot(std::string_view s) {
  return s == "." || text::equals_ignoring_ascii_case(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  return s == ".." || text::equals_ignoring_ascii_case(s, ".%2e") ||
         text::equals_ignoring_ascii_case(s, "%2e.") ||
         text::equals_ignoring_ascii_case(s, "%2e%2e");
}

std::string_view first_segment(std::string_view path) {
  if (path.empty() || path[0] != '/') {
    return {};
  }
  path.remove_prefix(1);
  return path.substr(0, path.find('/'));
}

// Whether c ends a run of path characters that are copied as they are: a segment delimiter, or
// anything the path percent-encode set covers (which includes '?' and '#').
bool ends_plain_path_run(char c, bool special) {
  return c == '/' || (special && c == '\\') ||
         detail::PATH_SET.contains(static_cast<unsigned char>(c));
}

void shorten_path(Record& url) {
  if (url.scheme == "file" && url.path.size() == 3 &&
      is_normalized_windows_drive_letter(std::string_view(url.path).substr(1))) {
    return;
  }
  const std::size_t slash = url.path.rfind('/');
  if (slash != std::string::npos) {
    url.path.resize(slash);
  }
}

}  // namespace

// Runs the basic URL parser and serializes the record into a Url.
class Builder {
 public:
  static std::expected<Url, ParseError> run(std::string_view input, const Url* base);

 private:
  static std::optional<std::string> query_of(const Url& url) {
    if (url.query_begin_ == Url::ABSENT) {
      return std::nullopt;
    }
    const auto end = url.fragment_begin_ != Url::ABSENT
                         ? url.fragment_begin_
                         : static_cast<std::uint32_t>(url.href_.size());
    return std::string(url.slice(url.query_begin_ + 1, end));
  }
  static void copy_host(Record& url, const Url& base) {
    url.has_host = base.host_kind_ != HostKind::None;
    url.host_kind = base.host_kind_;
    url.host = base.hostname();
  }
  static void copy_authority(Record& url, const Url& base) {
    url.username = base.username();
    url.password = base.password();
    copy_host(url, base);
    url.port = base.port_;
  }
  static void set_host(Record& url, detail::ParsedHost&& host) {
    url.has_host = true;
    url.host_kind = host.kind;
    url.host = std::move(host.text);
  }
  static std::expected<Url, ParseError> serialize(Record& url);
};

std::expected<Url, ParseError> parse(std::string_view input, const Url* base) {
  return Builder::run(input, base);
}

std::expected<Url, ParseError> Builder::run(std::string_view raw, const Url* base) {
  if (raw.size() >= Url::ABSENT) {
    return std::unexpected(ParseError::Overflow);
  }
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  std::size_t begin = 0;
  std::size_t end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) {
    ++begin;
  }
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) {
    --end;
  }
  raw = raw.substr(begin, end - begin);
  std::string cleaned;
  std::string_view input = raw;
  bool has_tab_or_newline = false;
  for (char c : raw) {
    has_tab_or_newline = has_tab_or_newline || c == '\t' || c == '\n' || c == '\r';
  }
  if (has_tab_or_newline) {
    cleaned.reserve(raw.size());
    for (char c : raw) {
      if (c != '\t' && c != '\n' && c != '\r') {
        cleaned.push_back(c);
      }
    }
    input = cleaned;
  }

  Record url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const auto size = static_cast<std::ptrdiff_t>(input.size());

  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const int c =
        pointer < size ? static_cast<unsigned char>(input[static_cast<std::size_t>(pointer)]) : END;
    // The code points after c.
    const auto remaining = [&]() -> std::string_view {
      return pointer < size ? input.substr(static_cast<std::size_t>(pointer) + 1)
                            : std::string_view{};
    };
    const auto from_pointer = [&]() -> std::string_view {
      return input.substr(static_cast<std::size_t>(pointer));
    };
    const bool slash = c == '/' || (url.special && c == '\\');

    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --pointer;
        }
        break;

      case State::Scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          url.special = is_special_scheme(url.scheme);
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special && base != nullptr && base->scheme() == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state = State::PathOrAuthority;
            ++pointer;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          // Not a scheme after all: start over without one.
          buffer.clear();
          state = State::NoScheme;
          pointer = -1;
        }
        break;

      case State::NoScheme:
        if (base == nullptr) {
          return std::unexpected(ParseError::RelativeUrlWithoutBase);
        }
        if (base->opaque_path_ && c != '#') {
          return std::unexpected(ParseError::RelativeUrlWithCannotBeABaseBase);
        }
        if (base->opaque_path_) {
          url.scheme = base->scheme();
          url.special = base->special_;
          url.path = base->pathname();
          url.opaque_path = true;
          url.query = query_of(*base);
          url.fragment.emplace();
          state = State::Fragment;
        } else {
          state = base->scheme() != "file" ? State::Relative : State::File;
          --pointer;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::Relative;
          --pointer;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --pointer;
        }
        break;

      case State::Relative:
        url.scheme = base->scheme();
        url.special = base->special_;
        if (c == '/' || (url.special && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority(url, *base);
          url.path = base->pathname();
          url.query = query_of(*base);
          if (c == '?') {
            url.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          } else if (c != END) {
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --pointer;
          }
        }
        break;

      case State::RelativeSlash:
        if (url.special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority(url, *base);
          state = State::Path;
          --pointer;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with('/')) {
          ++pointer;
        } else {
          --pointer;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --pointer;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) {
            buffer.insert(0, "%40");
          }
          at_sign_seen = true;
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(ch, detail::USERINFO_SET,
                           password_token_seen ? url.password : url.username);
          }
          buffer.clear();
        } else if (c == END || slash || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) {
            return std::unexpected(ParseError::EmptyHost);
          }
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) {
            return std::unexpected(ParseError::EmptyHost);
          }
          auto host = detail::parse_host(buffer, !url.special);
          if (!host) {
            return std::unexpected(host.error());
          }
          set_host(url, std::move(*host));
          buffer.clear();
          state = State::Port;
        } else if (c == END || slash || c == '?' || c == '#') {
          --pointer;
          if (url.special && buffer.empty()) {
            return std::unexpected(ParseError::EmptyHost);
          }
          auto host = detail::parse_host(buffer, !url.special);
          if (!host) {
            return std::unexpected(host.error());
          }
          set_host(url, std::move(*host));
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') {
            inside_brackets = true;
          } else if (c == ']') {
            inside_brackets = false;
          }
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == END || slash || c == '?' || c == '#') {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char digit : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(digit - '0');
              if (port > 65535) {
                return std::unexpected(ParseError::InvalidPort);
              }
            }
            const auto value = static_cast<std::uint16_t>(port);
            if (default_port(url.scheme) == value) {
              url.port.reset();
            } else {
              url.port = value;
            }
            buffer.clear();
          }
          state = State::PathStart;
          --pointer;
        } else {
          return std::unexpected(ParseError::InvalidPort);
        }
        break;

      case State::File:
        url.scheme = "file";
        url.special = true;
        url.has_host = true;
        url.host_kind = HostKind::Empty;
        url.host.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme() == "file") {
          copy_host(url, *base);
          url.path = base->pathname();
          url.query = query_of(*base);
          if (c == '?') {
            url.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          } else if (c != END) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::Path;
            --pointer;
          }
        } else {
          state = State::Path;
          --pointer;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme() == "file") {
            copy_host(url, *base);
            const std::string_view drive = first_segment(base->pathname());
            if (!starts_with_windows_drive_letter(from_pointer()) &&
                is_normalized_windows_drive_letter(drive)) {
              url.path.push_back('/');
              url.path += drive;
            }
          }
          state = State::Path;
          --pointer;
        }
        break;

      case State::FileHost:
        if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // "file://C|/": the drive letter stays in the buffer and becomes the first segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.has_host = true;
            url.host_kind = HostKind::Empty;
            url.host.clear();
            state = State::PathStart;
          } else {
            auto host = detail::parse_host(buffer, false);
            if (!host) {
              return std::unexpected(host.error());
            }
            if (host->text == "localhost") {
              host->kind = HostKind::Empty;
              host->text.clear();
            }
            set_host(url, std::move(*host));
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (url.special) {
          state = State::Path;
          if (c != '/' && c != '\\') {
            --pointer;
          }
        } else if (c == '?') {
          url.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c != END) {
          state = State::Path;
          if (c != '/') {
            --pointer;
          }
        }
        break;

      case State::Path:
        if (c == END || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) {
              url.path.push_back('/');
            }
          } else if (is_single_dot(buffer)) {
            if (!slash) {
              url.path.push_back('/');
            }
          } else {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url.path.push_back('/');
            url.path += buffer;
          }
          buffer.clear();
          if (c == '?') {
            url.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          // A run of characters that need no encoding is copied at once.
          auto run_end = static_cast<std::size_t>(pointer);
          while (run_end < input.size() && !ends_plain_path_run(input[run_end], url.special)) {
            ++run_end;
          }
          if (run_end > static_cast<std::size_t>(pointer)) {
            buffer.append(input.substr(static_cast<std::size_t>(pointer),
                                       run_end - static_cast<std::size_t>(pointer)));
            pointer = static_cast<std::ptrdiff_t>(run_end) - 1;
          } else {
            append_encoded(static_cast<char>(c), detail::PATH_SET, buffer);
          }
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c == ' ') {
          // A space just before the query or fragment would be lost to trimming when the
          // serialization is parsed again, so it is encoded there.
          const std::string_view rest = remaining();
          if (rest.starts_with('?') || rest.starts_with('#')) {
            url.path += "%20";
          } else {
            url.path.push_back(' ');
          }
        } else if (c != END) {
          append_encoded(static_cast<char>(c), detail::C0_CONTROL_SET, url.path);
        }
        break;

      case State::Query:
        if (c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c != END) {
          append_encoded(static_cast<char>(c),
                         url.special ? detail::SPECIAL_QUERY_SET : detail::QUERY_SET, *url.query);
        }
        break;

      case State::Fragment:
        if (c != END) {
          append_encoded(static_cast<char>(c), detail::FRAGMENT_SET, *url.fragment);
        }
        break;
    }
    if (pointer >= size) {
      break;
    }
  }
  return serialize(url);
}

std::expected<Url, ParseError> Builder::serialize(Record& url) {
  Url out;
  std::string& href = out.href_;
  const auto here = [&href] { return static_cast<std::uint32_t>(href.size()); };
  std::size_t length = url.scheme.size() + 1 + url.path.size() + 2;
  if (url.has_host) {
    length += 2 + url.username.size() + url.password.size() + 2 + url.host.size() + 6;
  }
  length += url.query ? url.query->size() + 1 : 0;
  length += url.fragment ? url.fragment->size() + 1 : 0;
  if (length >= Url::ABSENT) {
    return std::unexpected(ParseError::Overflow);
  }
  href.reserve(length);

  href += url.scheme;
  out.scheme_end_ = here();
  href.push_back(':');
  if (url.has_host) {
    href += "//";
    out.username_begin_ = here();
    href += url.username;
    out.username_end_ = here();
    if (!url.password.empty()) {
      href.push_back(':');
    }
    out.password_begin_ = here();
    href += url.password;
    out.password_end_ = here();
    if (!url.username.empty() || !url.password.empty()) {
      href.push_back('@');
    }
    out.host_begin_ = here();
    href += url.host;
    out.host_end_ = here();
    if (url.port) {
      href.push_back(':');
      href += std::to_string(*url.port);
    }
    out.port_end_ = here();
  } else {
    out.username_begin_ = out.username_end_ = out.password_begin_ = out.password_end_ =
        out.host_begin_ = out.host_end_ = out.port_end_ = here();
    // "/.//p" keeps "//p" from reading as a host when parsed again.
    if (!url.opaque_path && url.path.starts_with("//")) {
      href += "/.";
    }
  }
  out.path_begin_ = here();
  href += url.path;
  if (url.query) {
    out.query_begin_ = here();
    href.push_back('?');
    href += *url.query;
  }
  if (url.fragment) {
    out.fragment_begin_ = here();
    href.push_back('#');
    href += *url.fragment;
  }
  out.port_ = url.port;
  out.host_kind_ = url.has_host ? url.host_kind : HostKind::None;
  out.special_ = url.special;
  out.opaque_path_ = url.opaque_path;
  return out;
}

}  // namespace velmora::url
