#include <soxr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>
#include <velmora/handle/c_handle.hpp>
#include <velmora/sound/mixer.hpp>

#include "spsc_ring.hpp"

namespace velmora::sound {

std::string to_text(QueueError error) {
  switch (error) {
    case QueueError::no_device:
      return "The audio output device is no longer available.";
    case QueueError::too_many_queues:
      return "Too many playback queues";
    case QueueError::queue_full:
      return "The playback queue is full";
    case QueueError::bad_source:
      return "The source has no channels or no sample rate";
  }
  return "Unknown playback queue error";
}

namespace detail {
namespace {

using SoxrPtr = handle::CHandle<soxr, soxr_delete>;

unsigned long recipe_of(ResampleQuality quality) {
  switch (quality) {
    case ResampleQuality::quick:
      return SOXR_QQ;
    case ResampleQuality::low:
      return SOXR_LQ;
    case ResampleQuality::medium:
      return SOXR_MQ;
    case ResampleQuality::high:
      return SOXR_HQ;
    case ResampleQuality::very_high:
      return SOXR_VHQ;
  }
  return SOXR_MQ;
}

}  // namespace

constexpr std::size_t MAX_QUEUES = Mixer::MAX_QUEUES;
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
  float next() noexcept {
    if (left > 0) {
      now = --left == 0 ? target : now + step;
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
};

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

// Where every queue, and the output gain on its way to its target, stood when the timeline
// reached `t`.
struct Checkpoint {
  std::uint64_t t = UINT64_MAX;
  std::array<std::uint64_t, MAX_QUEUES> serials{};
  std::array<std::uint64_t, MAX_QUEUES> cursors{};
  Ramp output;
};

}  // namespace detail

using detail::Checkpoint;
using detail::CHUNK;
using detail::Feed;
using detail::QueueState;

namespace {

// Adds `frames` frames of `in` (in `in_channels`) times `gain` into `mix` (in `out_channels`).
// Mono goes to every channel; a mono device gets the mean; other counts map channel by channel.
void mix_into(float* mix, std::uint16_t out_channels, const float* in, std::uint16_t in_channels,
              std::size_t frames, float gain) noexcept {
  if (in_channels == out_channels) {
    const std::size_t n = frames * in_channels;
    for (std::size_t i = 0; i < n; ++i) {
      mix[i] += gain * in[i];
    }
  } else if (in_channels == 1) {
    for (std::size_t f = 0; f < frames; ++f) {
      const float s = gain * in[f];
      for (std::size_t c = 0; c < out_channels; ++c) {
        mix[f * out_channels + c] += s;
      }
    }
  } else if (out_channels == 1) {
    const float scale = gain / static_cast<float>(in_channels);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0F;
      for (std::size_t c = 0; c < in_channels; ++c) {
        sum += in[f * in_channels + c];
      }
      mix[f] += scale * sum;
    }
  } else {
    const std::size_t shared = std::min(in_channels, out_channels);
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t c = 0; c < shared; ++c) {
        mix[f * out_channels + c] += gain * in[f * in_channels + c];
      }
    }
  }
}

// Adds `in` times the ramp into `mix`, both in `channels`; a steady gain takes the plain loop.
void mix_ramped(float* mix, const float* in, std::uint16_t channels, std::size_t frames,
                detail::Ramp& gain) noexcept {
  std::size_t f = 0;
  for (; f < frames && !gain.steady(); ++f) {
    const float g = gain.next();
    for (std::size_t c = 0; c < channels; ++c) {
      mix[f * channels + c] += g * in[f * channels + c];
    }
  }
  if (f < frames) {
    mix_into(mix + f * channels, channels, in + f * channels, channels, frames - f, gain.now);
  }
}

// The converter's input: the source's next samples, or silence while the converter is primed.
std::size_t feed_converter(void* context, soxr_cbuf_t* buffer, std::size_t requested) noexcept {
  auto& feed = *static_cast<Feed*>(context);
  const std::size_t frames = std::min(requested, feed.scratch.size() / feed.channels);
  float* in = feed.scratch.data();
  *buffer = in;
  if (feed.priming) {
    std::fill_n(in, frames * feed.channels, 0.0F);
    return frames;
  }
  // Zero frames tells the converter the input has ended: it then gives out what it still holds.
  return feed.source->fill(std::span<float>{in, frames * feed.channels}) / feed.channels;
}

}  // namespace

