// The audio thread's side of the mixer: rendering, rewinding and converting to the device's
// sample type. Nothing here allocates, frees, locks, blocks or does I/O once the mixer is made;
// the UI thread's side is playback_queue.cpp.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>
#include <velmora/sound/mixer.hpp>

#include "queue_state.hpp"

namespace velmora::sound {

namespace detail {

constexpr std::size_t MAX_QUEUES = Mixer::MAX_QUEUES;

// Where every queue, and the output gain on its way to its target, stood when the timeline
// reached `t`.
struct Checkpoint {
  std::uint64_t t = UINT64_MAX;
  std::array<std::uint64_t, MAX_QUEUES> serials{};
  std::array<std::uint64_t, MAX_QUEUES> cursors{};
  Ramp output;
};

// Zero frames tells the converter the input has ended: it then gives out what it still holds.
std::size_t feed_converter(void* context, soxr_cbuf_t* buffer, std::size_t requested) noexcept {
  auto& feed = *static_cast<Feed*>(context);
  const std::size_t frames = std::min(requested, feed.scratch.size() / feed.channels);
  float* in = feed.scratch.data();
  *buffer = in;
  if (feed.priming) {
    std::fill_n(in, frames * feed.channels, 0.0F);
    feed.primed_input += frames;
    return frames;
  }
  return feed.source->fill(std::span<float>{in, frames * feed.channels}) / feed.channels;
}

}  // namespace detail

using detail::Checkpoint;
using detail::CHUNK;
using detail::Feed;
using detail::QueueState;

namespace {

// The inner loops go eight samples at a time, with pointers that cannot alias, so that -O2 (whose
// vectoriser takes only loops it needs no checks for) turns them into vector code: mixing and the
// history copies are most of what the mixer itself costs.
constexpr std::size_t LANES = 8;

// out[i] = in[i] for n samples.
void copy_samples(float* __restrict out, const float* __restrict in, std::size_t n) noexcept {
  std::memcpy(out, in, n * sizeof(float));
}

// mix[i] += gain * in[i] for n samples.
void add_scaled(float* __restrict mix, const float* __restrict in, std::size_t n,
                float gain) noexcept {
  std::size_t i = 0;
  for (; i + LANES <= n; i += LANES) {
    for (std::size_t k = 0; k < LANES; ++k) {
      mix[i + k] += gain * in[i + k];
    }
  }
  for (; i < n; ++i) {
    mix[i] += gain * in[i];
  }
}

// samples[i] *= gain for n samples; nothing to do at unity.
void scale(float* samples, std::size_t n, float gain) noexcept {
  if (gain == 1.0F) {
    return;
  }
  std::size_t i = 0;
  for (; i + LANES <= n; i += LANES) {
    for (std::size_t k = 0; k < LANES; ++k) {
      samples[i + k] *= gain;
    }
  }
  for (; i < n; ++i) {
    samples[i] *= gain;
  }
}

// Writes `frames` frames of `in` (in `in_channels`) into `out` (in `out_channels`).
// Mono goes to every channel; a mono device gets the mean; other counts map channel by channel,
// a channel the source lacks staying silent.
void expand_into(float* __restrict out, std::uint16_t out_channels, const float* __restrict in,
                 std::uint16_t in_channels, std::size_t frames) noexcept {
  if (in_channels == out_channels) {
    copy_samples(out, in, frames * in_channels);
  } else if (in_channels == 1) {
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t c = 0; c < out_channels; ++c) {
        out[f * out_channels + c] = in[f];
      }
    }
  } else if (out_channels == 1) {
    const float scale = 1.0F / static_cast<float>(in_channels);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0F;
      for (std::size_t c = 0; c < in_channels; ++c) {
        sum += in[f * in_channels + c];
      }
      out[f] = scale * sum;
    }
  } else {
    const std::size_t shared = std::min(in_channels, out_channels);
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t c = 0; c < out_channels; ++c) {
        out[f * out_channels + c] = c < shared ? in[f * in_channels + c] : 0.0F;
      }
    }
  }
}

