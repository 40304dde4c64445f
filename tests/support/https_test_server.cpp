/*
 * Runs a small HTTPS server on a free loopback port, whose answers come from handlers that the
 * test sets for each target. One thread accepts connections and gives each its own worker, which
 * does the TLS handshake, reads a request head, records it and calls the handler with an Exchange
 * to write to. The test's thread, the acceptor and the workers share the routes, the recorded
 * requests and the open descriptors under one mutex. Shutting down sets a flag, wakes each kind of
 * waiting thread in its own way and joins them all before the descriptors they use are closed.
 */
#include "https_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <velmora/handle/c_handle.hpp>

namespace velmora::testing {

// parse_head stores names in lower case, so a name with capitals finds nothing. With repeated
// headers the first one wins. The pointer leads into this request and lasts no longer than its
// headers.
const std::string* ReceivedRequest::header(std::string_view lower_case_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_case_name) {
      return &value;
    }
  }
  return nullptr;
}

// Tells the client that the connection ends after this answer, so it does not go together with
// keep_open(). An empty body gives a length of 0 and still succeeds.
bool Exchange::respond(int status, std::string_view reason, std::string_view body,
                       std::string_view content_type) {
  std::string head = "HTTP/1.1 " + std::to_string(status);
  // Without a reason the status line ends right after the number, with no space.
  if (!reason.empty()) {
    head += ' ';
    head += reason;
  }
  head += "\r\nContent-Type: ";
  head += content_type;
  head += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return write(head) && write(body);
}

std::string read_file(const std::string& path) {
  std::ifstream in{path, std::ios::binary};
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const TestCertificates& test_certificates() {
  // Made on the first call, once even if several threads call together. If a file cannot be read,
  // the exception leaves it unmade and the next call tries again.
  static const TestCertificates certificates = [] {
    const std::string dir = VELMORA_TEST_CERT_DIR;
    return TestCertificates{.ca_pem = read_file(dir + "/trusted/ca.pem"),
                            .server_certificate = dir + "/trusted/server.pem",
                            .server_key = dir + "/trusted/server-key.pem",
                            .untrusted_certificate = dir + "/untrusted/server.pem",
                            .untrusted_key = dir + "/untrusted/server-key.pem"};
  }();
  return certificates;
}

namespace {

// Changes ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97).
std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  });
  return text;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  // For "  x " the first and last kept positions are both 2, so the length is 2 - 2 + 1 = 1.
  return std::string{text.substr(first, text.find_last_not_of(" \t") - first + 1)};
}

bool parse_head(std::string_view head, ReceivedRequest& request) {
  const auto line_end = head.find("\r\n");
  const auto request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  // With no space at all, first_space + 1 wraps round to 0 and this search fails as well, so the
  // check below covers both.
  const auto second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) {
    return false;
  }
  request.method = request_line.substr(0, first_space);
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6: the target is the 6 - 3 - 1 = 2 characters
  // from 4, and the version starts at 7.
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  request.version = request_line.substr(second_space + 1);
  auto rest = head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const auto line = rest.substr(0, end);
    const auto colon = line.find(':');
    // A line without a colon is passed over and does not fail the request. Repeated headers stay
    // separate entries, in the order received.
    if (colon != std::string_view::npos) {
      request.headers.emplace_back(lower(std::string{line.substr(0, colon)}),
                                   trimmed(line.substr(colon + 1)));
    }
    if (end == std::string_view::npos) {
      break;
    }
    rest = rest.substr(end + 2);
  }
  return true;
}

}  // namespace