struct Mixer::Private {
  Private(Format format, std::size_t block, ResampleQuality q)
      : max_block{block},
        quality{q},
        ramp_frames{std::max<std::size_t>(format.sample_rate / 200, 1)},
        // A little more than the PulseAudio host keeps queued, rounded to whole checkpoints.
        history_frames{(format.sample_rate * 2 / 5 + CHUNK - 1) / CHUNK * CHUNK},
        added{MAX_QUEUES},
        returned{MAX_QUEUES},
        scratch(block * format.channels),
        pulled(block * format.channels),
        mix_history(history_frames * format.channels),
        checkpoints(history_frames / CHUNK + 2) {}

  std::size_t max_block;
  ResampleQuality quality;
  std::size_t ramp_frames;     // 5 ms: short enough to feel immediate, long enough not to click
  std::size_t history_frames;  // how far back a rewind can reach
  detail::SpscRing<QueueState*> added;          // UI -> audio
  detail::SpscRing<QueueState*> returned;       // audio -> UI
  std::array<QueueState*, MAX_QUEUES> slots{};  // audio thread only
  std::uint64_t next_serial = 1;                // UI thread only
  std::atomic<float> output_gain{1.0F};
  std::atomic<std::size_t> output_ramp_frames{0};  // for the next change of output_gain

  // Audio thread only.
  std::vector<float> scratch;      // render_bytes' floats
  std::vector<float> pulled;       // one queue's block before its gain
  std::vector<float> mix_history;  // the final mix of the last history_frames, by timeline frame
  std::vector<Checkpoint> checkpoints;
  std::uint64_t timeline = 0;  // frames rendered, less those rewound
  detail::Ramp output;
  bool output_started = false;
  std::size_t crossfade_left = 0;  // after a rewind: frames still blended with what was heard

  void take_new() noexcept {
    QueueState* state = nullptr;
    while (added.read_available() > 0) {
      added.pop(state);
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
        returned.push(slot);
        slot = nullptr;
      }
    }
  }

  // Writes up to `frames` new frames of q's sources, at the device's rate and in its channels,
  // into `out` (zeroed by the caller), moving on to the next source when one ends.
  std::size_t produce(QueueState& q, float* out, std::uint16_t channels,
                      std::size_t frames) noexcept {
    std::size_t done = 0;
    while (done < frames && q.current < q.appended.load(std::memory_order_acquire)) {
      Feed& feed = q.feeds[q.current];
      const std::size_t want = frames - done;
      std::size_t got = 0;
      if (feed.resampler) {
        got = soxr_output(feed.resampler.get(), feed.converted.data(), want);
        mix_into(out + done * channels, channels, feed.converted.data(), feed.channels, got, 1.0F);
      } else {
        got = feed.source->fill(std::span<float>{feed.scratch.data(), want * feed.channels}) /
              feed.channels;
        mix_into(out + done * channels, channels, feed.scratch.data(), feed.channels, got, 1.0F);
      }
      done += got;
      if (got < want) {
        ++q.current;  // this source has ended; the next one, if any, carries on
      }
    }
    return done;
  }

  // Fills `out` with q's next `frames` frames before its gain: replayed from its history while a
  // rewind left it behind, then new. Silence once every source has ended.
  void pull(QueueState& q, float* out, std::uint16_t channels, std::size_t frames) noexcept {
    std::fill_n(out, frames * channels, 0.0F);
    std::size_t done = 0;
    while (done < frames && q.cursor < q.head) {
      const std::size_t at = q.cursor % history_frames;
      const std::size_t n = std::min(
          {frames - done, static_cast<std::size_t>(q.head - q.cursor), history_frames - at});
      std::copy_n(q.history.data() + at * channels, n * channels, out + done * channels);
      done += n;
      q.cursor += n;
    }
    if (done == frames) {
      return;
    }
    const std::size_t fresh = produce(q, out + done * channels, channels, frames - done);
    for (std::size_t kept = 0; kept < fresh;) {
      const std::size_t at = q.head % history_frames;
      const std::size_t n = std::min(fresh - kept, history_frames - at);
      std::copy_n(out + (done + kept) * channels, n * channels, q.history.data() + at * channels);
      kept += n;
      q.head += n;
    }
    q.cursor = q.head;
  }

  [[nodiscard]] static float target_of(const QueueState& q) noexcept {
    return q.paused.load(std::memory_order_relaxed) || q.stopped.load(std::memory_order_relaxed)
               ? 0.0F
               : q.volume.load(std::memory_order_relaxed);
  }

  void render_queue(QueueState& q, float* mix, std::uint16_t channels,
                    std::size_t frames) noexcept {
    const float target = target_of(q);
    if (!q.started) {
      q.gain.snap(target);
      q.started = true;
    } else {
      q.gain.head_for(target, ramp_frames);
    }
    if (q.gain.now == 0.0F && q.gain.steady()) {
      return;  // silent: it keeps its position
    }
    pull(q, pulled.data(), channels, frames);
    mix_ramped(mix, pulled.data(), channels, frames, q.gain);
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
    const float target = output_gain.load(std::memory_order_relaxed);
    if (!output_started) {
      output.snap(target);
      output_started = true;
    } else {
      output.head_for(target,
                      std::max<std::size_t>(output_ramp_frames.load(std::memory_order_relaxed), 1));
    }
    const std::size_t at = timeline % history_frames;  // blocks never cross a checkpoint
    float* kept = mix_history.data() + at * channels;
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
  while (p_->added.pop(state)) {
    delete state;
  }
  while (p_->returned.pop(state)) {
    delete state;
  }
  for (QueueState* slot : p_->slots) {
    delete slot;
  }
}

