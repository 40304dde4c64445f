// The catalog service broken on purpose, one way at a time, for tests of what a client does with a
// broken or hostile server. Written on OpenSSL and plain sockets rather than on the HTTP library,
// which would not send a malformed reason phrase, a transfer coding nobody asked for, or a length
// it does not mean.

#include "faults.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora::catalog_server {
namespace {

// The song whose download goes wrong, and one that is fine, so a test can show that the next
// action works.
constexpr std::string_view SONG_CATALOG =
    R"({"data":[{"id":1,"title":"Broken Tape","artist":"Fault Line","category":"lofi",)"
    R"("duration":60,"file_url":"/audio/broken.wav"},)"
    R"({"id":2,"title":"Good Tape","artist":"Fault Line","category":"lofi",)"
    R"("duration":1,"file_url":"/audio/good.wav"}]})";

// A header that claims anything; the data is silence of the claimed layout.
std::string wav(std::uint16_t channels, std::uint32_t rate, std::uint32_t data_bytes,
                bool tone = false) {
  // A 44-byte header followed by data_bytes zeros, which in 16-bit PCM are silence already; only
  // the tone has to be written.
  std::string out(44 + std::size_t{data_bytes}, '\0');
  // Writes the low size bytes of value, lowest byte first, as WAV wants: put(22, 1024, 2) stores
  // 00 04.
  auto put = [&](std::size_t at, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFFU);
    }
  };
  std::memcpy(out.data(), "RIFF", 4);
  // The RIFF size leaves out the eight bytes up to and including itself, so it is 44 - 8 = 36 plus
  // the data.
  put(4, 36 + std::uint64_t{data_bytes}, 4);
  std::memcpy(out.data() + 8, "WAVEfmt ", 8);
  put(16, 16, 4);
  put(20, 1, 2);
  put(22, channels, 2);
  put(24, rate, 4);
  // Multiplied in 64 bits, so that a large claimed rate cannot wrap before put() cuts it to the
  // field: 2,000,000,000 Hz mono gives 4,000,000,000, which still fits four bytes.
  put(28, std::uint64_t{rate} * channels * 2, 4);
  put(32, std::uint64_t{channels} * 2, 2);
  put(34, 16, 2);
  std::memcpy(out.data() + 36, "data", 4);
  put(40, data_bytes, 4);
  if (tone) {
    // 440 Hz at half scale, mono.
    for (std::uint32_t n = 0; n < data_bytes / 2; ++n) {
      const double value = 16384.0 * std::sin(2.0 * M_PI * 440.0 * n / rate);
      put(44 + 2 * std::size_t{n}, static_cast<std::uint16_t>(static_cast<std::int16_t>(value)), 2);
    }
  }
  return out;
}

// Owns one client's TLS session and socket, and closes both when the connection's thread is done
// with it. The shutdown comes first because it still sends over the socket, which SSL_free leaves
// open.
class Connection {
 public:
  Connection(SSL* ssl, int fd) : ssl_{ssl}, fd_{fd} {}
  ~Connection() {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends everything or returns false at the first failed write; that false is what ends the
  // endless bodies below. Pieces of at most 1 MiB keep the length within the int SSL_write takes.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = SSL_write(ssl_, bytes.data(),
                              static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The request's target; empty when no request head came.
  std::string target() {
    // Reads up to the blank line that ends the head, however the client's bytes are split, and
    // stops asking for more at 64 KiB.
    std::string head;
    std::array<char, 4096> buffer{};
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const int n = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) {
        return {};
      }
      head.append(buffer.data(), static_cast<std::size_t>(n));
    }
    const auto first = head.find(' ');
    const auto second = head.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      return {};
    }
    // For "GET /api/songs HTTP/1.1" the spaces are at 3 and 14, so this takes 10 characters from
    // 4: "/api/songs".
    return head.substr(first + 1, second - first - 1);
  }

  bool respond(std::string_view status, std::string_view type, std::string_view body) {
    return write(std::string{"HTTP/1.1 "} + std::string{status} + "\r\nContent-Type: " +
                 std::string{type} + "\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n") &&
           write(body);
  }

 private:
  SSL* ssl_;
  int fd_;
};

// Sends the size in hex, then the bytes: 65536 bytes go out after "10000". Once ok is false
// nothing more is written. bytes must not be empty, as a chunk of size zero ends the body.
void write_chunk(Connection& c, std::string_view bytes, bool& ok) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  ok = ok && c.write(size) && c.write(bytes) && c.write("\r\n");
}

