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
    case QueueError::too_many_rates:
      return "Too many different sample rates playing at once";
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

constexpr int DIRECT = -1;
constexpr std::size_t MAX_BUSES = 8;
constexpr std::size_t MAX_QUEUES = Mixer::MAX_QUEUES;

// One source of a queue. Everything is allocated on the UI thread when the source is appended;
// the audio thread only uses it.
struct Feed {
  std::unique_ptr<Source> source;
  std::vector<float> scratch;  // one block of the source's samples, in its own channels
  std::uint16_t channels = 0;
  int route = DIRECT;  // the bus it plays through, or DIRECT at the device's rate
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

// Sources of one sample rate other than the device's share one rate converter: each is mixed in
// at its own rate, with its queue's gain, and the sum is converted once. The binaural beat, the
// ambience and a 44.1 kHz song on a 48 kHz device cost one conversion of two channels instead of
// three conversions of five; gains and pauses reach the sound through the converter's few
// milliseconds of delay.
//
// A bus is owned by the UI thread while free: it sets the bus up, then publishes it as live. The
// UI thread marks it retiring once no queue that is not yet freed plays through it; the audio
// thread answers by marking it free and never touching it again. The UI thread may also take a
// retiring bus of the rate it needs back to live; whichever thread moves it first wins.
struct Bus {
  enum State : std::uint8_t { FREE, LIVE, RETIRING };

  std::atomic<std::uint8_t> state{FREE};
  // UI thread only.
  std::uint32_t rate = 0;
  std::size_t users = 0;  // appended feeds that play through it, in queues not yet freed
  // Set up by the UI thread while free, then used by the audio thread while live.
  SoxrPtr resampler;
  std::vector<float> input;   // one block at `rate`, in the device's channels
  std::vector<float> output;  // one block at the device's rate
  const std::array<QueueState*, MAX_QUEUES>* slots = nullptr;
  int index = 0;
  std::uint16_t channels = 0;
  std::size_t max_frames = 0;
  std::size_t drain_frames = 0;  // how long the last sound takes to come out of the converter
  std::size_t drain_left = 0;    // audio thread: frames still to pull after the last sound went in
  bool priming = false;
};

}  // namespace detail

using detail::Bus;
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
  std::array<Bus, detail::MAX_BUSES> buses;
  std::vector<float> scratch;  // audio thread only: render_bytes' floats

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

  // Mixes into `mix` what `q` plays through `route`, up to `frames` frames, moving on to the
  // queue's next source when one ends. Stops where the next source plays through another route:
  // that route picks it up on its next turn.
  static void render_queue(QueueState& q, int route, float* mix, std::uint16_t channels,
                           std::size_t frames) noexcept {
    const float gain = q.volume.load(std::memory_order_relaxed);
    std::size_t done = 0;
    while (done < frames) {
      if (q.current >= q.appended.load(std::memory_order_acquire)) {
        return;  // nothing to play: silence
      }
      Feed& feed = q.feeds[q.current];
      if (feed.route != route) {
        return;
      }
      const std::size_t want = frames - done;
      const std::size_t got =
          feed.source->fill(std::span<float>{feed.scratch.data(), want * feed.channels}) /
          feed.channels;
      mix_into(mix + done * channels, channels, feed.scratch.data(), feed.channels, got, gain);
      done += got;
      if (got < want) {
        ++q.current;  // this source has ended; the next one, if any, carries on
      }
    }
  }

  // The converter's input: every running queue that plays through the bus, mixed at its rate.
  static std::size_t feed_bus(void* context, soxr_cbuf_t* buffer, std::size_t requested) noexcept {
    auto& bus = *static_cast<Bus*>(context);
    const std::size_t frames = std::min(requested, bus.max_frames);
    float* in = bus.input.data();
    std::fill_n(in, frames * bus.channels, 0.0F);
    if (!bus.priming) {
      for (QueueState* q : *bus.slots) {
        if (q != nullptr && !q->paused.load(std::memory_order_relaxed)) {
          render_queue(*q, bus.index, in, bus.channels, frames);
        }
      }
    }
    *buffer = in;
    return frames;  // a bus never ends; with nothing to play it carries silence
  }

  // Audio thread: which live buses have a running queue whose current source plays through them.
  std::array<bool, detail::MAX_BUSES> buses_in_use() const noexcept {
    std::array<bool, detail::MAX_BUSES> used{};
    for (const QueueState* q : slots) {
      if (q != nullptr && !q->paused.load(std::memory_order_relaxed) &&
          q->current < q->appended.load(std::memory_order_acquire)) {
        const int route = q->feeds[q->current].route;
        if (route != detail::DIRECT) {
          used[static_cast<std::size_t>(route)] = true;
        }
      }
    }
    return used;
  }

  void render_buses(float* mix, std::uint16_t channels, std::size_t frames) noexcept {
    const auto used = buses_in_use();
    for (std::size_t b = 0; b < buses.size(); ++b) {
      Bus& bus = buses[b];
      std::uint8_t state = bus.state.load(std::memory_order_acquire);
      if (state == Bus::RETIRING &&
          bus.state.compare_exchange_strong(state, Bus::FREE, std::memory_order_acq_rel)) {
        continue;
      }
      if (state != Bus::LIVE) {
        continue;
      }
      if (used[b]) {
        bus.drain_left = bus.drain_frames;
      } else if (bus.drain_left == 0) {
        continue;  // idle, and the converter holds nothing but silence
      } else {
        bus.drain_left -= std::min(bus.drain_left, frames);
      }
      const std::size_t got = soxr_output(bus.resampler.get(), bus.output.data(), frames);
      mix_into(mix, channels, bus.output.data(), channels, got, 1.0F);
    }
  }
};

