#include <soxr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>
#include <velmora/sound/mixer.hpp>

#include "spsc_ring.hpp"

namespace velmora::sound {

std::string to_text(QueueError error) {
  switch (error) {
    case QueueError::no_device:
      return "NoDevice";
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

struct SoxrDeleter {
  void operator()(soxr* s) const noexcept { soxr_delete(s); }
};
using SoxrPtr = std::unique_ptr<soxr, SoxrDeleter>;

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

// One source with what converting it to the device's rate needs. Everything is allocated on the
// UI thread when the source is appended; the audio thread only uses it.
struct Feed {
  std::unique_ptr<Source> source;
  SoxrPtr resampler;
  std::vector<float> input;    // what the resampler reads, in the source's channels
  std::vector<float> output;   // one block in the source's channels, at the device's rate
  std::vector<float> preroll;  // the resampler's first output, made when the source was appended
  std::size_t preroll_frames = 0;
  std::size_t preroll_done = 0;
  std::size_t input_frames = 0;
  std::uint16_t channels = 0;

  // libsoxr grows its buffers while it runs until they fit the largest request it has seen, and
  // even with steady requests a late growth can come after thousands of calls. One request of
  // eight blocks, made here on the appending thread, sizes them for good (measured: no growth in
  // 200000 calls of up to one block, at every quality). Its output is kept and played first, so
  // nothing is lost or delayed.
  void preroll_resampler(std::size_t block) {
    const std::size_t frames = 8 * block;
    preroll.resize(frames * channels);
    preroll_frames = soxr_output(resampler.get(), preroll.data(), frames);
  }

  static std::size_t feed_resampler(void* context, soxr_cbuf_t* buffer,
                                    std::size_t requested) noexcept {
    auto& feed = *static_cast<Feed*>(context);
    const std::size_t frames = std::min(requested, feed.input_frames);
    const std::size_t got =
        feed.source->fill(std::span<float>{feed.input.data(), frames * feed.channels});
    *buffer = feed.input.data();
    return got / feed.channels;  // 0 tells the resampler the input has ended
  }

  // Up to `frames` frames into `output`; fewer only when the source has ended.
  std::size_t pull(std::size_t frames) noexcept {
    if (!resampler) {
      return source->fill(std::span<float>{output.data(), frames * channels}) / channels;
    }
    std::size_t done = 0;
    if (preroll_done < preroll_frames) {
      done = std::min(frames, preroll_frames - preroll_done);
      std::copy_n(preroll.data() + preroll_done * channels, done * channels, output.data());
      preroll_done += done;
    }
    if (done < frames) {
      done += soxr_output(resampler.get(), output.data() + done * channels, frames - done);
    }
    return done;
  }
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
  std::uint32_t current = 0;         // audio thread only
};

}  // namespace detail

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

}  // namespace

struct Mixer::Private {
  Private(std::size_t block, ResampleQuality q)
      : max_block{block}, quality{q}, added{MAX_QUEUES}, returned{MAX_QUEUES}, scratch(block * 8) {}

  std::size_t max_block;
  ResampleQuality quality;
  detail::SpscRing<QueueState*> added;          // UI -> audio
  detail::SpscRing<QueueState*> returned;       // audio -> UI
  std::array<QueueState*, MAX_QUEUES> slots{};  // audio thread only
  std::vector<float> scratch;                   // audio thread only: render_bytes' floats

  void take_new_and_drop_stopped() noexcept {
    QueueState* state = nullptr;
    while (added.read_available() > 0) {
      added.pop(state);
      auto free_slot = std::find(slots.begin(), slots.end(), nullptr);
      // live_queues() <= MAX_QUEUES, so there is always a slot for it.
      *free_slot = state;
    }
    for (auto& slot : slots) {
      if (slot != nullptr && slot->stopped.load(std::memory_order_acquire)) {
        // The return ring has room for every live queue, so this cannot fail.
        returned.push(slot);
        slot = nullptr;
      }
    }
  }