// Zeros without end, deflated and wrapped as gzip: a few kilobytes on the wire for every
// megabyte they inflate to. Written until the client stops reading.
void gzip_bomb(Connection& c) {
  if (!c.write("HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\n"
               "Transfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n")) {
    return;
  }
  z_stream stream{};
  // What deflateInit2 stands for, without the macro's casts. 15 + 16: gzip's wrapping.
  if (deflateInit2_(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY,
                    ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) {
    return;
  }
  std::vector<unsigned char> zeros(1 << 20, 0);
  std::vector<unsigned char> packed(1 << 16);
  bool ok = true;
  while (ok) {
    stream.next_in = zeros.data();
    stream.avail_in = static_cast<uInt>(zeros.size());
    // One output buffer may not be enough for what the input yields, so deflate is called until it
    // has taken the whole megabyte.
    while (ok && stream.avail_in > 0) {
      stream.next_out = packed.data();
      stream.avail_out = static_cast<uInt>(packed.size());
      deflate(&stream, Z_NO_FLUSH);
      const std::size_t made = packed.size() - stream.avail_out;
      // deflate may keep its output to itself for a while; an empty chunk sent then would end the
      // body.
      if (made > 0) {
        write_chunk(c, {reinterpret_cast<const char*>(packed.data()), made}, ok);
      }
    }
  }
  deflateEnd(&stream);
}

void serve_broken_song(Fault fault, Connection& c) {
  switch (fault) {
    case Fault::endless_body: {
      if (!c.write("HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\n"
                   "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")) {
        return;
      }
      const std::string piece(1 << 16, '\0');
      bool ok = true;
      // The closing zero-size chunk is never sent, so the body ends only when a write fails.
      while (ok) {
        write_chunk(c, piece, ok);
      }
      return;
    }
    case Fault::huge_length: {
      if (!c.write("HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\n"
                   "Content-Length: 10000000000\r\nConnection: close\r\n\r\n")) {
        return;
      }
      const std::string piece(1 << 16, '\0');
      // Zeros go out until a write fails, whatever length was claimed, so a client that trusts the
      // header keeps receiving.
      while (c.write(piece)) {
      }
      return;
    }
    case Fault::gzip_bomb:
      gzip_bomb(c);
      return;
    case Fault::bad_reason:
      // The reason phrase holds bytes that are not valid UTF-8; the rest of the response is well
      // formed.
      c.respond("503 Temporarily \xff\xfe Unavailable \xc3\x28", "text/plain", "try later");
      return;
    case Fault::high_sample_rate:
      c.respond("200 OK", "audio/wav", wav(1, 2'000'000'000, 88'200));
      return;
    case Fault::many_channels:
      // 1024 channels of 2 bytes for 4,410 frames: about 9 MB, a tenth of a second at 44.1 kHz.
      c.respond("200 OK", "audio/wav", wav(1024, 44'100, 1024 * 2 * 4'410));
      return;
    // This fault lies in the catalog, so its song is simply not found.
    case Fault::zero_array_catalog:
      break;
  }
  c.respond("404 Not Found", "text/plain", "no such song");
}

// Answers one request, then the connection closes. An empty target, from a head that never came,
// ends in the 404 branch.
void serve(Fault fault, Connection& c) {
  const std::string target = c.target();
  if (target == "/api/songs") {
    if (fault == Fault::zero_array_catalog) {
      // 34 MB: {"data":[0,0,...,0]}
      std::string document = R"({"data":[)";
      document.reserve(34'000'020);
      // Starts at 9 characters and grows by 2, so it stops at 34,000,001, always on a comma. That
      // comma becomes the closing bracket, and the brace makes it 34,000,002 bytes, within the
      // reserve.
      while (document.size() < 34'000'000) {
        document += "0,";
      }
      document.back() = ']';
      document += '}';
      c.respond("200 OK", "application/json", document);
      return;
    }
    c.respond("200 OK", "application/json", SONG_CATALOG);
  } else if (target == "/audio/good.wav") {
    // 44,100 mono samples of 2 bytes are the one second the catalog states; the tone lets a test
    // tell playing from silence.
    c.respond("200 OK", "audio/wav", wav(1, 44'100, 2 * 44'100, true));
  } else if (target == "/audio/broken.wav") {
    serve_broken_song(fault, c);
  } else {
    c.respond("404 Not Found", "text/plain", "no such thing");
  }
}

}  // namespace

std::optional<Fault> fault_named(std::string_view name) {
  struct Named {
    std::string_view name;
    Fault fault;
  };
  // The array's size must match its entries: a spare slot would have an empty name, which a
  // command line without --fault would match.
  static constexpr std::array<Named, 7> NAMES{{
      {"endless-body", Fault::endless_body},
      {"huge-length", Fault::huge_length},
      {"gzip-bomb", Fault::gzip_bomb},
      {"bad-reason", Fault::bad_reason},
      {"high-sample-rate", Fault::high_sample_rate},
      {"many-channels", Fault::many_channels},
      {"zero-array-catalog", Fault::zero_array_catalog},
  }};
  for (const auto& named : NAMES) {
    if (named.name == name) {
      return named.fault;
    }
  }
  return std::nullopt;
}

// Returns 1 when the certificate, the address or accept fails; otherwise it serves until the
// process is killed.
int serve_fault(Fault fault, std::string_view fault_name, const std::string& cert,
                const std::string& key, const std::string& bind, int port) {
  // A client that goes away must end its connection's writes, not the server.
  std::signal(SIGPIPE, [](int) {});
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "cannot use the certificate %s and key %s\n", cert.c_str(), key.c_str());
    return 1;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, bind.c_str(), &address.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    std::fprintf(stderr, "cannot listen on %s port %d: %s\n", bind.c_str(), port,
                 std::generic_category().message(errno).c_str());
    return 1;
  }
  // With port 0 the system chose the port, so it is read back from the socket for the line below.
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("Serving the fault %.*s at https://localhost:%d\n",
              static_cast<int>(fault_name.size()), fault_name.data(), ntohs(address.sin_port));
  // Stdout is buffered when it is a pipe, and a test waits for this line before it connects.
  std::fflush(stdout);
  for (;;) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) {
      if (errno == EINTR) {
        continue;
      }
      return 1;
    }
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, client);
    // Each connection on its own thread: a body that never ends must not hold up the next request.
    std::thread{[fault, ssl, client] {
      // Made before the handshake, so that a client whose handshake fails still has its session
      // freed and its socket closed. The handshake runs on this thread too, where a slow client
      // delays nobody else.
      Connection connection{ssl, client};
      if (SSL_accept(ssl) == 1) {
        serve(fault, connection);
      }
    }}.detach();
  }
}

}  // namespace velmora::catalog_server
