#pragma once
// Whether something already answers on a loopback port, for end-to-end tests that must use the
// address the program is built for.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace velmora::testing {

// Whatever answers on either loopback address would get the program's requests, so connecting,
// not binding, is the test: a server that sets SO_REUSEPORT lets a second copy bind beside it.
inline bool loopback_port_taken(int port) {
  for (const int family : {AF_INET, AF_INET6}) {
    const int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) {
      continue;
    }
    int rc = -1;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<std::uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    close(fd);
    if (rc == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace velmora::testing
