#pragma once
// CPU time as getrusage reports it, for figures of what a piece of work costs the machine rather
// than how long it took.

#include <sys/resource.h>

namespace velmora::bench {

// User plus system CPU seconds of RUSAGE_SELF or RUSAGE_CHILDREN (waited-for children) so far.
inline double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace velmora::bench
