#include "io_thread.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>
#include <velmora/handle/c_handle.hpp>
#include <velmora/text/ascii.hpp>

#include "client_settings.hpp"
#include "trust.hpp"

namespace velmora::http {
namespace {

using Clock = std::chrono::steady_clock;

// A body's declared length is the server's word: reserve at most this much ahead of the bytes.
constexpr std::uint64_t MAX_RESERVE = std::uint64_t{64} << 20U;

constexpr long RECEIVE_BUFFER = 512L * 1024L;

using EasyPtr = handle::CHandle<CURL, curl_easy_cleanup>;
using UrlPtr = handle::CHandle<CURLU, curl_url_cleanup>;
using CurlText = handle::CHandle<char, curl_free>;

// Large bodies go into memory that is backed by huge pages where the system allows it: faulting in
// tens of megabytes 4 KiB at a time costs more than receiving them on loopback (bench_http's 50 MB
// download loses about a quarter of its speed without it).
void reserve_body(std::vector<std::uint8_t>& body, std::size_t capacity) {
  if (capacity <= body.capacity()) {
    return;
  }
  body.reserve(capacity);
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20U;
  // The bounds are aligned as numbers, but the advice goes to a pointer derived from the buffer's
  // own, which keeps its provenance.
  std::uint8_t* const data = body.data();
  const auto address = reinterpret_cast<std::uintptr_t>(data);
  const auto start = (address + body.size() + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const auto end = (address + body.capacity()) & ~(HUGE_PAGE - 1);
  if (end > start) {
    // Advice only: refused or not, the bytes stay as they are.
    ::madvise(data + (start - address), end - start, MADV_HUGEPAGE);
  }
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A server's reason phrase as shown to the user: printable ASCII only, so no byte of it can make
// the text sent to the page invalid or misleading, and short.
std::string printable_reason(std::string_view phrase) {
  std::string text{phrase.substr(0, MAX_REASON_LENGTH)};
  for (char& c : text) {
    if (c < 0x20 || c > 0x7E) {
      c = '?';
    }
  }
  return text;
}

bool is_followed_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A URL parsed by libcurl's rules; none unless it is an absolute https URL.
std::optional<std::string> https_url(const std::string& base, const std::string* reference) {
  const UrlPtr url{curl_url()};
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  // The same flags libcurl applies to a Location header when it follows one itself.
  if (reference != nullptr && curl_url_set(url.get(), CURLUPART_URL, reference->c_str(),
                                           CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const CurlText scheme_owner{scheme};
  if (std::string_view{scheme} != "https") {
    return std::nullopt;
  }
  if (reference == nullptr) {
    return base;
  }
  char* resolved = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const CurlText resolved_owner{resolved};
  return std::string{resolved};
}

// One request from submission to completion; each hop of a redirect chain gets a fresh handle.
struct Transfer {
  Request request;
  int redirects = 0;

  // The current hop.
  EasyPtr easy{};
  X509StorePtr trust{};  // what its connection trusts
  std::uint16_t status = 0;
  std::string reason{};
  std::optional<std::string> location{};
  bool final_head = false;  // the head of the response that is handed over has arrived
  enum class Stop { none, redirect, status } stop = Stop::none;
  std::optional<std::uint64_t> declared_length{};
  bool foreign_coding = false;  // a transfer coding besides chunked, which was never asked for
  std::vector<std::uint8_t> body{};

  void start_hop() {
    status = 0;
    reason.clear();
    location.reset();
    final_head = false;
    stop = Stop::none;
    declared_length.reset();
    foreign_coding = false;
    body.clear();
  }

  [[nodiscard]] std::uint64_t limit() const { return request.settings->body_limit; }

  [[nodiscard]] bool cancelled() const {
    return request.cancelled && request.cancelled->load(std::memory_order_relaxed);
  }

  Error error(ErrorKind kind, int cause = 0) const {
    return Error{.kind = kind, .url = request.url, .cause = cause};
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line{data, size * count};
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": a new response head begins (after a 1xx one, possibly).
    transfer.start_hop();
    const auto code_at = line.find(' ');
    if (code_at == std::string_view::npos) {
      return 0;
    }
    const auto rest = line.substr(code_at + 1);
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), transfer.status);
    if (ec != std::errc{}) {
      return 0;
    }
    transfer.reason = trim(std::string_view{end, rest.data() + rest.size()});
    return line.size();
  }
  if (trim(line).empty()) {
    if (transfer.status < 200) {
      return line.size();  // an interim response; the real head follows
    }
    if (is_followed_redirect(transfer.status) && transfer.location) {
      transfer.stop = Transfer::Stop::redirect;
      return 0;  // the body of a redirect is of no interest
    }
    if (transfer.status >= 400 && transfer.status <= 599) {
      transfer.stop = Transfer::Stop::status;
      return 0;
    }
    transfer.final_head = true;
    // What the head announces is refused before a byte of the body is read: a length over the
    // limit, or a coding libcurl would undo into any size (a few kilobytes of gzip become
    // gigabytes). Either ends the transfer as a body failure.
    if ((transfer.declared_length && *transfer.declared_length > transfer.limit()) ||
        transfer.foreign_coding) {
      return 0;
    }
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    return line.size();
  }
  const auto name = line.substr(0, colon);
  const auto value = trim(line.substr(colon + 1));
  if (text::equals_ignoring_ascii_case(name, "location") && !transfer.location) {
    transfer.location = std::string{value};
  } else if (text::equals_ignoring_ascii_case(name, "content-length")) {
    std::size_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc{} && end == value.data() + value.size()) {
      transfer.declared_length = length;
    } else if (ec == std::errc::result_out_of_range) {
      transfer.declared_length = std::numeric_limits<std::uint64_t>::max();
    }
  } else if (text::equals_ignoring_ascii_case(name, "transfer-encoding")) {
    // A list such as "gzip, chunked": anything but chunked is a coding nobody asked for.
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto coding = trim(rest.substr(0, comma));
      if (!coding.empty() && !text::equals_ignoring_ascii_case(coding, "chunked")) {
        transfer.foreign_coding = true;
      }
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto bytes = size * count;
  auto& body = transfer.body;
  // Counted as delivered, so whatever libcurl decodes counts at its decoded size.
  if (bytes > transfer.limit() - body.size() || transfer.cancelled()) {
    return 0;
  }
  try {
    const auto* first = reinterpret_cast<const std::uint8_t*>(data);
    if (body.size() + bytes > body.capacity()) {
      // The declared length is the server's word: room for it is made ahead of the bytes only
      // up to a bound, and never past the limit.
      const std::uint64_t declared = transfer.declared_length.value_or(0);
      const std::uint64_t wanted =
          std::max<std::uint64_t>({body.size() + bytes, 2 * std::uint64_t{body.capacity()},
                                   std::min<std::uint64_t>(declared, MAX_RESERVE)});
      reserve_body(body, static_cast<std::size_t>(std::min(wanted, transfer.limit())));
    }
    transfer.body.insert(transfer.body.end(), first, first + bytes);
  } catch (...) {
    return 0;  // out of memory: the body cannot be read
  }
  return bytes;
}

// The extra certificates vouch for their one host only: any other host, a redirect's included,
// meets the system's roots alone.
bool trusts_extra_certificates(const Client::Settings& settings, const std::string& url) {
  if (!settings.extra || settings.extra_ca_host.empty()) {
    return false;
  }
  const UrlPtr parsed{curl_url()};
  char* host = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return false;
  }
  const CurlText owned{host};
  return text::equals_ignoring_ascii_case(owned.get(), settings.extra_ca_host);
}

CURLcode on_ssl_context(CURL* /*easy*/, void* ssl_context, void* user) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), static_cast<X509_STORE*>(user));
  return CURLE_OK;
}

