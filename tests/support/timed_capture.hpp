#pragma once
// A recording of a PulseAudio source whose samples can be placed in time: parecord writes the
// source's 20 ms fragments to a pipe, a thread reads them and notes when each one arrived
// (steady clock). The frame "at" a moment is the count that had arrived by then, continued at the
// sample rate until the next fragment. A fragment leaves the server as soon as its last frame was
// mixed, so the placement errs by about one fragment (20 ms with --latency-msec=20). Arrival is
// used rather than a fit of the sample clock because an idle null sink first mixes up to two
// seconds ahead in one burst: only the moments of arrival stay true through that.
//
// A null sink with no stream playing into it renders seconds ahead in one piece, which its monitor
// then delivers at once, and that cannot be placed in time. A sound card's clock never lets a sink
// do that, but a program that stops sending while it is silent leaves the sink without a stream.
// So the recording of a sink's monitor plays silence into that sink all along, which keeps it
// rendering in step with the clock as a card would.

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

  Child pacer_;  // silence into the sink whose monitor is recorded, if it is one
  Child recorder_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::string partial_;  // bytes of a sample cut by a read
  struct Arrival {
    Clock::time_point at;
    std::size_t frames;  // frames received up to and including this read
  };
  std::vector<Arrival> arrivals_;
};

}  // namespace velmora::testing
