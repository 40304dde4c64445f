#pragma once
// A private X server for tests that open windows: Xvfb on a display it picks itself, killed when
// the owner goes. CI starts nothing beforehand, so each such test brings its own.

#include <sys/types.h>

#include <string>

namespace velmora::test {

class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", or empty when Xvfb could not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace velmora::test