class IoThread {
 public:
  IoThread() : multi_(curl_multi_init()) {
    // The stores are destroyed at exit after whatever was made before them: made first, they
    // outlast this thread, which may still be building a connection when the process ends.
    keep_trust_stores();
    if (multi_ != nullptr) {
      thread_ = std::thread([this] { run(); });
    }
  }

  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  ~IoThread() {
    if (multi_ == nullptr) {
      return;
    }
    {
      const std::scoped_lock lock{mutex_};
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    for (auto& [easy, transfer] : transfers_) {
      curl_multi_remove_handle(multi_, easy);
    }
    transfers_.clear();
    curl_multi_cleanup(multi_);
  }

  void submit(Request request) {
    if (multi_ == nullptr) {
      Transfer transfer{.request = std::move(request)};
      complete(transfer, std::unexpected(transfer.error(ErrorKind::builder)));
      return;
    }
    {
      const std::scoped_lock lock{mutex_};
      incoming_.push_back(std::move(request));
    }
    curl_multi_wakeup(multi_);
  }

  void wake() {
    if (multi_ != nullptr) {
      curl_multi_wakeup(multi_);
    }
  }

 private:
  void run() {
    std::vector<Request> arrived;
    for (;;) {
      {
        const std::scoped_lock lock{mutex_};
        if (stopping_) {
          return;
        }
        arrived.swap(incoming_);
      }
      for (auto& request : arrived) {
        begin(request);
      }
      arrived.clear();
      end_cancelled();

      int running = 0;
      const CURLMcode performed = curl_multi_perform(multi_, &running);
      if (performed != CURLM_OK) {
        fail_all(performed);
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          finish(message->easy_handle, message->data.result);
        }
      }
      // With nothing under way only a new request, a cancel or the end has anything for this
      // thread, and each of them wakes it: an idle program must not wake it every second.
      const int wait_ms = transfers_.empty() ? std::numeric_limits<int>::max() : 1000;
      const CURLMcode polled = curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
      if (polled != CURLM_OK) {
        fail_all(polled);
        // Whatever broke the wait may last: do not spin on it.
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
      }
    }
  }

