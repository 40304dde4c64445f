// The UI thread's side of the mixer: queues are made, filled, controlled and freed here, and
// everything a source needs on the audio thread is allocated here before it is handed over.
// Nothing in this file runs on the audio thread.

#include <soxr.h>

#include <algorithm>
#include <utility>
#include <vector>
#include <velmora/sound/mixer.hpp>

#include "queue_state.hpp"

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

namespace {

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

std::expected<PlaybackQueue, QueueError> Mixer::create_queue() {
  collect();
  if (live_ >= MAX_QUEUES) {
    return std::unexpected(QueueError::too_many_queues);
  }
  detail::QueueSupply& supply = this->supply();
  auto* state = new detail::QueueState;
  state->serial = supply.next_serial++;
  state->history.assign(supply.history_frames * format_.channels, 0.0F);
  ++live_;
  supply.added.push(state);  // room for every live queue
  supply.poke();
  return PlaybackQueue{shared_from_this(), state};
}

void Mixer::collect() noexcept {
  detail::QueueState* state = nullptr;
  while (supply().returned.pop(state)) {
    delete state;
    --live_;
  }
}

PlaybackQueue::PlaybackQueue(std::shared_ptr<Mixer> mixer, detail::QueueState* state) noexcept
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
  if (state_->appended_by_ui >= detail::QueueState::MAX_SOURCES) {
    return std::unexpected(QueueError::queue_full);
  }
  if (!source || source->channels() == 0 || source->sample_rate() == 0) {
    return std::unexpected(QueueError::bad_source);
  }
  const detail::QueueSupply& supply = mixer_->supply();
  const std::size_t block = supply.max_block;
  detail::Feed& feed = state_->feeds[state_->appended_by_ui];
  feed.channels = source->channels();
  feed.scratch.assign(block * feed.channels, 0.0F);
  feed.resampler.reset();
  feed.converted.clear();
  if (source->sample_rate() != supply.format.sample_rate) {
    // Each converted source has a converter of its own, so its level applies after conversion
    // and a rewind replays its converted samples: a converter cannot be wound back.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality =
        soxr_quality_spec(recipe_of(source->resample_quality().value_or(supply.quality)), 0);
    // One thread: the converter runs inside the device callback.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    detail::SoxrPtr resampler{soxr_create(source->sample_rate(), supply.format.sample_rate,
                                          feed.channels, &error, &io, &quality, &runtime)};
    if (error != nullptr) {
      return std::unexpected(QueueError::bad_source);
    }
    feed.resampler = std::move(resampler);
    feed.converted.assign(block * feed.channels, 0.0F);
    soxr_set_input_fn(feed.resampler.get(), &detail::feed_converter, &feed, block);
    // libsoxr grows its buffers while it runs until they fit the largest request it has seen, and
    // even with steady requests a late growth can come after thousands of calls. One request of
    // eight blocks of silence, made here, sizes them for good (measured: no growth in 200000
    // calls of up to one block, at every quality); its output is silence and is dropped.
    feed.priming = true;
    feed.primed_input = 0;
    std::vector<float> primed(8 * block * feed.channels);
    const std::size_t given = soxr_output(feed.resampler.get(), primed.data(), 8 * block);
    feed.priming = false;
    const std::uint64_t taken =
        std::uint64_t{feed.primed_input} * supply.format.sample_rate / source->sample_rate();
    feed.skip = taken > given ? static_cast<std::size_t>(taken - given) : 0;
  }
  feed.source = std::move(source);
  ++state_->appended_by_ui;
  state_->appended.store(state_->appended_by_ui, std::memory_order_release);
  mixer_->supply().poke();
  return {};
}

void PlaybackQueue::set_volume(float volume) noexcept {
  if (state_ != nullptr) {
    state_->volume.store(volume, std::memory_order_relaxed);
    mixer_->supply().poke();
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
    mixer_->supply().poke();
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
