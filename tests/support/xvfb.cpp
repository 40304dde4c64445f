/*
 * Forks Xvfb with a pipe as its -displayfd; the constructor blocks until the display number
 * arrives there, and the destructor terminates and reaps the child.
 */
#include "xvfb.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::test {

Xvfb::Xvfb() {
  int fds[2];
  if (pipe(fds) != 0) {
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
           "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end closed, a child that dies early ends the read instead of costing
  // the ten-second wait.
  close(fds[1]);
  std::string number;
  pollfd ready{fds[0], POLLIN, 0};
  char c = 0;
  while (poll(&ready, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') {
    number.push_back(c);
  }
  close(fds[0]);
  if (!number.empty()) {
    display_ = ":" + number;
  }
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace velmora::test