class HttpsTestServer::Impl {
 public:
  Impl(const std::string& certificate_file, const std::string& key_file) {
    // A peer that hangs up while a handler writes must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    context_.reset(SSL_CTX_new(TLS_server_method()));
    if (!context_ ||
        SSL_CTX_use_certificate_chain_file(context_.get(), certificate_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test server: cannot load " + certificate_file);
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the address is still 0, so the system picks a free one; getsockname then writes
    // it back into `address`.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("test server: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    if (::pipe(wake_) != 0) {
      throw std::runtime_error("test server: no pipe");
    }
    // Last, because the thread uses the listener and the pipe as soon as it runs.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The order matters: set the flag, wake the threads, join them, and only then close what they
  // were using.
  ~Impl() {
    {
      const std::scoped_lock lock{mutex_};
      stopping_ = true;
      // shutdown() makes a worker's blocked read or write return but leaves the descriptor open;
      // the worker closes it itself.
      for (const int fd : open_) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    // Wakes handlers that are in pause().
    stop_.notify_all();
    (void)!::write(wake_[1], "x", 1);
    // Joined before the workers: the acceptor is what adds to workers_, so the loop below can walk
    // the list without the lock.
    acceptor_.join();
    for (auto& worker : workers_) {
      worker.join();
    }
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  // May be called while the server runs; a second handler for the same target replaces the first
  // from the next request on.
  void route(std::string target, Handler handler) {
    const std::scoped_lock lock{mutex_};
    routes_[std::move(target)] = std::move(handler);
  }

  void fallback(Handler handler) {
    const std::scoped_lock lock{mutex_};
    fallback_ = std::move(handler);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int connections() const { return connections_.load(); }
  // Returns a copy, as workers may add to the list at the same time.
  [[nodiscard]] std::vector<ReceivedRequest> requests() const {
    const std::scoped_lock lock{mutex_};
    return requests_;
  }

 private:
  class Connection final : public Exchange {
   public:
    Connection(Impl& server, SSL* ssl, int fd) : server_(server), ssl_(ssl), fd_(fd) {}
    [[nodiscard]] const ReceivedRequest& request() const override { return request_; }
    // False once the client has gone or the connection failed; part of the bytes may have been
    // sent by then.
    bool write(std::string_view bytes) override {
      while (!bytes.empty()) {
        const int written = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (written <= 0) {
          return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
      }
      return true;
    }
    void reset() override {
      // Lingering for zero seconds makes the later close() drop unsent data and send a TCP reset.
      // Nothing is sent here; serve() closes after the handler returns.
      const linger abort_on_close{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
      was_reset_ = true;
    }
    // Holds for the current request; serve() clears it again, so a handler must ask each time.
    void keep_open() override { keep_open_ = true; }
    bool pause(std::chrono::milliseconds duration) override {
      std::unique_lock lock{server_.mutex_};
      // True when the full time has passed, false when the server is stopping. A handler should
      // then return soon, since the destructor waits for it.
      return !server_.stop_.wait_for(lock, duration, [this] { return server_.stopping_; });
    }
    [[nodiscard]] std::uint16_t port() const override { return server_.port_; }

    ReceivedRequest request_;
    bool was_reset_ = false;
    bool keep_open_ = false;

   private:
    Impl& server_;
    SSL* ssl_;
    int fd_;
  };

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{.fd = listener_, .events = POLLIN, .revents = 0},
                       {.fd = wake_[0], .events = POLLIN, .revents = 0}};
      // Waits without a time limit; the byte that the destructor writes to the pipe ends the wait.
      if (::poll(fds, 2, -1) < 0) {
        continue;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        return;
      }
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      // Held from the check to the insert, so a new connection is either closed here or found by
      // the destructor in open_, never missed between the two.
      const std::scoped_lock lock{mutex_};
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++connections_;
      open_.insert(fd);
      // Finished threads stay in the list until the destructor joins them.
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    const handle::CHandle<SSL, SSL_free> ssl{SSL_new(context_.get())};
    Connection connection{*this, ssl.get(), fd};
    // The SSL object does not own a descriptor set this way, so freeing it later does not close
    // `fd` a second time.
    SSL_set_fd(ssl.get(), fd);
    // Requests are served one after the other for as long as the client keeps the connection.
    bool open = SSL_accept(ssl.get()) == 1;
    while (open && read_request(ssl.get(), connection.request_)) {
      // Copied out under the lock and called without it. pause() takes the same mutex, and one
      // slow handler must not hold up the other connections.
      Handler handler;
      {
        const std::scoped_lock lock{mutex_};
        // Recorded before the handler runs, so a client that has its answer will find its request
        // in requests().
        requests_.push_back(connection.request_);
        // The whole target has to match, including a query: "/a?x=1" does not find "/a".
        const auto found = routes_.find(connection.request_.target);
        handler = found != routes_.end() ? found->second : fallback_;
      }
      if (handler) {
        handler(connection);
      } else {
        connection.respond(404, "Not Found", "no such thing", "text/plain");
      }
      // One request per connection unless the handler asked for more; after a reset there is
      // nothing to go on with.
      open = connection.keep_open_ && !connection.was_reset_;
      connection.keep_open_ = false;
    }
    if (!connection.was_reset_) {
      // Sends TLS's closing notice. Skipped after reset(), where the client is to see the
      // connection break off.
      SSL_shutdown(ssl.get());
    }
    ERR_clear_error();
    const std::scoped_lock lock{mutex_};
    // Forgotten and closed under one lock. Otherwise the destructor could shut down a number that
    // the system had already given to something else.
    open_.erase(fd);
    ::close(fd);
  }

  // Reads up to the blank line that ends the head. Bytes that arrived after it are dropped, so
  // this fits requests without a body, sent one at a time.
  static bool read_request(SSL* ssl, ReceivedRequest& request) {
    request = ReceivedRequest{};
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      // Checked before the append, so the head can grow to at most 65536 + 4096 = 69632 bytes.
      if (got <= 0 || head.size() > 65536) {
        return false;
      }
      head.append(buffer, static_cast<std::size_t>(got));
    }
    return parse_head(std::string_view{head}.substr(0, head.find("\r\n\r\n")), request);
  }

  handle::CHandle<SSL_CTX, SSL_CTX_free> context_;
  int listener_ = -1;
  // The acceptor polls [0]; the destructor writes to [1].
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};

  // Guards stopping_, open_, routes_, fallback_, requests_ and, until the acceptor is joined,
  // workers_.
  mutable std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::set<int> open_;
  std::map<std::string, Handler> routes_;
  Handler fallback_;
  std::vector<ReceivedRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

HttpsTestServer::HttpsTestServer(const std::string& certificate_file, const std::string& key_file)
    : impl_(std::make_unique<Impl>(certificate_file, key_file)) {}
// Defined here, where Impl is complete, as destroying impl_ requires.
HttpsTestServer::~HttpsTestServer() = default;

void HttpsTestServer::route(std::string target, Handler handler) {
  impl_->route(std::move(target), std::move(handler));
}
void HttpsTestServer::fallback(Handler handler) {
  impl_->fallback(std::move(handler));
}
std::uint16_t HttpsTestServer::port() const {
  return impl_->port();
}
std::string HttpsTestServer::base_url() const {
  return "https://localhost:" + std::to_string(impl_->port());
}
int HttpsTestServer::connections() const {
  return impl_->connections();
}
std::vector<ReceivedRequest> HttpsTestServer::requests() const {
  return impl_->requests();
}

}  // namespace velmora::testing