// Adds `in` times the ramp into `mix`, both in `channels`; a steady gain takes the plain loop.
void mix_ramped(float* __restrict mix, const float* __restrict in, std::uint16_t channels,
                std::size_t frames, detail::Ramp& gain) noexcept {
  std::size_t f = 0;
  for (; f < frames && !gain.steady(); ++f) {
    const float g = gain.next();
    for (std::size_t c = 0; c < channels; ++c) {
      mix[f * channels + c] += g * in[f * channels + c];
    }
  }
  if (f < frames) {
    add_scaled(mix + f * channels, in + f * channels, (frames - f) * channels, gain.now);
  }
}

}  // namespace

namespace {

// The output gain and the ramp frames that lead to it, in one word so they are stored and loaded
// together: read apart, a gain could meet the ramp of the change before or after it, and a 1 s
// fade would be applied in 5 ms.
constexpr std::uint64_t pack_gain(float gain, std::uint32_t ramp_frames) noexcept {
  return std::uint64_t{std::bit_cast<std::uint32_t>(gain)} | (std::uint64_t{ramp_frames} << 32U);
}
constexpr float gain_of(std::uint64_t word) noexcept {
  return std::bit_cast<float>(static_cast<std::uint32_t>(word));
}
constexpr std::uint32_t ramp_of(std::uint64_t word) noexcept {
  return static_cast<std::uint32_t>(word >> 32U);
}

}  // namespace

struct Mixer::Private {
  Private(Format format, std::size_t block, ResampleQuality q)
      : supply{format, block, q},
        max_block{block},
        ramp_frames{std::max<std::size_t>(format.sample_rate / 200, 1)},
        history_frames{supply.history_frames},
        scratch(block * format.channels),
        mix_history(history_frames * format.channels),
        checkpoints(history_frames / CHUNK + 2) {}

  detail::QueueSupply supply;
  std::size_t max_block;
  std::size_t ramp_frames;     // 5 ms: short enough to feel immediate, long enough not to click
  std::size_t history_frames;  // how far back a rewind can reach
  std::atomic<std::uint64_t> output_gain{pack_gain(1.0F, 0)};
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
#ifndef NDEBUG
  // The one thread allowed to render and rewind, once a host has named it.
  std::atomic<std::thread::id> render_thread{};
#endif

  // Audio thread only.
  std::array<QueueState*, MAX_QUEUES> slots{};
  std::vector<float> scratch;      // render_bytes' floats
  std::vector<float> mix_history;  // the final mix of the last history_frames, by timeline frame
  std::vector<Checkpoint> checkpoints;
  std::uint64_t timeline = 0;  // frames rendered, less those rewound
  detail::Ramp output;
  bool output_started = false;
  std::size_t crossfade_left = 0;  // after a rewind: frames still blended with what was heard
  std::uint64_t sound_end = 0;     // timeline frame after the last block that held any sound
  std::uint64_t changes_seen = 0;  // supply.changes as the last render began

  // A source pulled on any thread but the host's own would race with it, or stall the thread
  // that pulled it (the UI's) for as long as the mixing takes.
  void check_render_thread() const noexcept {
#ifndef NDEBUG
    const std::thread::id owner = render_thread.load(std::memory_order_relaxed);
    assert((owner == std::thread::id{} || owner == std::this_thread::get_id()) &&
           "the mixer rendered on a thread other than its host's audio thread");
#endif
  }

  void take_new() noexcept {
    QueueState* state = nullptr;
    while (supply.added.pop(state)) {
      auto free_slot = std::find(slots.begin(), slots.end(), nullptr);
      // live_queues() <= MAX_QUEUES, so there is always a slot for it.
      *free_slot = state;
    }
  }

  // Stopped queues go back once their level has ramped down, or at once when `now`.
  void drop_stopped(bool now) noexcept {
    for (auto& slot : slots) {
      if (slot != nullptr && slot->stopped.load(std::memory_order_acquire) &&
          (now || !slot->started || (slot->gain.now == 0.0F && slot->gain.steady()))) {
        // The return ring has room for every live queue, so this cannot fail.
        supply.returned.push(slot);
        slot = nullptr;
      }
    }
  }