Mixer::Mixer(Format format, std::size_t max_block_frames, ResampleQuality quality)
    : format_{format},
      p_{std::make_unique<Private>(std::max<std::size_t>(max_block_frames, 16), quality)} {
  p_->scratch.resize(p_->max_block * format_.channels);
  for (std::size_t b = 0; b < p_->buses.size(); ++b) {
    Bus& bus = p_->buses[b];
    bus.slots = &p_->slots;
    bus.index = static_cast<int>(b);
    bus.channels = format_.channels;
    bus.max_frames = p_->max_block;
  }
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
    for (std::uint32_t f = 0; f < state->appended_by_ui; ++f) {
      release_bus(state->feeds[f].route);
    }
    delete state;
    --live_;
  }
}

void Mixer::release_bus(int route) noexcept {
  if (route == detail::DIRECT) {
    return;
  }
  Bus& bus = p_->buses[static_cast<std::size_t>(route)];
  if (--bus.users == 0) {
    bus.state.store(Bus::RETIRING, std::memory_order_release);
  }
}

std::expected<int, QueueError> Mixer::acquire_bus(std::uint32_t rate) {
  // A live or retiring bus at this rate first: no new converter, no gap in what it plays.
  for (Bus& bus : p_->buses) {
    if (bus.rate != rate) {
      continue;
    }
    std::uint8_t state = bus.state.load(std::memory_order_acquire);
    if (state == Bus::LIVE ||
        (state == Bus::RETIRING &&
         bus.state.compare_exchange_strong(state, Bus::LIVE, std::memory_order_acq_rel))) {
      ++bus.users;
      return bus.index;
    }
  }
  for (Bus& bus : p_->buses) {
    if (bus.state.load(std::memory_order_acquire) != Bus::FREE) {
      continue;
    }
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(detail::recipe_of(p_->quality), 0);
    // One thread: the converter runs inside the device callback.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    detail::SoxrPtr resampler{
        soxr_create(rate, format_.sample_rate, format_.channels, &error, &io, &quality, &runtime)};
    if (error != nullptr) {
      return std::unexpected(QueueError::bad_source);
    }
    const std::size_t block = p_->max_block;
    bus.resampler = std::move(resampler);
    bus.rate = rate;
    bus.input.assign(block * format_.channels, 0.0F);
    bus.output.assign(block * format_.channels, 0.0F);
    soxr_set_input_fn(bus.resampler.get(), &Private::feed_bus, &bus, block);
    // libsoxr grows its buffers while it runs until they fit the largest request it has seen, and
    // even with steady requests a late growth can come after thousands of calls. One request of
    // eight blocks of silence, made here, sizes them for good (measured: no growth in 200000
    // calls of up to one block, at every quality); its output is silence and is dropped.
    bus.priming = true;
    std::vector<float> primed(8 * block * format_.channels);
    soxr_output(bus.resampler.get(), primed.data(), 8 * block);
    bus.priming = false;
    bus.drain_frames = static_cast<std::size_t>(soxr_delay(bus.resampler.get())) + 2 * block;
    bus.drain_left = 0;
    bus.users = 1;
    bus.state.store(Bus::LIVE, std::memory_order_release);
    return bus.index;
  }
  return std::unexpected(QueueError::too_many_rates);
}

void Mixer::render(std::span<float> out) noexcept {
  p_->take_new_and_drop_stopped();
  const std::uint16_t channels = format_.channels;
  const std::size_t frames = out.size() / channels;
  std::fill(out.begin(), out.end(), 0.0F);
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(p_->max_block, frames - done);
    float* mix = out.data() + done * channels;
    p_->render_buses(mix, channels, n);
    for (QueueState* q : p_->slots) {
      if (q != nullptr && !q->paused.load(std::memory_order_relaxed)) {
        Private::render_queue(*q, detail::DIRECT, mix, channels, n);
      }
    }
    done += n;
  }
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
  Feed& feed = state_->feeds[state_->appended_by_ui];
  feed.route = detail::DIRECT;
  if (source->sample_rate() != mixer_->format().sample_rate) {
    auto route = mixer_->acquire_bus(source->sample_rate());
    if (!route) {
      return std::unexpected(route.error());
    }
    feed.route = *route;
  }
  feed.channels = source->channels();
  feed.scratch.resize(mixer_->p_->max_block * feed.channels);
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
