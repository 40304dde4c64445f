#pragma once
// Playback queues and the summing mixer that plays them.
//
// Threads: the UI thread creates, controls and drops queues; one audio thread calls
// Mixer::render and Mixer::rewind, and so is the only thread that pulls a source. They share only
// atomics and two single-producer rings: one hands new queues to the audio thread, the other
// hands the queues it dropped back to the UI thread, which frees them. render and rewind never
// allocate, free, lock, block or do I/O. A host names its audio thread (claim_render_thread);
// debug builds then abort when any other thread renders or rewinds.
//
// Every change of a queue's volume, a pause, a resume, a stop and the output gain ramps over 5 ms,
// so none clicks. A device that holds a long stretch of mixed sound before it is heard (which
// keeps playback cheap) can still make a change heard at once: it rewinds the mixer by what it
// has not played yet and has it render that stretch again (see Mixer::rewind).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <velmora/sound/source.hpp>

namespace velmora::sound {

enum class SampleType { f32, s16, s32 };

struct Format {
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
  SampleType sample_type = SampleType::f32;
  friend bool operator==(const Format&, const Format&) = default;
};

enum class QueueError {
  no_device,        // the output the queue would attach to is gone
  too_many_queues,  // every slot of the mixer is taken
  queue_full,       // the queue holds as many sources as it can
  bad_source,       // the source reports no channels or no sample rate
};
[[nodiscard]] std::string to_text(QueueError error);

namespace detail {
struct QueueState;
struct QueueSupply;
}  // namespace detail
class Mixer;

// The UI thread's handle on one queue. A queue plays its sources one after the other at its own
// linear volume. Dropping the handle stops the queue.
class PlaybackQueue {
 public:
  PlaybackQueue(PlaybackQueue&& other) noexcept;
  PlaybackQueue& operator=(PlaybackQueue&& other) noexcept;
  PlaybackQueue(const PlaybackQueue&) = delete;
  PlaybackQueue& operator=(const PlaybackQueue&) = delete;
  ~PlaybackQueue();

  // Takes the source over; from now on only the audio thread touches it. Allocates what the
  // conversion to the device format needs here, on the calling thread: a converter of the
  // source's own recipe, or else of the mixer's.
  std::expected<void, QueueError> append(std::unique_ptr<Source> source);
  void set_volume(float volume) noexcept;
  [[nodiscard]] float volume() const noexcept;
  // A paused queue outputs nothing and keeps its source's position.
  void pause() noexcept;
  void resume() noexcept;
  [[nodiscard]] bool is_paused() const noexcept;
  // Ends the queue: its sources are released (by the UI thread, once the audio thread lets go).
  void stop() noexcept;
  // Names the queue: two handles never share one while both exist.
  [[nodiscard]] std::uintptr_t id() const noexcept {
    return reinterpret_cast<std::uintptr_t>(state_);
  }

 private:
  friend class Mixer;
  PlaybackQueue(std::shared_ptr<Mixer> mixer, detail::QueueState* state) noexcept;

  std::shared_ptr<Mixer> mixer_;
  detail::QueueState* state_ = nullptr;
};

class Mixer : public std::enable_shared_from_this<Mixer> {
 public:
  static constexpr std::size_t MAX_QUEUES = 32;

  // max_block_frames bounds the work of one inner step; render accepts any length. `quality`
  // converts every source that does not ask for a recipe of its own (Source::resample_quality).
  static std::shared_ptr<Mixer> create(Format format, std::size_t max_block_frames = 1024,
                                       ResampleQuality quality = ResampleQuality::medium);
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;
  // Frees every queue still attached. Only once no thread renders any more.
  ~Mixer();

  [[nodiscard]] const Format& format() const noexcept { return format_; }

  // UI thread. The new queue plays at once, at volume 1.0.
  std::expected<PlaybackQueue, QueueError> create_queue();
  // UI thread: frees the queues the audio thread has let go of.
  void collect() noexcept;
  // UI thread: how many queues exist and are not freed yet.
  [[nodiscard]] std::size_t live_queues() const noexcept { return live_; }

  // Any thread. A gain over the whole mix, 1.0 at first, reached in a straight line over `ramp`
  // (a slow fade glides; a rewind does not cut it short). The gain and its ramp are one atomic
  // value: the audio thread never pairs one call's gain with another's ramp.
  void set_output_gain(float gain,
                       std::chrono::milliseconds ramp = std::chrono::milliseconds{5}) noexcept;
  [[nodiscard]] float output_gain() const noexcept;

  // The host's audio thread, before its first render, and again from a thread that takes over
  // (a device reopened on a thread of its own): from then on only this thread may render or
  // rewind. Checked in debug builds only; a mixer no host claimed (an offline render, a test
  // pulling by hand) is not checked.
  void claim_render_thread() noexcept;

  // Audio thread. Sums every running queue into out, interleaved in the device's channel count.
  void render(std::span<float> out) noexcept;
  // Audio thread. Steps the mix back by up to `frames` of what render gave out last, so that the
  // next render gives that stretch again as the queues stand now: each queue replays what its
  // sources produced then (nothing is decoded or converted twice) at its present volume and
  // state, and the first 5 ms blend from what was rendered before into the new version. Returns
  // the frames stepped back: a little less than asked (a rewind lands on a multiple of 256
  // frames), at most rewindable_frames(), 0 when nothing can be.
  std::size_t rewind(std::size_t frames) noexcept;
  // The most a rewind reaches back: about 0.4 s, kept per queue before its gain.
  [[nodiscard]] std::size_t rewindable_frames() const noexcept;
  // Audio thread. The same, then converted to the device's sample type; frames = bytes / frame
  // size.
  void render_bytes(std::span<std::byte> out) noexcept;

  // Resting: a host may stop its device asking for sound while the mix is silent, so neither this
  // process nor the sound server wakes for it (and a laptop's audio hardware can sleep), and
  // start it again once a queue changes.
  //
  // Audio thread: how many frames at the end of what render gave out are silence that stays so
  // until a queue changes: no queue running, none fading, no blend after a rewind.
  [[nodiscard]] std::size_t quiet_frames() const noexcept;
  // Audio thread: begins a rest, unless a queue changed since the last render (then false). The
  // first change after that which can make sound (a new queue or source, a resume, a volume, the
  // output gain) calls the host's wake on the thread that made it, once.
  bool rest() noexcept;
  // The host's way out of a rest; before any queue exists and before rendering starts. It may
  // run on any thread that changes a queue, with none of the mixer's state locked, and as soon as
  // rest() has begun: the host makes its rest and its wake exclusive (one lock over both), so a
  // wake always finds the device stopped that the rest stopped.
  void on_wake(std::function<void()> wake);
  // Host: the rest ended without a change (its device came back on its own, say).
  void end_rest() noexcept;

 private:
  struct Private;
  Mixer(Format format, std::size_t max_block_frames, ResampleQuality quality);
  friend class PlaybackQueue;
  // What the queues' side (UI thread) shares with the rendering side.
  detail::QueueSupply& supply() noexcept;

  Format format_;
  std::size_t live_ = 0;
  std::unique_ptr<Private> p_;
};

}  // namespace velmora::sound