  // Writes up to `frames` new frames of q's sources, at the device's rate and in its channels,
  // into `out`, moving on to the next source when one ends. Returns the frames written: fewer
  // only once every source has ended.
  std::size_t produce(QueueState& q, float* out, std::uint16_t channels,
                      std::size_t frames) noexcept {
    std::size_t done = 0;
    while (done < frames && q.current < q.appended.load(std::memory_order_acquire)) {
      Feed& feed = q.feeds[q.current];
      const std::size_t want = frames - done;
      std::size_t got = 0;
      if (feed.resampler && feed.skip > 0) {
        const std::size_t dropped = soxr_output(feed.resampler.get(), feed.converted.data(),
                                                std::min(feed.skip, max_block));
        feed.skip = dropped == 0 ? 0 : feed.skip - dropped;
        continue;
      }
      if (feed.resampler) {
        got = soxr_output(feed.resampler.get(), feed.converted.data(), want);
        expand_into(out + done * channels, channels, feed.converted.data(), feed.channels, got);
      } else if (feed.channels == channels) {
        // Already the device's rate and channels: straight into place.
        got =
            feed.source->fill(std::span<float>{out + done * channels, want * channels}) / channels;
      } else {
        got = feed.source->fill(std::span<float>{feed.scratch.data(), want * feed.channels}) /
              feed.channels;
        expand_into(out + done * channels, channels, feed.scratch.data(), feed.channels, got);
      }
      done += got;
      if (got < want) {
        ++q.current;  // this source has ended; the next one, if any, carries on
      }
    }
    return done;
  }

  // Mixes q's next `frames` frames times its gain into `mix`: replayed from its history while a
  // rewind left it behind, then new, produced straight into the history and mixed from there.
  // Once every source has ended the rest is silence, through which the gain still moves.
  void pull_into(QueueState& q, float* mix, std::uint16_t channels, std::size_t frames) noexcept {
    std::size_t done = 0;
    while (done < frames) {
      const bool replay = q.cursor < q.head;
      const std::size_t at = q.cursor % history_frames;
      std::size_t n = std::min(frames - done, history_frames - at);
      float* kept = q.history.data() + at * channels;
      if (replay) {
        n = std::min(n, static_cast<std::size_t>(q.head - q.cursor));
      } else {
        n = produce(q, kept, channels, n);
        q.head += n;
        if (n == 0) {
          q.gain.skip(frames - done);
          return;
        }
      }
      mix_ramped(mix + done * channels, kept, channels, n, q.gain);
      q.cursor += n;
      done += n;
    }
  }

  [[nodiscard]] static float target_of(const QueueState& q) noexcept {
    return q.paused.load(std::memory_order_relaxed) || q.stopped.load(std::memory_order_relaxed)
               ? 0.0F
               : q.volume.load(std::memory_order_relaxed);
  }

  // False when the queue was silent, as it stays until it changes.
  bool render_queue(QueueState& q, float* mix, std::uint16_t channels,
                    std::size_t frames) noexcept {
    const float target = target_of(q);
    if (!q.started) {
      q.gain.snap(target);
      q.started = true;
    } else {
      q.gain.head_for(target, ramp_frames);
    }
    if (q.gain.now == 0.0F && q.gain.steady()) {
      return false;  // silent: it keeps its position
    }
    pull_into(q, mix, channels, frames);
    return true;
  }

  void checkpoint() noexcept {
    Checkpoint& c = checkpoints[(timeline / CHUNK) % checkpoints.size()];
    c.t = timeline;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      c.serials[i] = slots[i] != nullptr ? slots[i]->serial : 0;
      c.cursors[i] = slots[i] != nullptr ? slots[i]->cursor : 0;
    }
    c.output = output;
  }

  // The final stage of a block: the output gain, the blend after a rewind, the history.
  void finish(float* mix, std::uint16_t channels, std::size_t frames) noexcept {
    const std::uint64_t word = output_gain.load(std::memory_order_relaxed);
    if (!output_started) {
      output.snap(gain_of(word));
      output_started = true;
    } else {
      output.head_for(gain_of(word), std::max<std::size_t>(ramp_of(word), 1));
    }
    const std::size_t at = timeline % history_frames;  // blocks never cross a checkpoint
    float* kept = mix_history.data() + at * channels;
    if (output.steady() && crossfade_left == 0) {
      // The usual block: one gain, nothing to blend.
      scale(mix, frames * channels, output.now);
      copy_samples(kept, mix, frames * channels);
      timeline += frames;
      return;
    }
    for (std::size_t f = 0; f < frames; ++f) {
      const float g = output.next();
      float blend = 1.0F;
      if (crossfade_left > 0) {
        blend = 1.0F - static_cast<float>(crossfade_left) / static_cast<float>(ramp_frames + 1);
        --crossfade_left;
      }
      for (std::size_t c = 0; c < channels; ++c) {
        float& s = mix[f * channels + c];
        s = blend * (g * s) + (1.0F - blend) * kept[f * channels + c];
        kept[f * channels + c] = s;
      }
    }
    timeline += frames;
  }
};