  // A cancelled transfer ends now, and its body goes with it.
  void end_cancelled() {
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (!it->second->cancelled()) {
        ++it;
        continue;
      }
      auto transfer = std::move(it->second);
      curl_multi_remove_handle(multi_, it->first);
      it = transfers_.erase(it);
      const auto kind = transfer->final_head ? ErrorKind::body : ErrorKind::request;
      transfer->body = {};
      complete(*transfer, std::unexpected(transfer->error(kind, CANCELLED)));
    }
  }

  // The multi handle could not drive its transfers: none of them can end well any more.
  void fail_all(CURLMcode code) {
    auto failing = std::move(transfers_);
    transfers_.clear();
    for (auto& [easy, transfer] : failing) {
      curl_multi_remove_handle(multi_, easy);
      const auto kind = transfer->final_head ? ErrorKind::body : ErrorKind::request;
      complete(*transfer, std::unexpected(transfer->error(kind, static_cast<int>(code))));
    }
  }

  // Memory running out for one request fails that request, not the thread: nothing below lets an
  // exception out.
  void begin(Request& request) {
    std::unique_ptr<Transfer> transfer{new (std::nothrow) Transfer{.request = std::move(request)}};
    if (!transfer) {
      // A failed allocation skips the initialisation: the request was never moved from.
      // NOLINTNEXTLINE(bugprone-use-after-move)
      Transfer failed{.request = std::move(request)};
      complete(failed, std::unexpected(failed.error(ErrorKind::builder)));
      return;
    }
    if (transfer->cancelled()) {
      complete(*transfer, std::unexpected(transfer->error(ErrorKind::request, CANCELLED)));
      return;
    }
    if (!https_url(transfer->request.url, nullptr)) {
      complete(*transfer, std::unexpected(transfer->error(ErrorKind::builder)));
      return;
    }
    start(std::move(transfer));
  }

  void start(std::unique_ptr<Transfer> transfer) {
    transfer->start_hop();
    transfer->easy.reset(curl_easy_init());
    CURL* easy = transfer->easy.get();
    bool configured = false;
    try {
      configured = easy != nullptr && configure(*transfer);
    } catch (...) {
      configured = false;
    }
    if (!configured || curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      complete(*transfer, std::unexpected(transfer->error(ErrorKind::builder)));
      return;
    }
    try {
      // The node is made before the pointer moves into it: when that fails, the transfer is
      // still here to be failed.
      transfers_.emplace(easy, std::move(transfer));
    } catch (...) {
      curl_multi_remove_handle(multi_, easy);
      complete(*transfer, std::unexpected(transfer->error(ErrorKind::builder)));
    }
  }

  static bool configure(Transfer& transfer) {
    CURL* easy = transfer.easy.get();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        transfer.request.deadline - Clock::now());
    // A chain that has used up its time still gets a try, which then times out as a send failure.
    const long timeout_ms = std::max<long>(1, static_cast<long>(left.count()));
    const auto& settings = *transfer.request.settings;
    bool ok = curl_easy_setopt(easy, CURLOPT_URL, transfer.request.url.c_str()) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              // Every request gets a connection of its own, closed when it ends.
              curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK &&
              // Fewer, larger reads: whole bodies of megabytes are the common case here.
              curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    // The store replaces the one libcurl would load from files for every connection. Built here,
    // off the caller's thread, the first time the process needs it.
    transfer.trust = trust_store(
        trusts_extra_certificates(settings, transfer.request.url) ? settings.extra_ca_pem : "");
    X509_STORE* store = transfer.trust.get();
    ok = ok && store != nullptr;
    // libcurl's own cache of a store would hand the first connection's store to later ones, which
    // may need the other.
    ok = ok && curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, store) == CURLE_OK;
    return ok;
  }

  void finish(CURL* easy, CURLcode code) {
    curl_multi_remove_handle(multi_, easy);
    const auto found = transfers_.find(easy);
    if (found == transfers_.end()) {
      return;
    }
    auto transfer = std::move(found->second);
    transfers_.erase(found);
    const int cause = transfer->cancelled() ? CANCELLED : static_cast<int>(code);
    if (transfer->cancelled()) {
      transfer->stop = Transfer::Stop::none;
      code = CURLE_ABORTED_BY_CALLBACK;
    }

    switch (transfer->stop) {
      case Transfer::Stop::redirect: {
        // The head stops for a redirect only with its location; without one it is no redirect.
        const auto& location = transfer->location;
        if (transfer->redirects >= MAX_REDIRECTS || !location) {
          complete(*transfer, std::unexpected(transfer->error(ErrorKind::redirect)));
          return;
        }
        auto next = https_url(transfer->request.url, &*location);
        if (!next) {
          complete(*transfer, std::unexpected(transfer->error(ErrorKind::redirect)));
          return;
        }
        ++transfer->redirects;
        transfer->request.url = std::move(*next);
        start(std::move(transfer));
        return;
      }
      case Transfer::Stop::status: {
        Error error = transfer->error(ErrorKind::status);
        error.status = transfer->status;
        error.reason = transfer->reason.empty()
                           ? std::string{standard_reason_phrase(transfer->status)}
                           : printable_reason(transfer->reason);
        complete(*transfer, std::unexpected(std::move(error)));
        return;
      }
      case Transfer::Stop::none:
        break;
    }
    if (code != CURLE_OK) {
      // Once the head is in, whatever goes wrong happened while reading the body.
      const auto kind = transfer->final_head ? ErrorKind::body : ErrorKind::request;
      complete(*transfer, std::unexpected(transfer->error(kind, cause)));
      return;
    }
    Response response{.status = transfer->status,
                      .url = std::move(transfer->request.url),
                      .body = std::move(transfer->body)};
    transfer->easy.reset();
    complete(*transfer, std::move(response));
  }

  // A completion that throws has nobody left to tell: the exception stops here, with the
  // request, rather than ending the thread and the program.
  static void complete(Transfer& transfer, Result result) noexcept {
    transfer.easy.reset();
    auto done = std::move(transfer.request.done);
    if (!done) {
      return;
    }
    try {
      done(std::move(result));
    } catch (...) {  // NOLINT(bugprone-empty-catch): see above
    }
  }

  CURLM* multi_;
  std::mutex mutex_;
  std::vector<Request> incoming_;
  bool stopping_ = false;
  // Only the I/O thread touches these.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> transfers_;
  std::thread thread_;
};

IoThread& io_thread() {
  static IoThread thread;
  return thread;
}

}  // namespace

bool curl_ready() {
  // libcurl's global set-up must come before any of its handles, once per process.
  static std::mutex mutex;
  static bool ready = false;
  const std::scoped_lock lock{mutex};
  if (!ready) {
    ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }
  return ready;
}

void submit_to_io_thread(Request request) {
  io_thread().submit(std::move(request));
}

void wake_io_thread() {
  io_thread().wake();
}

}  // namespace velmora::http