std::expected<PlaybackQueue, QueueError> Mixer::create_queue() {
  collect();
  if (live_ >= MAX_QUEUES) {
    return std::unexpected(QueueError::too_many_queues);
  }
  auto* state = new QueueState;
  state->serial = p_->next_serial++;
  state->history.assign(p_->history_frames * format_.channels, 0.0F);
  ++live_;
  p_->added.push(state);  // room for every live queue
  return PlaybackQueue{shared_from_this(), state};
}

void Mixer::collect() noexcept {
  QueueState* state = nullptr;
  while (p_->returned.pop(state)) {
    delete state;
    --live_;
  }
}

void Mixer::set_output_gain(float gain, std::chrono::milliseconds ramp) noexcept {
  const auto frames = static_cast<std::size_t>(std::max<std::int64_t>(ramp.count(), 0)) *
                      format_.sample_rate / 1000;
  p_->output_ramp_frames.store(frames, std::memory_order_relaxed);
  p_->output_gain.store(gain, std::memory_order_relaxed);
}

float Mixer::output_gain() const noexcept {
  return p_->output_gain.load(std::memory_order_relaxed);
}

std::size_t Mixer::rewindable_frames() const noexcept {
  return p_->history_frames - CHUNK;
}

void Mixer::render(std::span<float> out) noexcept {
  Private& p = *p_;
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
    for (QueueState* q : p.slots) {
      if (q != nullptr) {
        p.render_queue(*q, mix, channels, n);
      }
    }
    p.finish(mix, channels, n);
    done += n;
  }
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
  return rewound;
}

