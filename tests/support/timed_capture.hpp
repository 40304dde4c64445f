#pragma once
// A recording of a PulseAudio source whose samples can be placed in time: parecord writes the
// source's 20 ms fragments to a pipe, a thread reads them and notes when each one arrived
// (steady clock). A fragment cannot arrive before its last sample was produced, so the earliest
// arrival over the whole recording, less the frames before it, fixes when frame 0 was produced;
// every other frame follows at the sample rate. The placement errs late by at most one fragment
// plus the source's own block (about 20 ms with --latency-msec=20), never early.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"

namespace velmora::testing {

class TimedCapture {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double RATE = 48000.0;

  // Records `source` (e.g. "sink.monitor") as 48 kHz stereo float32.
  explicit TimedCapture(const std::string& source);
  ~TimedCapture();
  TimedCapture(const TimedCapture&) = delete;
  TimedCapture& operator=(const TimedCapture&) = delete;

  [[nodiscard]] bool started() const { return recorder_.started(); }
  void stop();

  // Frames recorded so far.
  [[nodiscard]] std::size_t frames() const;
  // Interleaved stereo samples of the frames [from, to), clipped to what was recorded.
  [[nodiscard]] std::vector<float> samples(std::size_t from, std::size_t to) const;
  // The frame that was being produced at `t` (negative before the recording began).
  [[nodiscard]] double frame_at(Clock::time_point t) const;
  // Waits until every frame produced up to `t` has arrived; false after `timeout`.
  bool wait_until(Clock::time_point t, std::chrono::milliseconds timeout) const;

 private:
  void read_loop();

  Child recorder_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::string partial_;  // bytes of a sample cut by a read
  bool have_origin_ = false;
  Clock::time_point origin_{};  // when frame 0 was produced
};

}  // namespace velmora::testing
