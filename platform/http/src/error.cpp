/*
 * Turns a failed request into one line of text and a status code into its standard phrase. Most
 * kinds of failure have a fixed wording, which the full description takes over as it is; a status
 * failure is worded from the number and reason stored in the error instead. The phrase table is
 * not consulted while describing: the I/O thread looks up a missing reason when it builds the
 * error, so an error made elsewhere must bring its own.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <velmora/http/client.hpp>

namespace velmora::http {
namespace {

// The text views a string literal, so a phrase handed out stays valid for the whole run.
struct Phrase {
  std::uint16_t status;
  std::string_view text;
};

// The search is linear and takes the first match, so the order is for readers only, but a code
// listed twice would hide its second phrase. The size follows from the entries.
constexpr std::array PHRASES{
    Phrase{100, "Continue"},
    Phrase{101, "Switching Protocols"},
    Phrase{102, "Processing"},
    Phrase{103, "Early Hints"},
    Phrase{200, "OK"},
    Phrase{201, "Created"},
    Phrase{202, "Accepted"},
    Phrase{203, "Non Authoritative Information"},
    Phrase{204, "No Content"},
    Phrase{205, "Reset Content"},
    Phrase{206, "Partial Content"},
    Phrase{207, "Multi-Status"},
    Phrase{208, "Already Reported"},
    Phrase{226, "IM Used"},
    Phrase{300, "Multiple Choices"},
    Phrase{301, "Moved Permanently"},
    Phrase{302, "Found"},
    Phrase{303, "See Other"},
    Phrase{304, "Not Modified"},
    Phrase{305, "Use Proxy"},
    Phrase{307, "Temporary Redirect"},
    Phrase{308, "Permanent Redirect"},
    Phrase{400, "Bad Request"},
    Phrase{401, "Unauthorized"},
    Phrase{402, "Payment Required"},
    Phrase{403, "Forbidden"},
    Phrase{404, "Not Found"},
    Phrase{405, "Method Not Allowed"},
    Phrase{406, "Not Acceptable"},
    Phrase{407, "Proxy Authentication Required"},
    Phrase{408, "Request Timeout"},
    Phrase{409, "Conflict"},
    Phrase{410, "Gone"},
    Phrase{411, "Length Required"},
    Phrase{412, "Precondition Failed"},
    Phrase{413, "Payload Too Large"},
    Phrase{414, "URI Too Long"},
    Phrase{415, "Unsupported Media Type"},
    Phrase{416, "Range Not Satisfiable"},
    Phrase{417, "Expectation Failed"},
    Phrase{418, "I'm a teapot"},
    Phrase{421, "Misdirected Request"},
    Phrase{422, "Unprocessable Entity"},
    Phrase{423, "Locked"},
    Phrase{424, "Failed Dependency"},
    Phrase{425, "Too Early"},
    Phrase{426, "Upgrade Required"},
    Phrase{428, "Precondition Required"},
    Phrase{429, "Too Many Requests"},
    Phrase{431, "Request Header Fields Too Large"},
    Phrase{451, "Unavailable For Legal Reasons"},
    Phrase{500, "Internal Server Error"},
    Phrase{501, "Not Implemented"},
    Phrase{502, "Bad Gateway"},
    Phrase{503, "Service Unavailable"},
    Phrase{504, "Gateway Timeout"},
    Phrase{505, "HTTP Version Not Supported"},
    Phrase{506, "Variant Also Negotiates"},
    Phrase{507, "Insufficient Storage"},
    Phrase{508, "Loop Detected"},
    Phrase{510, "Not Extended"},
    Phrase{511, "Network Authentication Required"},
};

}  // namespace

// There is no default case, so a compiler can warn when a new kind is left out. The return after
// the switch answers for a value outside the enumeration.
std::string_view describe(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::builder:
      return "builder error";
    case ErrorKind::request:
      return "error sending request";
    case ErrorKind::redirect:
      return "error following redirect";
    case ErrorKind::status:
      return "HTTP status error";
    case ErrorKind::body:
      return "request or response body error";
    case ErrorKind::decode:
      return "error decoding response body";
  }
  return "unknown error";
}

// Status 404 with reason "Not Found" gives "HTTP status client error (404 Not Found)", and 503 is
// worded as a server error. The split at 500 suffices because the I/O thread reports only 400 to
// 599 as status failures. The cause is left out of the text.
std::string Error::description() const {
  std::string text =
      kind == ErrorKind::status
          ? fmt::format("{} ({} {})",
                        status < 500 ? "HTTP status client error" : "HTTP status server error",
                        status, reason)
          : std::string{describe(kind)};
  // Without this test, a failure that concerns no request would end in empty parentheses.
  if (!url.empty()) {
    text += fmt::format(" for url ({})", url);
  }
  return text;
}

std::string_view standard_reason_phrase(std::uint16_t status) {
  // Compares by the status member alone. A code missing from the table, such as 306, reaches the
  // end, which must not be dereferenced, and gets the placeholder.
  const auto* found = std::ranges::find(PHRASES, status, &Phrase::status);
  return found == PHRASES.end() ? std::string_view{"<unknown status code>"} : found->text;
}

}  // namespace velmora::http
