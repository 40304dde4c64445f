#pragma once
// What the two sides of the mixer share: one queue's state, and the rings that hand queues to the
// audio thread and back. playback_queue.cpp is the UI thread's side (it makes, fills, controls and
// frees queues); mixer.cpp is the audio thread's (it plays them). Nothing else crosses.

#include <soxr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
#include <velmora/handle/c_handle.hpp>
#include <velmora/sound/mixer.hpp>

#include "spsc_ring.hpp"

namespace velmora::sound::detail {

using SoxrPtr = handle::CHandle<soxr, soxr_delete>;

// Timeline frames between two checkpoints: a rewind lands on a multiple of it, so a change is
// heard at most this much later than the earliest point it could be.
constexpr std::size_t CHUNK = 256;

// A gain that moves to a new target in a straight line over a fixed number of frames, so no
// change of level, pause or stop ever steps the signal.
struct Ramp {
  float now = 0.0F;
  float target = 0.0F;
  float step = 0.0F;
  std::size_t left = 0;

  void head_for(float value, std::size_t frames) noexcept {
    if (value == target) {
      return;
    }
    target = value;
    left = frames;
    step = (target - now) / static_cast<float>(frames);
  }
  void snap(float value) noexcept {
    now = target = value;
    left = 0;
  }
  [[nodiscard]] bool steady() const noexcept { return left == 0; }
  // As `frames` calls of next().
  void skip(std::size_t frames) noexcept {
    if (left > 0) {
      left -= std::min(left, frames);
      now = target - step * static_cast<float>(left);
    }
  }
  // Measured back from the target rather than summed step by step: over a second's ramp the
  // sum's rounding grows to a few ten-thousandths, which the last frame would then jump.
  float next() noexcept {
    if (left > 0) {
      --left;
      now = target - step * static_cast<float>(left);
    }
    return now;
  }
};

// One source of a queue. Everything is allocated on the UI thread when the source is appended;
// the audio thread only uses it.
struct Feed {
  std::unique_ptr<Source> source;
  std::vector<float> scratch;    // one block of the source's samples, in its own channels
  std::vector<float> converted;  // one block at the device's rate, in the source's channels
  SoxrPtr resampler;             // none when the source plays at the device's rate
  std::uint16_t channels = 0;
  bool priming = false;
  std::size_t primed_input = 0;  // frames of silence the converter took while primed
  // Output frames that still carry the priming's silence: the converter takes its input ahead of
  // what it gives out, so the source would start this much late (15 ms at 44.1 kHz into 48 kHz).
  std::size_t skip = 0;
};

// The converter's input (libsoxr calls it from inside soxr_output): the source's next samples, or
// silence while the converter is primed on the UI thread.
std::size_t feed_converter(void* context, soxr_cbuf_t* buffer, std::size_t requested) noexcept;

struct QueueState {
  static constexpr std::size_t MAX_SOURCES = 4;

  std::atomic<float> volume{1.0F};
  std::atomic<bool> paused{false};
  std::atomic<bool> stopped{false};
  // Feeds below `appended` are published to the audio thread and belong to it.
  std::array<Feed, MAX_SOURCES> feeds;
  std::atomic<std::uint32_t> appended{0};
  std::uint32_t appended_by_ui = 0;  // UI thread only
  std::uint64_t serial = 0;          // never reused, unlike the address

  // Audio thread only. What the sources produced, at the device's rate and in its channels and
  // before the queue's gain, for the last `history_frames`: a rewind replays it.
  std::vector<float> history;
  std::uint64_t head = 0;    // frames the sources have produced
  std::uint64_t cursor = 0;  // the next frame to play; below head while replaying
  std::uint32_t current = 0;
  Ramp gain;
  bool started = false;
};

// How queues are made for a mixer and travel between its threads. Fixed at the mixer's creation
// except the rings and the serial.
struct QueueSupply {
  QueueSupply(Format f, std::size_t block, ResampleQuality q)
      : format{f},
        max_block{block},
        quality{q},
        // A little more than the PulseAudio host keeps queued, rounded to whole checkpoints.
        history_frames{(f.sample_rate * 2 / 5 + CHUNK - 1) / CHUNK * CHUNK},
        added{Mixer::MAX_QUEUES},
        returned{Mixer::MAX_QUEUES} {}

  Format format;
  std::size_t max_block;
  ResampleQuality quality;
  std::size_t history_frames;      // how far back a rewind can reach
  SpscRing<QueueState*> added;     // UI -> audio
  SpscRing<QueueState*> returned;  // audio -> UI
  std::uint64_t next_serial = 1;   // UI thread only

  // A rest (see Mixer::rest) and what ends it. Every change that can make sound counts itself in
  // `changes` before it looks at `resting`, and the audio thread sets `resting` before it looks at
  // `changes` again: so either the change finds the mix resting and wakes the host, or the audio
  // thread finds the change and does not rest. Both sequentially consistent for that reason.
  std::atomic<std::uint64_t> changes{0};
  std::atomic<bool> resting{false};
  std::function<void()> wake;  // set before any queue exists; never changed while one does

  void poke() noexcept {
    changes.fetch_add(1);
    if (resting.load() && resting.exchange(false) && wake) {
      wake();
    }
  }
};

}  // namespace velmora::sound::detail