  static void render_queue(QueueState& q, float* mix, std::uint16_t channels,
                           std::size_t frames) noexcept {
    const float gain = q.volume.load(std::memory_order_relaxed);
    std::size_t done = 0;
    while (done < frames) {
      if (q.current >= q.appended.load(std::memory_order_acquire)) {
        return;  // nothing to play: silence
      }
      Feed& feed = q.feeds[q.current];
      const std::size_t want = frames - done;
      const std::size_t got = feed.pull(want);
      mix_into(mix + done * channels, channels, feed.output.data(), feed.channels, got, gain);
      done += got;
      if (got < want) {
        ++q.current;  // this source has ended; the next one, if any, carries on
      }
    }
  }
};

Mixer::Mixer(Format format, std::size_t max_block_frames, ResampleQuality quality)
    : format_{format},
      p_{std::make_unique<Private>(std::max<std::size_t>(max_block_frames, 16), quality)} {
  p_->scratch.resize(p_->max_block * format_.channels);
}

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

void Mixer::render(std::span<float> out) noexcept {
  p_->take_new_and_drop_stopped();
  const std::uint16_t channels = format_.channels;
  const std::size_t frames = out.size() / channels;
  std::fill(out.begin(), out.end(), 0.0F);
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(p_->max_block, frames - done);
    float* mix = out.data() + done * channels;
    for (QueueState* q : p_->slots) {
      if (q != nullptr && !q->paused.load(std::memory_order_relaxed)) {
        Private::render_queue(*q, mix, channels, n);
      }
    }
    done += n;
  }
}

void Mixer::render_bytes(std::span<std::byte> out) noexcept {
  const std::size_t sample_size = format_.sample_type == SampleType::s16 ? 2 : 4;
  const std::size_t channels = format_.channels;
  std::size_t frames = out.size() / (sample_size * channels);
  std::byte* dst = out.data();
  while (frames > 0) {
    const std::size_t n = std::min(p_->max_block, frames);
    const std::span<float> block{p_->scratch.data(), n * channels};
    render(block);
    for (const float x : block) {
      const float s = std::clamp(x, -1.0F, 1.0F);
      switch (format_.sample_type) {
        case SampleType::f32:
          std::memcpy(dst, &s, 4);
          break;
        case SampleType::s16: {
          const float scaled = s * 32767.0F;
          const auto v = static_cast<std::int16_t>(scaled + (scaled < 0.0F ? -0.5F : 0.5F));
          std::memcpy(dst, &v, 2);
          break;
        }
        case SampleType::s32: {
          // The largest float below 2^31, so +1.0 cannot overflow.
          const auto v = static_cast<std::int32_t>(s * 2147483520.0F);
          std::memcpy(dst, &v, 4);
          break;
        }
      }
      dst += sample_size;
    }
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
  Feed& feed = state_->feeds[state_->appended_by_ui];
  const std::size_t block = mixer_->p_->max_block;
  const std::uint32_t device_rate = mixer_->format().sample_rate;
  feed.channels = source->channels();
  feed.output.resize(block * feed.channels);
  if (source->sample_rate() != device_rate) {
    feed.input_frames = block;
    feed.input.resize(block * feed.channels);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality =
        soxr_quality_spec(detail::recipe_of(mixer_->p_->quality), 0);
    // One thread: the resampler runs inside the device callback.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr* resampler = soxr_create(source->sample_rate(), device_rate, feed.channels, &error, &io,
                                  &quality, &runtime);
    if (error != nullptr) {
      soxr_delete(resampler);
      return std::unexpected(QueueError::bad_source);
    }
    feed.resampler.reset(resampler);
    soxr_set_input_fn(resampler, &Feed::feed_resampler, &feed, feed.input_frames);
    feed.source = std::move(source);
    feed.preroll_resampler(block);
  } else {
    feed.source = std::move(source);
  }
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