Mixer::Mixer(Format format, std::size_t max_block_frames, ResampleQuality quality)
    : format_{format},
      p_{std::make_unique<Private>(format, std::max<std::size_t>(max_block_frames, 16), quality)} {}

std::shared_ptr<Mixer> Mixer::create(Format format, std::size_t max_block_frames,
                                     ResampleQuality quality) {
  return std::shared_ptr<Mixer>(new Mixer(format, max_block_frames, quality));
}

Mixer::~Mixer() {
  QueueState* state = nullptr;
  while (p_->supply.added.pop(state)) {
    delete state;
  }
  while (p_->supply.returned.pop(state)) {
    delete state;
  }
  for (QueueState* slot : p_->slots) {
    delete slot;
  }
}

detail::QueueSupply& Mixer::supply() noexcept {
  return p_->supply;
}

void Mixer::set_output_gain(float gain, std::chrono::milliseconds ramp) noexcept {
  const auto frames =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(ramp.count(), 0)) *
                                  format_.sample_rate / 1000,
                              UINT32_MAX);
  p_->output_gain.store(pack_gain(gain, static_cast<std::uint32_t>(frames)),
                        std::memory_order_relaxed);
  p_->supply.poke();
}

float Mixer::output_gain() const noexcept {
  return gain_of(p_->output_gain.load(std::memory_order_relaxed));
}

void Mixer::claim_render_thread() noexcept {
#ifndef NDEBUG
  p_->render_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
}

std::size_t Mixer::rewindable_frames() const noexcept {
  return p_->history_frames - CHUNK;
}

void Mixer::render(std::span<float> out) noexcept {
  Private& p = *p_;
  p.check_render_thread();
  // Before the queues are read: a change counted later than this is one this render may miss.
  p.changes_seen = p.supply.changes.load();
  p.take_new();
  p.drop_stopped(false);
  const std::uint16_t channels = format_.channels;
  const std::size_t frames = out.size() / channels;
  std::fill(out.begin(), out.end(), 0.0F);
  for (std::size_t done = 0; done < frames;) {
    const std::size_t to_checkpoint = CHUNK - p.timeline % CHUNK;
    const std::size_t n = std::min({p.max_block, frames - done, to_checkpoint});
    if (to_checkpoint == CHUNK) {
      p.checkpoint();
    }
    float* mix = out.data() + done * channels;
    bool sound = p.crossfade_left > 0;
    for (QueueState* q : p.slots) {
      if (q != nullptr) {
        sound = p.render_queue(*q, mix, channels, n) || sound;
      }
    }
    p.finish(mix, channels, n);
    if (sound) {
      p.sound_end = p.timeline;
    }
    done += n;
  }
}

std::size_t Mixer::quiet_frames() const noexcept {
  const Private& p = *p_;
  return p.timeline > p.sound_end ? static_cast<std::size_t>(p.timeline - p.sound_end) : 0;
}

bool Mixer::rest() noexcept {
  Private& p = *p_;
  p.check_render_thread();
  p.supply.resting.store(true);
  if (p.supply.changes.load() != p.changes_seen) {
    p.supply.resting.store(false);
    return false;
  }
  return true;
}

void Mixer::on_wake(std::function<void()> wake) {
  p_->supply.wake = std::move(wake);
}

void Mixer::end_rest() noexcept {
  p_->supply.resting.store(false);
}

namespace {

// Where the queue of `serial` stood at the checkpoint; a queue that came later than the
// checkpoint starts from its beginning there.
std::uint64_t cursor_at(const Checkpoint& c, std::uint64_t serial) noexcept {
  for (std::size_t i = 0; i < c.serials.size(); ++i) {
    if (c.serials[i] == serial) {
      return c.cursors[i];
    }
  }
  return 0;
}

}  // namespace

