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
    case ParseError::empty_host:
      return "empty host";
    case ParseError::invalid_international_domain_name:
      return "invalid international domain name";
    case ParseError::invalid_port:
      return "invalid port number";
    case ParseError::invalid_ipv4_address:
      return "invalid IPv4 address";
    case ParseError::invalid_ipv6_address:
      return "invalid IPv6 address";
    case ParseError::invalid_domain_character:
      return "invalid domain character";
    case ParseError::relative_url_without_base:
      return "relative URL without a base";
    case ParseError::relative_url_with_cannot_be_a_base_base:
      return "relative URL with a cannot-be-a-base base";
    case ParseError::overflow:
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

// Read off origin() rather than compared part by part, so the two cannot come to disagree.
bool same_origin(const Url& a, const Url& b) {
  const std::string origin = a.origin();
  return origin != "null" && origin == b.origin();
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
  HostKind host_kind = HostKind::none;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

enum class State : std::uint8_t {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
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

// The basic URL parser of the URL Standard, https://url.spec.whatwg.org/#concept-basic-url-parser,
// one member function per state of its state machine, named after the state and headed by the
// state's name and its anchor in that document, so that the two can be read side by side. A
// "Step N" comment in a state function numbers that state's steps as the current Standard numbers
// them ("Step 2.3" is substep 3 of step 2); outside the state functions it numbers the steps of the
// basic URL parser itself, and in serialize() those of the URL serializer. Each state function sees
// the code point at the pointer (END past the end of the input) and may move the pointer or change
// the state; a failure ends the parse. The URL record is then serialized into a Url. Nothing here
// is given a state override (that is for the setters of the web platform's URL object), so the
// steps that need one never apply and are left out.
class Parser {
 public:
  static std::expected<Url, ParseError> run(std::string_view input, const Url* base);

 private:
  using Step = std::expected<void, ParseError>;

  Parser(std::string_view input, const Url* base) : input_(input), base_(base) {}

  std::expected<Url, ParseError> parse();
  Step step(int c);

  Step scheme_start_state(int c);
  Step scheme_state(int c);
  Step no_scheme_state(int c);
  Step special_relative_or_authority_state(int c);
  Step path_or_authority_state(int c);
  Step relative_state(int c);
  Step relative_slash_state(int c);
  Step special_authority_slashes_state(int c);
  Step special_authority_ignore_slashes_state(int c);
  Step authority_state(int c);
  Step host_state(int c);
  Step port_state(int c);
  Step file_state(int c);
  Step file_slash_state(int c);
  Step file_host_state(int c);
  Step path_start_state(int c);
  Step path_state(int c);
  Step opaque_path_state(int c);
  Step query_state(int c);
  Step fragment_state(int c);

  // The Standard's "remaining": the code points after the pointer.
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(pointer_) + 1;
    return next <= input_.size() ? input_.substr(next) : std::string_view{};
  }
  // The code points from the pointer on.
  std::string_view from_pointer() const {
    return input_.substr(std::min(static_cast<std::size_t>(pointer_), input_.size()));
  }
  // '/', or '\' in a special URL, which the Standard treats alike there.
  bool is_slash(int c) const { return c == '/' || (url_.special && c == '\\'); }
  // c ends the authority, host, port or a path segment.
  bool ends_component(int c) const { return c == END || is_slash(c) || c == '?' || c == '#'; }
  void enter(State state) { state_ = state; }
  // The pointer is decreased by one: the next state sees c again.
  void enter_again(State state) {
    state_ = state;
    --pointer_;
  }
  void start_query() {
    url_.query.emplace();
    state_ = State::query;
  }
  void start_fragment() {
    url_.fragment.emplace();
    state_ = State::fragment;
  }
  // Host parsing of the buffer; the buffer is then empty.
  Step take_host(bool opaque) {
    auto host = detail::parse_host(buffer_, opaque);
    if (!host) {
      return std::unexpected(host.error());
    }
    set_host(url_, std::move(*host));
    buffer_.clear();
    return {};
  }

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
    url.has_host = base.host_kind_ != HostKind::none;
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

  std::string_view input_;
  const Url* base_;
  Record url_;
  State state_ = State::scheme_start;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  std::ptrdiff_t pointer_ = 0;
};

std::expected<Url, ParseError> parse(std::string_view input, const Url* base) {
  return Parser::run(input, base);
}

std::expected<Url, ParseError> Parser::run(std::string_view raw, const Url* base) {
  if (raw.size() >= Url::ABSENT) {
    return std::unexpected(ParseError::overflow);
  }
  // Step 1.3: "Remove any leading and trailing C0 control or space from input."
  std::size_t begin = 0;
  std::size_t end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) {
    ++begin;
  }
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) {
    --end;
  }
  raw = raw.substr(begin, end - begin);
  // Step 3: "Remove all ASCII tab or newline from input."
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
  return Parser{input, base}.parse();
}