namespace {

// Clipped to [-1, 1] and converted: one loop per sample type, so none decides per sample.
void convert(std::span<const float> in, std::byte* dst, SampleType type) noexcept {
  switch (type) {
    case SampleType::f32:
      for (const float x : in) {
        const float s = std::clamp(x, -1.0F, 1.0F);
        std::memcpy(dst, &s, 4);
        dst += 4;
      }
      break;
    case SampleType::s16:
      for (const float x : in) {
        const float scaled = std::clamp(x, -1.0F, 1.0F) * 32767.0F;
        const auto v = static_cast<std::int16_t>(scaled + (scaled < 0.0F ? -0.5F : 0.5F));
        std::memcpy(dst, &v, 2);
        dst += 2;
      }
      break;
    case SampleType::s32:
      for (const float x : in) {
        // The largest float below 2^31, so +1.0 cannot overflow.
        const auto v = static_cast<std::int32_t>(std::clamp(x, -1.0F, 1.0F) * 2147483520.0F);
        std::memcpy(dst, &v, 4);
        dst += 4;
      }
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

PlaybackQueue::PlaybackQueue(std::shared_ptr<Mixer> mixer, QueueState* state) noexcept
    : mixer_{std::move(mixer)}, state_{state} {}

PlaybackQueue::PlaybackQueue(PlaybackQueue&& other) noexcept
    : mixer_{std::move(other.mixer_)}, state_{std::exchange(other.state_, nullptr)} {}

PlaybackQueue& PlaybackQueue::operator=(PlaybackQueue&& other) noexcept {
  if (this != &other) {
    stop();
    mixer_ = std::move(other.mixer_);
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

PlaybackQueue::~PlaybackQueue() {
  stop();
}

std::expected<void, QueueError> PlaybackQueue::append(std::unique_ptr<Source> source) {
  if (state_ == nullptr) {
    return std::unexpected(QueueError::no_device);
  }
  if (state_->appended_by_ui >= QueueState::MAX_SOURCES) {
    return std::unexpected(QueueError::queue_full);
  }
  if (!source || source->channels() == 0 || source->sample_rate() == 0) {
    return std::unexpected(QueueError::bad_source);
  }
  const Format& format = mixer_->format();
  const std::size_t block = mixer_->p_->max_block;
  Feed& feed = state_->feeds[state_->appended_by_ui];
  feed.channels = source->channels();
  feed.scratch.assign(block * feed.channels, 0.0F);
  feed.resampler.reset();
  feed.converted.clear();
  if (source->sample_rate() != format.sample_rate) {
    // Each converted source has a converter of its own, so its level applies after conversion
    // and a rewind replays its converted samples: a converter cannot be wound back.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality =
        soxr_quality_spec(detail::recipe_of(mixer_->p_->quality), 0);
    // One thread: the converter runs inside the device callback.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    detail::SoxrPtr resampler{soxr_create(source->sample_rate(), format.sample_rate, feed.channels,
                                          &error, &io, &quality, &runtime)};
    if (error != nullptr) {
      return std::unexpected(QueueError::bad_source);
    }
    feed.resampler = std::move(resampler);
    feed.converted.assign(block * feed.channels, 0.0F);
    soxr_set_input_fn(feed.resampler.get(), &feed_converter, &feed, block);
    // libsoxr grows its buffers while it runs until they fit the largest request it has seen, and
    // even with steady requests a late growth can come after thousands of calls. One request of
    // eight blocks of silence, made here, sizes them for good (measured: no growth in 200000
    // calls of up to one block, at every quality); its output is silence and is dropped.
    feed.priming = true;
    std::vector<float> primed(8 * block * feed.channels);
    soxr_output(feed.resampler.get(), primed.data(), 8 * block);
    feed.priming = false;
  }
  feed.source = std::move(source);
  ++state_->appended_by_ui;
  state_->appended.store(state_->appended_by_ui, std::memory_order_release);
  return {};
}

void PlaybackQueue::set_volume(float volume) noexcept {
  if (state_ != nullptr) {
    state_->volume.store(volume, std::memory_order_relaxed);
  }
}

float PlaybackQueue::volume() const noexcept {
  return state_ != nullptr ? state_->volume.load(std::memory_order_relaxed) : 0.0F;
}

void PlaybackQueue::pause() noexcept {
  if (state_ != nullptr) {
    state_->paused.store(true, std::memory_order_relaxed);
  }
}

void PlaybackQueue::resume() noexcept {
  if (state_ != nullptr) {
    state_->paused.store(false, std::memory_order_relaxed);
  }
}

bool PlaybackQueue::is_paused() const noexcept {
  return state_ != nullptr && state_->paused.load(std::memory_order_relaxed);
}

void PlaybackQueue::stop() noexcept {
  if (state_ == nullptr) {
    return;
  }
  state_->stopped.store(true, std::memory_order_release);
  state_ = nullptr;
  mixer_->collect();
  mixer_.reset();
}

}  // namespace velmora::sound