std::size_t Mixer::rewind(std::size_t frames) noexcept {
  Private& p = *p_;
  p.check_render_thread();
  p.take_new();
  const std::uint64_t reach = std::min<std::uint64_t>({frames, p.timeline, rewindable_frames()});
  const std::uint64_t start = (p.timeline - reach + CHUNK - 1) / CHUNK * CHUNK;
  if (start >= p.timeline) {
    return 0;
  }
  const Checkpoint& c = p.checkpoints[(start / CHUNK) % p.checkpoints.size()];
  if (c.t != start) {
    return 0;
  }
  for (QueueState* q : p.slots) {
    if (q == nullptr) {
      continue;
    }
    if (q->head - cursor_at(c, q->serial) > p.history_frames) {
      return 0;  // cannot happen within rewindable_frames; never replay what is not kept
    }
  }
  // Whatever was stopped is gone from the new version at once: the blend is its fade.
  p.drop_stopped(true);
  for (QueueState* q : p.slots) {
    if (q == nullptr) {
      continue;
    }
    q->cursor = cursor_at(c, q->serial);
    q->gain.snap(Private::target_of(*q));
    q->started = true;
  }
  // The output gain carries on from where it stood: a slow fade under way is not cut short.
  p.output = c.output;
  p.crossfade_left = p.ramp_frames;
  const auto rewound = static_cast<std::size_t>(p.timeline - start);
  p.timeline = start;
  // What sounded before `start` is not known to the frame any more: up to it, to be safe.
  p.sound_end = std::min(p.sound_end, start);
  return rewound;
}

namespace {

// One sample of each type, from one already clipped to [-1, 1].
struct ToF32 {
  using Sample = float;
  float operator()(float x) const noexcept { return x; }
};
struct ToS16 {
  using Sample = std::int16_t;
  std::int16_t operator()(float x) const noexcept {
    // Rounded half away from zero; copysign rather than a test, so the loop vectorises.
    const float scaled = x * 32767.0F;
    return static_cast<std::int16_t>(scaled + std::copysign(0.5F, scaled));
  }
};
struct ToS32 {
  using Sample = std::int32_t;
  // The largest float below 2^31, so +1.0 cannot overflow.
  std::int32_t operator()(float x) const noexcept {
    return static_cast<std::int32_t>(x * 2147483520.0F);
  }
};

// Clips `in` to [-1, 1] and converts it into the device's bytes (which need not be aligned),
// eight samples at a time through aligned locals. The clipping has a loop of its own: with a
// comparison in the same loop as the conversion to integers, the compiler keeps both scalar.
template <class To>
void convert_as(std::span<const float> in, std::byte* dst, To to) noexcept {
  using Sample = typename To::Sample;
  std::size_t i = 0;
  for (; i + LANES <= in.size(); i += LANES) {
    std::array<float, LANES> clipped{};
    for (std::size_t k = 0; k < LANES; ++k) {
      clipped[k] = std::clamp(in[i + k], -1.0F, 1.0F);
    }
    std::array<Sample, LANES> out{};
    for (std::size_t k = 0; k < LANES; ++k) {
      out[k] = to(clipped[k]);
    }
    std::memcpy(dst, out.data(), sizeof out);
    dst += sizeof out;
  }
  for (; i < in.size(); ++i) {
    const Sample v = to(std::clamp(in[i], -1.0F, 1.0F));
    std::memcpy(dst, &v, sizeof v);
    dst += sizeof v;
  }
}

// One loop per sample type, so none decides per sample.
void convert(std::span<const float> in, std::byte* dst, SampleType type) noexcept {
  switch (type) {
    case SampleType::f32:
      convert_as(in, dst, ToF32{});
      break;
    case SampleType::s16:
      convert_as(in, dst, ToS16{});
      break;
    case SampleType::s32:
      convert_as(in, dst, ToS32{});
      break;
  }
}

}  // namespace

void Mixer::render_bytes(std::span<std::byte> out) noexcept {
  const std::size_t sample_size = format_.sample_type == SampleType::s16 ? 2 : 4;
  const std::size_t channels = format_.channels;
  std::size_t frames = out.size() / (sample_size * channels);
  std::byte* dst = out.data();
  while (frames > 0) {
    const std::size_t n = std::min(p_->max_block, frames);
    const std::span<float> block{p_->scratch.data(), n * channels};
    render(block);
    convert(block, dst, format_.sample_type);
    dst += block.size() * sample_size;
    frames -= n;
  }
  // A partial frame at the end, if the device ever asked for one, is silence.
  std::fill(dst, out.data() + out.size(), std::byte{0});
}

}  // namespace velmora::sound