std::expected<Url, ParseError> Parser::parse() {
  // Step 9: run the state machine; "if after a run pointer points to the EOF code point, go to the
  // next step. Otherwise, increase pointer by 1".
  const auto size = static_cast<std::ptrdiff_t>(input_.size());
  for (pointer_ = 0;; ++pointer_) {
    const int c = pointer_ < size
                      ? static_cast<unsigned char>(input_[static_cast<std::size_t>(pointer_)])
                      : END;
    if (auto done = step(c); !done) {
      return std::unexpected(done.error());
    }
    if (pointer_ >= size) {
      break;
    }
  }
  return serialize(url_);
}

Parser::Step Parser::step(int c) {
  switch (state_) {
    case State::scheme_start:
      return scheme_start_state(c);
    case State::scheme:
      return scheme_state(c);
    case State::no_scheme:
      return no_scheme_state(c);
    case State::special_relative_or_authority:
      return special_relative_or_authority_state(c);
    case State::path_or_authority:
      return path_or_authority_state(c);
    case State::relative:
      return relative_state(c);
    case State::relative_slash:
      return relative_slash_state(c);
    case State::special_authority_slashes:
      return special_authority_slashes_state(c);
    case State::special_authority_ignore_slashes:
      return special_authority_ignore_slashes_state(c);
    case State::authority:
      return authority_state(c);
    case State::host:
      return host_state(c);
    case State::port:
      return port_state(c);
    case State::file:
      return file_state(c);
    case State::file_slash:
      return file_slash_state(c);
    case State::file_host:
      return file_host_state(c);
    case State::path_start:
      return path_start_state(c);
    case State::path:
      return path_state(c);
    case State::opaque_path:
      return opaque_path_state(c);
    case State::query:
      return query_state(c);
    case State::fragment:
      return fragment_state(c);
  }
  return {};
}

// ---- scheme start state (#scheme-start-state) ---------------------------------------------------
Parser::Step Parser::scheme_start_state(int c) {
  if (is_ascii_alpha(c)) {
    buffer_.push_back(ascii_lower(static_cast<char>(c)));
    enter(State::scheme);
  } else {
    enter_again(State::no_scheme);
  }
  return {};
}

// ---- scheme state (#scheme-state) ---------------------------------------------------------------
Parser::Step Parser::scheme_state(int c) {
  if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
    buffer_.push_back(ascii_lower(static_cast<char>(c)));
    return {};
  }
  if (c != ':') {
    // Step 3: not a scheme after all; "start over (from the first code point in input)" in the
    // no scheme state.
    buffer_.clear();
    state_ = State::no_scheme;
    pointer_ = -1;
    return {};
  }
  // Step 2: c is ':'. Steps 2.2 and 2.4 take the scheme from the buffer; steps 2.5 to 2.9 pick the
  // next state.
  url_.scheme = std::move(buffer_);
  buffer_.clear();
  url_.special = is_special_scheme(url_.scheme);
  if (url_.scheme == "file") {
    enter(State::file);
  } else if (url_.special && base_ != nullptr && base_->scheme() == url_.scheme) {
    // Step 2.6: a special base of the same scheme: "https:foo" is relative to it.
    enter(State::special_relative_or_authority);
  } else if (url_.special) {
    enter(State::special_authority_slashes);
  } else if (remaining().starts_with('/')) {
    enter(State::path_or_authority);
    ++pointer_;
  } else {
    // Step 2.9: anything else after "scheme:" is an opaque path ("mailto:x").
    url_.opaque_path = true;
    enter(State::opaque_path);
  }
  return {};
}

