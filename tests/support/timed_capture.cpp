/*
 * Runs two child processes, one playing zeros into the sink and one recording, and turns the
 * recorder's pipe into samples plus a log of when each read arrived. A reader thread fills both
 * under one mutex, and the queries take the same mutex. Placing a moment in the recording uses
 * only that log.
 */
#include "timed_capture.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace velmora::testing {

namespace {

constexpr std::string_view MONITOR = ".monitor";

std::vector<std::string> pacer_of(const std::string& source) {
  // A source that is no monitor has no sink to feed, so its pacer is a command that exits at once.
  if (!source.ends_with(MONITOR)) {
    return {"true"};
  }
  const std::string sink = source.substr(0, source.size() - MONITOR.size());
  return {"pacat", "--raw", "--latency-msec=20", "--device=" + sink, "/dev/zero"};
}

}  // namespace

TimedCapture::TimedCapture(const std::string& source)
    : pacer_{pacer_of(source), {.pipe_stdin = false, .pipe_stdout = false, .log_file = {}}},
      recorder_{{"parecord", "--raw", "--device=" + source, "--latency-msec=20",
                 "--format=float32le", "--rate=48000", "--channels=2"},
                {.pipe_stdin = false, .pipe_stdout = true, .log_file = {}}} {
  if (recorder_.started()) {
    reader_ = std::thread{[this] { read_loop(); }};
  }
}

TimedCapture::~TimedCapture() {
  stop();
}

void TimedCapture::stop() {
  recorder_.end(SIGINT);  // closes the pipe too, which ends the reader
  // False when recording never started or an earlier stop already joined, so the destructor may
  // follow an explicit stop.
  if (reader_.joinable()) {
    reader_.join();
  }
  pacer_.end(SIGINT);
}

void TimedCapture::read_loop() {
  const int fd = recorder_.stdout_fd();
  std::vector<char> buffer(1 << 16);
  while (true) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    // Taken before the lock, so that waiting for a query to finish does not make the arrival look
    // later.
    const auto arrived = Clock::now();
    if (n <= 0) {
      return;
    }
    std::lock_guard lock{mutex_};
    partial_.append(buffer.data(), static_cast<std::size_t>(n));
    // A read may end inside a float: of 10 bytes, 8 become two samples and 2 wait for the next
    // read.
    const std::size_t whole = partial_.size() / sizeof(float);
    const std::size_t old = samples_.size();
    samples_.resize(old + whole);
    std::memcpy(samples_.data() + old, partial_.data(), whole * sizeof(float));
    partial_.erase(0, whole * sizeof(float));
    arrivals_.push_back({arrived, samples_.size() / 2});
  }
}

std::size_t TimedCapture::frames() const {
  std::lock_guard lock{mutex_};
  return samples_.size() / 2;
}

std::vector<float> TimedCapture::samples(std::size_t from, std::size_t to) const {
  std::lock_guard lock{mutex_};
  const std::size_t end = std::min(to, samples_.size() / 2);
  if (from >= end) {
    return {};
  }
  return {samples_.begin() + static_cast<long>(2 * from),
          samples_.begin() + static_cast<long>(2 * end)};
}

double TimedCapture::frame_at(Clock::time_point t) const {
  std::lock_guard lock{mutex_};
  // Also guarantees that the search below finds an entry after the first, so stepping back one is
  // valid.
  if (arrivals_.empty() || t < arrivals_.front().at) {
    return -1.0;
  }
  // The last read at or before t, continued at the sample rate but not past the next read.
  const auto next =
      std::upper_bound(arrivals_.begin(), arrivals_.end(), t,
                       [](Clock::time_point v, const Arrival& a) { return v < a.at; });
  const Arrival& last = *(next - 1);
  double frame =
      static_cast<double>(last.frames) + std::chrono::duration<double>(t - last.at).count() * RATE;
  // With 960 frames at the last read, 10 ms later gives 1440, or 1200 if the next read brought the
  // total only to that.
  if (next != arrivals_.end()) {
    frame = std::min(frame, static_cast<double>(next->frames));
  }
  return frame;
}

bool TimedCapture::wait_until(Clock::time_point t, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Recomputed each round: until a read arrives at or after t, the estimate runs ahead of the
    // count; afterwards it is capped by frames already received.
    const double wanted = frame_at(t);
    if (wanted >= 0.0 && static_cast<double>(frames()) >= wanted) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
  }
  return false;
}

}  // namespace velmora::testing