// ---- no scheme state (#no-scheme-state) ---------------------------------------------------------
Parser::Step Parser::no_scheme_state(int c) {
  if (base_ == nullptr) {
    return std::unexpected(ParseError::relative_url_without_base);
  }
  if (base_->opaque_path_ && c != '#') {
    return std::unexpected(ParseError::relative_url_with_cannot_be_a_base_base);
  }
  if (base_->opaque_path_) {
    // Step 2: only a fragment can be resolved against a base with an opaque path: the rest is the
    // base's.
    url_.scheme = base_->scheme();
    url_.special = base_->special_;
    url_.path = base_->pathname();
    url_.opaque_path = true;
    url_.query = query_of(*base_);
    url_.fragment.emplace();
    enter(State::fragment);
  } else {
    enter_again(base_->scheme() != "file" ? State::relative : State::file);
  }
  return {};
}

// ---- special relative or authority state (#special-relative-or-authority-state) -----------------
Parser::Step Parser::special_relative_or_authority_state(int c) {
  if (c == '/' && remaining().starts_with('/')) {
    enter(State::special_authority_ignore_slashes);
    ++pointer_;
  } else {
    enter_again(State::relative);
  }
  return {};
}

// ---- path or authority state (#path-or-authority-state) -----------------------------------------
Parser::Step Parser::path_or_authority_state(int c) {
  if (c == '/') {
    enter(State::authority);
  } else {
    enter_again(State::path);
  }
  return {};
}

// ---- relative state (#relative-state) -----------------------------------------------------------
Parser::Step Parser::relative_state(int c) {
  // Step 2: "Set url's scheme to base's scheme." (Step 1 asserts that it is not "file".)
  url_.scheme = base_->scheme();
  url_.special = base_->special_;
  if (is_slash(c)) {
    // Steps 3 and 4: '/', and '\' in a special URL.
    enter(State::relative_slash);
    return {};
  }
  // Step 5: everything up to the path is the base's, and the query too unless one follows.
  copy_authority(url_, *base_);
  url_.path = base_->pathname();
  url_.query = query_of(*base_);
  if (c == '?') {
    start_query();
  } else if (c == '#') {
    start_fragment();
  } else if (c != END) {
    url_.query.reset();
    shorten_path(url_);
    enter_again(State::path);
  }
  return {};
}

// ---- relative slash state (#relative-slash-state) -----------------------------------------------
Parser::Step Parser::relative_slash_state(int c) {
  if (url_.special && (c == '/' || c == '\\')) {
    enter(State::special_authority_ignore_slashes);
  } else if (c == '/') {
    enter(State::authority);
  } else {
    copy_authority(url_, *base_);
    enter_again(State::path);
  }
  return {};
}

// ---- special authority slashes state (#special-authority-slashes-state) -------------------------
Parser::Step Parser::special_authority_slashes_state(int c) {
  state_ = State::special_authority_ignore_slashes;
  if (c == '/' && remaining().starts_with('/')) {
    ++pointer_;
  } else {
    --pointer_;
  }
  return {};
}

// ---- special authority ignore slashes state (#special-authority-ignore-slashes-state) -----------
Parser::Step Parser::special_authority_ignore_slashes_state(int c) {
  if (c != '/' && c != '\\') {
    enter_again(State::authority);
  }
  return {};
}

// ---- authority state (#authority-state) ---------------------------------------------------------
Parser::Step Parser::authority_state(int c) {
  if (c == '@') {
    // Step 1: the buffer so far is user info; an earlier '@' belongs to it, encoded.
    if (at_sign_seen_) {
      buffer_.insert(0, "%40");
    }
    at_sign_seen_ = true;
    // The first ':' of all the user info seen separates the username from the password.
    for (char ch : buffer_) {
      if (ch == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      append_encoded(ch, detail::USERINFO_SET,
                     password_token_seen_ ? url_.password : url_.username);
    }
    buffer_.clear();
  } else if (ends_component(c)) {
    // Step 2: the host starts after the last '@', so the pointer goes back to the buffer's start.
    if (at_sign_seen_ && buffer_.empty()) {
      return std::unexpected(ParseError::empty_host);
    }
    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    enter(State::host);
  } else {
    buffer_.push_back(static_cast<char>(c));
  }
  return {};
}

// ---- host state (#host-state) -------------------------------------------------------------------
Parser::Step Parser::host_state(int c) {
  // Step 1 applies only with a state override.
  if (c == ':' && !inside_brackets_) {
    // Step 2: a ':' outside an IPv6 address's brackets starts the port.
    if (buffer_.empty()) {
      return std::unexpected(ParseError::empty_host);
    }
    if (auto host = take_host(!url_.special); !host) {
      return host;
    }
    enter(State::port);
  } else if (ends_component(c)) {
    // Step 3: the host ends; a special URL must have one ("http://?" fails).
    --pointer_;
    if (url_.special && buffer_.empty()) {
      return std::unexpected(ParseError::empty_host);
    }
    if (auto host = take_host(!url_.special); !host) {
      return host;
    }
    enter(State::path_start);
  } else {
    if (c == '[') {
      inside_brackets_ = true;
    } else if (c == ']') {
      inside_brackets_ = false;
    }
    buffer_.push_back(static_cast<char>(c));
  }
  return {};
}

// ---- port state (#port-state) -------------------------------------------------------------------
Parser::Step Parser::port_state(int c) {
  if (is_ascii_digit(c)) {
    buffer_.push_back(static_cast<char>(c));
    return {};
  }
  if (!ends_component(c)) {
    return std::unexpected(ParseError::invalid_port);
  }
  if (!buffer_.empty()) {
    std::uint32_t port = 0;
    for (char digit : buffer_) {
      port = port * 10 + static_cast<std::uint32_t>(digit - '0');
      if (port > 65535) {
        return std::unexpected(ParseError::invalid_port);
      }
    }
    // Step 2.1.3: the scheme's default port is no port at all.
    const auto value = static_cast<std::uint16_t>(port);
    if (default_port(url_.scheme) == value) {
      url_.port.reset();
    } else {
      url_.port = value;
    }
    buffer_.clear();
  }
  enter_again(State::path_start);
  return {};
}

// ---- file state (#file-state) -------------------------------------------------------------------
Parser::Step Parser::file_state(int c) {
  // Steps 1 and 2: a file URL always has a host, empty unless one is given.
  url_.scheme = "file";
  url_.special = true;
  url_.has_host = true;
  url_.host_kind = HostKind::empty;
  url_.host.clear();
  if (c == '/' || c == '\\') {
    enter(State::file_slash);
  } else if (base_ != nullptr && base_->scheme() == "file") {
    copy_host(url_, *base_);
    url_.path = base_->pathname();
    url_.query = query_of(*base_);
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != END) {
      url_.query.reset();
      // Steps 4.4.2 and 4.4.3: a drive letter starts a path of its own; anything else is relative
      // to the base's path.
      if (!starts_with_windows_drive_letter(from_pointer())) {
        shorten_path(url_);
      } else {
        url_.path.clear();
      }
      enter_again(State::path);
    }
  } else {
    enter_again(State::path);
  }
  return {};
}

// ---- file slash state (#file-slash-state) -------------------------------------------------------
Parser::Step Parser::file_slash_state(int c) {
  if (c == '/' || c == '\\') {
    enter(State::file_host);
    return {};
  }
  if (base_ != nullptr && base_->scheme() == "file") {
    // Step 2.1: the base's host, and its drive letter unless the input brings its own.
    copy_host(url_, *base_);
    const std::string_view drive = first_segment(base_->pathname());
    if (!starts_with_windows_drive_letter(from_pointer()) &&
        is_normalized_windows_drive_letter(drive)) {
      url_.path.push_back('/');
      url_.path += drive;
    }
  }
  enter_again(State::path);
  return {};
}

// ---- file host state (#file-host-state) ---------------------------------------------------------
Parser::Step Parser::file_host_state(int c) {
  if (c != END && c != '/' && c != '\\' && c != '?' && c != '#') {
    buffer_.push_back(static_cast<char>(c));
    return {};
  }
  --pointer_;
  if (is_windows_drive_letter(buffer_)) {
    // Step 1.1: "file://C|/": the drive letter stays in the buffer and becomes the first segment.
    enter(State::path);
  } else if (buffer_.empty()) {
    url_.has_host = true;
    url_.host_kind = HostKind::empty;
    url_.host.clear();
    enter(State::path_start);
  } else {
    auto host = detail::parse_host(buffer_, false);
    if (!host) {
      return std::unexpected(host.error());
    }
    // Step 1.3.3: "localhost" is the empty host of a file URL.
    if (host->text == "localhost") {
      host->kind = HostKind::empty;
      host->text.clear();
    }
    set_host(url_, std::move(*host));
    buffer_.clear();
    enter(State::path_start);
  }
  return {};
}

// ---- path start state (#path-start-state) -------------------------------------------------------
Parser::Step Parser::path_start_state(int c) {
  if (url_.special) {
    state_ = State::path;
    if (c != '/' && c != '\\') {
      --pointer_;
    }
  } else if (c == '?') {
    start_query();
  } else if (c == '#') {
    start_fragment();
  } else if (c != END) {
    state_ = State::path;
    if (c != '/') {
      --pointer_;
    }
  }
  return {};
}

// ---- path state (#path-state) -------------------------------------------------------------------
Parser::Step Parser::path_state(int c) {
  if (ends_component(c)) {
    // Step 1: the buffer is one segment; ".." removes the last one, "." none, and either adds an
    // empty segment when the path ends here.
    const bool slash = is_slash(c);
    if (is_double_dot(buffer_)) {
      shorten_path(url_);
      if (!slash) {
        url_.path.push_back('/');
      }
    } else if (is_single_dot(buffer_)) {
      if (!slash) {
        url_.path.push_back('/');
      }
    } else {
      // Step 1.4.1: a file URL's first segment "C|" is the drive letter "C:".
      if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) {
        buffer_[1] = ':';
      }
      url_.path.push_back('/');
      url_.path += buffer_;
    }
    buffer_.clear();
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    }
    return {};
  }
  // Step 2.3, faster: a run of code points that need no encoding is copied at once.
  const auto start = static_cast<std::size_t>(pointer_);
  auto run_end = start;
  while (run_end < input_.size() && !ends_plain_path_run(input_[run_end], url_.special)) {
    ++run_end;
  }
  if (run_end > start) {
    buffer_.append(input_.substr(start, run_end - start));
    pointer_ = static_cast<std::ptrdiff_t>(run_end) - 1;
  } else {
    append_encoded(static_cast<char>(c), detail::PATH_SET, buffer_);
  }
  return {};
}

// ---- opaque path state (#cannot-be-a-base-url-path-state) ---------------------------------------
// The anchor keeps the state's former name.
Parser::Step Parser::opaque_path_state(int c) {
  if (c == '?') {
    start_query();
  } else if (c == '#') {
    start_fragment();
  } else if (c == ' ') {
    // Step 3: a space just before the query or fragment would be lost to trimming when the
    // serialization is parsed again, so it is encoded there.
    const std::string_view rest = remaining();
    if (rest.starts_with('?') || rest.starts_with('#')) {
      url_.path += "%20";
    } else {
      url_.path.push_back(' ');
    }
  } else if (c != END) {
    append_encoded(static_cast<char>(c), detail::C0_CONTROL_SET, url_.path);
  }
  return {};
}

// ---- query state (#query-state) -----------------------------------------------------------------
Parser::Step Parser::query_state(int c) {
  if (c == '#') {
    start_fragment();
  } else if (c != END) {
    // Steps 2 and 3: the Standard collects the query in the buffer (step 3.3) and encodes it when
    // it ends (step 2.2), with the set that also encodes '\'' for a special URL (step 2.1). With
    // UTF-8 the only encoding, encoding each code point as it comes gives the same result.
    append_encoded(static_cast<char>(c),
                   url_.special ? detail::SPECIAL_QUERY_SET : detail::QUERY_SET, *url_.query);
  }
  return {};
}

// ---- fragment state (#fragment-state) -----------------------------------------------------------
Parser::Step Parser::fragment_state(int c) {
  if (c != END) {
    append_encoded(static_cast<char>(c), detail::FRAGMENT_SET, *url_.fragment);
  }
  return {};
}

// ---- URL serializer (#concept-url-serializer) ---------------------------------------------------
std::expected<Url, ParseError> Parser::serialize(Record& url) {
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
    return std::unexpected(ParseError::overflow);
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
    // Step 3: "/.//p" keeps "//p" from reading as a host when parsed again.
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
  out.host_kind_ = url.has_host ? url.host_kind : HostKind::none;
  out.special_ = url.special;
  out.opaque_path_ = url.opaque_path;
  return out;
}

}  // namespace velmora::url
