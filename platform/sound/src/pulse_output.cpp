// A host straight on libpulse: one threaded main loop per connection, whose thread is the audio
// thread. The stream asks for data only a few times a second (see BUFFER_MS), where SDL's backend
// wakes for every request of the server, which on a small machine costs more than the mixing.
//
// A long buffer is cheap but would make every control late: a level change, a pause or a new
// layer would be heard only once the third of a second already queued had played. So each change
// rewrites the queue instead, on the loop's thread (the UI thread only asks for it): the mixer
// steps back to just after what is being heard (see Mixer::rewind) and renders that stretch again,
// written over the old one at the same stream position; the server replaces it, rewinding the sink
// if it had taken some already. Nothing is decoded twice: the mixer replays the samples it kept.
// This costs the mixing of the rewritten stretch once per change, and changes closer together than
// REWRITE_GAP_MS share one rewrite, so a dragged slider costs a few percent of a core while it
// moves and nothing once it stops. Corking instead would answer a pause but not a level change, and
// the server's own stream volume is one level for the whole mix, remembered by the server for the
// next start.
//
// A silent mix is not sent at all: once everything the server holds is silence that stays so (the
// tape stopped or paused), the stream is corked and the loop's thread sleeps, and so can the
// server's sink, which on a laptop lets the audio hardware power down through the night. The first
// change that can make sound uncorks it from the thread that made it and has the queued silence
// mixed again, so it is heard as soon as a change on a running stream would be.
//
// A server that goes away (restarted after an update, crashed, replaced) takes the context and
// the stream with it; a sink that goes with no other to move to takes the stream. Either is
// noticed from their state callbacks on the loop's thread, at once. The stream then drops its
// timers, keeps its mixer, and tries again on a timer of the loop's own, backing off from
// RETRY_FIRST_MS to RETRY_MAX_MS: a new context at the default address, a new stream in the same
// format on it. While it waits the loop's thread sleeps in poll; one try a second costs a failed
// connect() on a local socket. Every wait on the server is bounded (WAIT_MS), so a server that
// hangs rather than ends cannot hang the program either.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <velmora/sound/output.hpp>

#include "fade.hpp"

namespace velmora::sound {
namespace {

constexpr const char* APP_NAME = "Velmora";

// What the server holds for us, and so how late a level or pause change is heard: about a third
// of a second, as late as a slider may land. The server asks for more each time half of it has
// played. Measured with the sound bench and strace on a two-core machine against 200 ms: 6
// wake-ups a second and 0.64 % of a core, against 13 and 0.73 %, neither with a dropout in two
// minutes (SDL's backend with its 8192-frame buffer: 21 wake-ups a second).
constexpr std::uint32_t BUFFER_MS = 340;
// How far past what is being heard a rewrite starts: the time the server takes to receive it.
constexpr std::uint32_t REWRITE_MARGIN_MS = 10;
// The first piece of a rewrite, sent ahead of the rest.
constexpr std::size_t REWRITE_FIRST_FRAMES = 512;
// Changes within this time of the last rewrite wait for one more, together.
constexpr pa_usec_t REWRITE_GAP_MS = 20;
// After a loss: the first retry, and the longest wait between two. The longest sets how late a
// returning server is found: with RETRY_MAX_MS and a connection's round trips, within 2 s.
constexpr pa_usec_t RETRY_FIRST_MS = 100;
constexpr pa_usec_t RETRY_MAX_MS = 1000;
// A try that has not given a playing stream by then is given up and made again.
constexpr pa_usec_t ATTEMPT_MS = 3000;
// The longest the calling thread waits for any answer of the server.
constexpr pa_usec_t WAIT_MS = 2000;
// The sound comes back from silence over this long, so the return does not click.
constexpr std::uint64_t RETURN_FADE_MS = 30;

// A time event of the loop at `usec` from now (the loop's API takes wall-clock times).
timeval in_usec(pa_usec_t usec) {
  timeval tv{};
  pa_gettimeofday(&tv);
  pa_timeval_add(&tv, usec);
  return tv;
}

// Owns the main loop and the context; every stream of the connection keeps it alive.
class Connection {
 public:
  // None when no server answers. Never starts a server.
  static std::shared_ptr<Connection> open() {
    auto connection = std::shared_ptr<Connection>(new Connection);
    return connection->connect() ? connection : nullptr;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (loop_ == nullptr) {
      return;
    }
    pa_threaded_mainloop_lock(loop_);
    drop_context();
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  [[nodiscard]] pa_threaded_mainloop* loop() const noexcept { return loop_; }
  [[nodiscard]] pa_context* context() const noexcept { return context_; }
  [[nodiscard]] pa_mainloop_api* api() const noexcept {
    return pa_threaded_mainloop_get_api(loop_);
  }
  [[nodiscard]] bool alive() const noexcept { return alive_.load(std::memory_order_acquire); }

  // With the loop locked: waits until `done()` or WAIT_MS have passed; done()'s last answer.
  // Whatever the wait is for signals the loop; so does a timer of its own at the deadline.
  template <class Done>
  bool wait_until(Done done) const {
    struct Deadline {
      pa_threaded_mainloop* loop;
      bool passed = false;
    } deadline{loop_};
    const timeval at = in_usec(WAIT_MS * PA_USEC_PER_MSEC);
    pa_time_event* timer = api()->time_new(
        api(), &at,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
          auto* d = static_cast<Deadline*>(userdata);
          d->passed = true;
          pa_threaded_mainloop_signal(d->loop, 0);
        },
        &deadline);
    bool ok = done();
    while (!ok && !deadline.passed) {
      pa_threaded_mainloop_wait(loop_);
      ok = done();
    }
    api()->time_free(timer);
    return ok;
  }

  // With the loop locked: waits (bounded) until the operation ends or the connection dies.
  void wait(pa_operation* operation) const {
    wait_until(
        [&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING || !alive(); });
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
      pa_operation_cancel(operation);
    }
    pa_operation_unref(operation);
  }

  // With the loop locked: `fn(data)` runs on the loop's thread at each change of the context's
  // state. Null for none.
  void listen(void (*fn)(void*), void* data) noexcept {
    listener_ = fn;
    listener_data_ = data;
  }
  [[nodiscard]] bool ready() const noexcept {
    return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
  }
  [[nodiscard]] bool failed() const noexcept {
    return context_ == nullptr || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
  }

  // With the loop locked: a new context at the default address in place of the old one, on its
  // way to connecting; the listener hears how that goes. False when it failed at once.
  bool reconnect() {
    drop_context();
    context_ = pa_context_new(api(), APP_NAME);
    if (context_ == nullptr) {
      return false;
    }
    pa_context_set_state_callback(context_, &Connection::on_state, this);
    return pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
  }

  [[nodiscard]] std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }

 private:
  Connection() = default;

  void drop_context() noexcept {
    alive_.store(false, std::memory_order_release);
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
  }

  bool connect() {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) {
      return false;
    }
    pa_threaded_mainloop_set_name(loop_, "velmora-pulse");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), APP_NAME);
    if (context_ == nullptr) {
      return false;
    }
    pa_context_set_state_callback(context_, &Connection::on_state, this);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      return false;
    }
    pa_threaded_mainloop_lock(loop_);
    bool ready = false;
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
      ready = wait_until([&] { return ready_or_failed(); }) && this->ready();
    }
    pa_threaded_mainloop_unlock(loop_);
    return ready;
  }

  [[nodiscard]] bool ready_or_failed() const noexcept { return ready() || failed(); }

  static void on_state(pa_context* context, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    const auto state = pa_context_get_state(context);
    self->alive_.store(state == PA_CONTEXT_READY, std::memory_order_release);
    pa_threaded_mainloop_signal(self->loop_, 0);
    if (self->listener_ != nullptr) {
      self->listener_(self->listener_data_);
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::atomic<bool> alive_{false};
  void (*listener_)(void*) = nullptr;
  void* listener_data_ = nullptr;
};

// Holds the connection's loop lock for a scope.
class Locked {
 public:
  explicit Locked(const Connection& connection) : loop_{connection.loop()} {
    pa_threaded_mainloop_lock(loop_);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() { pa_threaded_mainloop_unlock(loop_); }

 private:
  pa_threaded_mainloop* loop_;
};

pa_sample_format_t pulse_format_of(SampleType type) {
  switch (type) {
    case SampleType::f32:
      return PA_SAMPLE_FLOAT32LE;
    case SampleType::s16:
      return PA_SAMPLE_S16LE;
    case SampleType::s32:
      return PA_SAMPLE_S32LE;
  }
  return PA_SAMPLE_FLOAT32LE;
}

class PulseStream final : public StreamCore {
 public:
  PulseStream(std::shared_ptr<Connection> connection, std::shared_ptr<Mixer> mixer,
              PulseSettings settings)
      : StreamCore{std::move(mixer)}, connection_{std::move(connection)}, settings_{settings} {}
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;
  // Once the stream and the timers are gone under the lock no callback of them runs again, so
  // the mixer (freed after this body, with the base) outlives every render. The connection, and
  // with it the loop, goes with the last stream or device that holds it. Nothing here waits for
  // the server.
  ~PulseStream() override {
    const Locked lock{*connection_};
    connection_->listen(nullptr, nullptr);
    free_timer(retry_);
    drop_stream();
  }

  std::expected<void, OpenError> open(const Format& format) {
    spec_ = pa_sample_spec{pulse_format_of(format.sample_type), format.sample_rate,
                           static_cast<std::uint8_t>(format.channels)};
    if (format.channels > PA_CHANNELS_MAX || pa_sample_spec_valid(&spec_) == 0) {
      return std::unexpected(OpenError{OpenError::Kind::build_config_not_supported, {}});
    }
    pa_channel_map_init_extend(&map_, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
    frame_bytes_ = pa_frame_size(&spec_);
    rate_ = spec_.rate;
    target_frames_ = static_cast<std::uint64_t>(spec_.rate) * BUFFER_MS / 1000;
    sample_type_ = format.sample_type;
    const Locked lock{*connection_};
    if (!connection_->alive()) {
      return std::unexpected(OpenError{OpenError::Kind::build_device_gone, {}});
    }
    if (!connect_stream()) {
      return std::unexpected(connect_error());
    }
    const bool ready = connection_->wait_until([&] {
      const auto state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state) || !connection_->alive();
    });
    if (!ready || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      auto error = ready ? connect_error() : OpenError{OpenError::Kind::build_device_gone, {}};
      drop_stream();
      return std::unexpected(error);
    }
    present_.store(true, std::memory_order_release);
    connection_->listen(&PulseStream::on_context_state, this);
    return {};
  }

  // A write the server refused means the stream is broken: it counts as the device gone.
  [[nodiscard]] bool device_present() const noexcept override {
    return present_.load(std::memory_order_acquire) && connection_->alive() &&
           write_failures_.load(std::memory_order_relaxed) == 0;
  }

  std::expected<void, OpenError> play() override {
    const Locked lock{*connection_};
    if (!device_present()) {
      return std::unexpected(OpenError{OpenError::Kind::play_device_gone, {}});
    }
    Outcome outcome{connection_->loop()};
    // Set first: the server's request for data may come before the answer to the uncork.
    started_ = true;
    pa_operation* operation = pa_stream_cork(stream_, 0, &Outcome::on_success, &outcome);
    if (operation == nullptr) {
      return std::unexpected(OpenError{OpenError::Kind::play_device_gone, {}});
    }
    connection_->wait(operation);
    if (!outcome.succeeded) {
      return std::unexpected(OpenError{OpenError::Kind::play_device_gone, {}});
    }
    refill_at(pa_rtclock_now());  // on the loop's thread, and from then on on our own timer
    return {};
  }

  void rerender_queued() noexcept override {
    if (!settings_.rerender_queued) {
      return;
    }
    const Locked lock{*connection_};
    if (pending_ != nullptr && woken_) {
      woken_ = false;  // the changes that woke the stream are all made: mix them now
      pa_context_rttime_restart(connection_->context(), pending_, pa_rtclock_now());
      return;
    }
    if (!device_present() || stream_ == nullptr || pending_ != nullptr) {
      return;  // away, or a rewrite is already on its way and will carry this change too
    }
    // The rewrite runs on the loop's thread, the only one that renders: this thread only asks
    // for it, and is free again as soon as the loop's lock is.
    const pa_usec_t due =
        std::max(pa_rtclock_now(), last_rewrite_ + REWRITE_GAP_MS * PA_USEC_PER_MSEC);
    pending_ = pa_context_rttime_new(connection_->context(), due, &PulseStream::on_due, this);
  }

  void await_rerender() noexcept override {
    const Locked lock{*connection_};
    // The loop's thread clears pending_ once the rewrite has run, or drops it with the stream.
    connection_->wait_until([&] { return pending_ == nullptr || !device_present(); });
  }

  void reconnect_now() noexcept override {
    const Locked lock{*connection_};
    if (!away_ || trying_) {
      return;  // here, or a try is under way already
    }
    retry_wait_ = RETRY_FIRST_MS;
    try_again();
  }

  [[nodiscard]] std::size_t write_failures() const noexcept {
    return write_failures_.load(std::memory_order_relaxed);
  }

  // The mixer's way out of a rest (see top_up): any thread that changed a queue.
  void wake() noexcept {
    const Locked lock{*connection_};
    if (!corked_ || stream_ == nullptr || away_) {
      return;
    }
    corked_ = false;
    if (pa_operation* operation = pa_stream_cork(stream_, 0, nullptr, nullptr)) {
      pa_operation_unref(operation);
    }
    // The server still holds the silence mixed before the rest: on the loop's thread, mix it
    // again from what is being heard (unless changes wait for the queue by setting), and start
    // the top-ups again. Not at once: the change that woke the stream is often the first of
    // several (a new layer, its source, its level), and a stretch mixed between them could start
    // a source mid-block at full level. The caller's rerender_queued, after its last change,
    // brings it forward; one that never asks is heard a moment later.
    if (pending_ == nullptr) {
      woken_ = true;
      pending_ = pa_context_rttime_new(connection_->context(),
                                       pa_rtclock_now() + REWRITE_GAP_MS * PA_USEC_PER_MSEC,
                                       &PulseStream::on_due, this);
    }
  }

 private:
  struct Outcome {
    pa_threaded_mainloop* loop;
    bool succeeded = false;
    static void on_success(pa_stream*, int success, void* userdata) {
      auto* self = static_cast<Outcome*>(userdata);
      self->succeeded = success != 0;
      pa_threaded_mainloop_signal(self->loop, 0);
    }
  };

  OpenError connect_error() const {
    const int code = pa_context_errno(connection_->context());
    switch (code) {
      case PA_ERR_NOTSUPPORTED:
      case PA_ERR_INVALID:
        return OpenError{OpenError::Kind::build_config_not_supported, {}};
      case PA_ERR_NOENTITY:
      case PA_ERR_CONNECTIONTERMINATED:
      case PA_ERR_KILLED:
        return OpenError{OpenError::Kind::build_device_gone, {}};
      default:
        return OpenError{OpenError::Kind::backend_specific, pa_strerror(code)};
    }
  }

  // With the loop locked: a new stream on the connection's context, connecting to the default
  // sink. Started at once when play() was called before (a return), corked otherwise.
  bool connect_stream() {
    stream_ = pa_stream_new(connection_->context(), APP_NAME, &spec_, &map_);
    if (stream_ == nullptr) {
      return false;
    }
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
    written_ = 0;

    const auto target = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(BUFFER_MS) * PA_USEC_PER_MSEC, &spec_));
    const auto frame = static_cast<std::uint32_t>(frame_bytes_);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = target;
    // No pre-buffering: a stream that ran dry (as one does while the server moves it to another
    // sink) plays on through silence instead of waiting to be refilled first. Waiting would hang
    // it: the queue's measure stays frozen at full, so top_up would never refill it.
    attr.prebuf = 0;
    attr.minreq = target / 2 / frame * frame;
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // ADJUST_LATENCY: tlength is the whole latency, the sink's own buffer included, so a level
    // change is heard within about BUFFER_MS whatever the sink would buffer by itself.
    // The timing flags keep the position being heard at hand without a round trip.
    auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    if (!started_) {
      flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
    }
    return pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) >= 0;
  }

  // With the loop locked: the stream and its timers go; the mixer stays.
  void drop_stream() noexcept {
    free_timer(pending_);
    woken_ = false;
    free_timer(refill_);
    corked_ = false;  // a new stream starts uncorked once play() was called
    if (stream_ != nullptr) {
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }

  void free_timer(pa_time_event*& event) noexcept {
    if (event != nullptr) {
      connection_->api()->time_free(event);
      event = nullptr;
    }
  }

  // With the loop locked: (re)arms the one retry timer `usec` from now.
  void retry_in(pa_usec_t usec) noexcept {
    const timeval at = in_usec(usec);
    if (retry_ == nullptr) {
      retry_ = connection_->api()->time_new(connection_->api(), &at, &PulseStream::on_retry, this);
    } else {
      connection_->api()->time_restart(retry_, &at);
    }
  }

  // The loop's thread: the device went away. Tearing down waits for the retry timer, outside
  // the library's callback that reported the loss.
  void lose() noexcept {
    if (away_) {
      return;
    }
    away_ = true;
    trying_ = false;
    present_.store(false, std::memory_order_release);
    free_timer(pending_);
    woken_ = false;
    free_timer(refill_);
    retry_wait_ = RETRY_FIRST_MS;
    retry_in(0);
    announce();
  }

  // The loop's thread: one try to get the device back, or the failure of one.
  void try_again() noexcept {
    drop_stream();
    trying_ = true;
    retry_in(ATTEMPT_MS * PA_USEC_PER_MSEC);  // the try's own deadline
    if (connection_->ready()) {
      if (!connect_stream()) {
        fail_try();
      }
      return;  // on_state hears how it goes
    }
    if (!connection_->reconnect()) {
      fail_try();
    }  // otherwise on_context_state hears how it goes
  }

  void fail_try() noexcept {
    drop_stream();
    trying_ = false;
    retry_in(retry_wait_ * PA_USEC_PER_MSEC);
    retry_wait_ = std::min(retry_wait_ * 2, RETRY_MAX_MS);
  }

  // The loop's thread: the new stream plays. The mixer goes on from where it was; the first
  // RETURN_FADE_MS fade in from silence.
  void come_back() noexcept {
    away_ = false;
    trying_ = false;
    free_timer(retry_);
    mixer()->end_rest();  // the new stream plays; it rests again once it holds only silence
    write_failures_.store(0, std::memory_order_relaxed);
    fade_frames_ = rate_ * RETURN_FADE_MS / 1000;
    present_.store(true, std::memory_order_release);
    if (started_) {
      top_up(0);
    }
    announce();
  }

  static void on_retry(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    if (self->trying_) {
      self->fail_try();  // the try ran past its deadline: a server that does not answer
      return;
    }
    self->try_again();
  }

  static void on_context_state(void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    if (self->connection_->failed()) {
      if (self->away_) {
        if (self->trying_) {
          self->fail_try();
        }
      } else {
        self->lose();
      }
      return;
    }
    if (self->away_ && self->trying_ && self->connection_->ready() && self->stream_ == nullptr) {
      if (!self->connect_stream()) {
        self->fail_try();
      }
    }
  }

  // The audio thread: the server wants nbytes more.
  static void on_write(pa_stream*, std::size_t nbytes, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    if (self->away_) {
      return;
    }
    self->top_up(nbytes / self->frame_bytes_);
  }

  // With the loop locked: fills the server's queue back up to BUFFER_MS, then sets a timer for
  // when half of it will have played.
  //
  // libpulse counts every byte written against the server's requests, wherever it lands, so after
  // a rewrite it believes the rewritten stretch was new data and holds back the write callback
  // until the server has asked for that much again: by then the queue would have run dry. So how
  // much to write comes from the stream's latency (which the library corrects for seeks), and a
  // timer of our own wakes the thread whether or not the callback comes.
  void top_up(std::size_t requested) noexcept {
    if (stream_ == nullptr || away_ || corked_) {
      return;
    }
    pa_usec_t latency = 0;
    int negative = 0;
    std::size_t frames = requested;
    std::uint64_t queued = 0;
    if (!started_) {
      write(requested, std::nullopt);  // before play(), only what the server asks for
      return;
    }
    const bool timed = pa_stream_get_latency(stream_, &latency, &negative) >= 0;
    if (timed) {
      queued = negative != 0 ? 0 : latency * rate_ / PA_USEC_PER_SEC;
      frames = queued < target_frames_ ? static_cast<std::size_t>(target_frames_ - queued) : 0;
      if (frames < target_frames_ / 8) {
        frames = 0;  // not worth a wake-up of the server yet
      }
    } else if (written_ == 0) {
      frames = static_cast<std::size_t>(target_frames_);  // a new stream: no timing yet
    }
    if (frames > 0) {
      write(frames, std::nullopt);
      if (away_) {
        return;  // the write found the stream broken
      }
      queued += frames;
    }
    // All the server holds is silence that lasts until a queue changes: rest rather than go on
    // sending it. Nothing heard is cut: the silence still queued is never played.
    if (timed && mixer()->quiet_frames() >= queued && mixer()->rest()) {
      corked_ = true;
      free_timer(refill_);
      if (pa_operation* operation = pa_stream_cork(stream_, 1, nullptr, nullptr)) {
        pa_operation_unref(operation);
      }
      return;
    }
    // Wake again when the queue is down to half, and not later than that from now.
    const std::uint64_t half = target_frames_ / 2;
    const pa_usec_t wait =
        queued > half ? (queued - half) * PA_USEC_PER_SEC / rate_ : 10 * PA_USEC_PER_MSEC;
    refill_at(pa_rtclock_now() + std::max<pa_usec_t>(wait, 10 * PA_USEC_PER_MSEC));
  }

  // With the loop locked: the next top-up, on the loop's thread, at `at` (pa_rtclock time).
  void refill_at(pa_usec_t at) noexcept {
    if (refill_ == nullptr) {
      refill_ = pa_context_rttime_new(connection_->context(), at, &PulseStream::on_refill, this);
    } else {
      pa_context_rttime_restart(connection_->context(), refill_, at);
    }
  }

  static void on_refill(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    static_cast<PulseStream*>(userdata)->top_up(0);
  }

  // The first frames of a stream that replaced a lost one rise from silence, by stream position,
  // so a rewrite over them fades them the same way.
  void fade_in(std::span<std::byte> bytes, std::uint64_t first_frame) const noexcept {
    sound::fade_in(bytes, sample_type_, spec_.channels, first_frame, fade_frames_);
  }

  // With the loop locked: `frames` of the mix, after what was written last or, with `at`, at
  // that stream position (in frames).
  void write(std::size_t frames, std::optional<std::uint64_t> at) noexcept {
    Mixer& mix = *mixer();
    bool absolute = at.has_value();
    if (absolute) {
      written_ = *at;
    }
    // A rewrite sends its first few milliseconds on their own: they must reach the server before
    // it plays past where they go, while the rest has a third of a second.
    std::size_t piece = absolute ? REWRITE_FIRST_FRAMES : frames;
    while (frames > 0) {
      void* data = nullptr;
      std::size_t length = std::min(frames, piece) * frame_bytes_;
      piece = frames;
      // The server's memory, shared with it: the mix is rendered in place, never copied.
      if (pa_stream_begin_write(stream_, &data, &length) < 0 || data == nullptr) {
        broken();
        return;
      }
      length = std::min(length / frame_bytes_, frames) * frame_bytes_;
      if (length == 0) {
        pa_stream_cancel_write(stream_);
        return;
      }
      const std::span<std::byte> out{static_cast<std::byte*>(data), length};
      mix.render_bytes(out);
      fade_in(out, written_);
      const auto offset = absolute ? static_cast<std::int64_t>(written_ * frame_bytes_) : 0;
      if (pa_stream_write(stream_, data, length, nullptr, offset,
                          absolute ? PA_SEEK_ABSOLUTE : PA_SEEK_RELATIVE) < 0) {
        broken();
        return;
      }
      absolute = false;
      frames -= length / frame_bytes_;
      written_ += length / frame_bytes_;
    }
  }

  // With the loop locked: the server refused a write, so the stream is broken even if no state
  // change said so; it is replaced like a lost one.
  void broken() noexcept {
    write_failures_.fetch_add(1, std::memory_order_relaxed);
    lose();
  }

  // With the loop locked: renders again what is queued past the position being heard.
  void rewrite() noexcept {
    last_rewrite_ = pa_rtclock_now();
    pa_usec_t heard = 0;
    if (pa_stream_get_time(stream_, &heard) < 0) {
      return;  // no timing yet: the stream has only just started and holds only what is current
    }
    // Part of that the sink may have taken already: the server then has the sink rewind (a sink
    // that cannot rewind plays the new version from where it has got to, in step with the old).
    const std::uint64_t from =
        (heard + REWRITE_MARGIN_MS * PA_USEC_PER_MSEC) * rate_ / PA_USEC_PER_SEC;
    if (from >= written_) {
      return;
    }
    const std::size_t back = mixer()->rewind(static_cast<std::size_t>(written_ - from));
    if (back > 0) {
      write(back, written_ - back);
      top_up(0);  // does nothing once a write found the stream broken
    }
  }

  static void on_due(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                     void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    api->time_free(event);
    self->pending_ = nullptr;
    self->woken_ = false;
    if (self->stream_ != nullptr && !self->away_ && !self->corked_) {
      if (self->settings_.rerender_queued) {
        self->rewrite();
      }
      if (self->refill_ == nullptr) {
        self->top_up(0);  // after a rest: the top-ups start again
      }
    }
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
  }

  static void on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    const auto state = pa_stream_get_state(stream);
    // Before the stream's first request for data: this is the thread that renders.
    self->mixer()->claim_render_thread();
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
    if (!self->present_.load(std::memory_order_relaxed) && !self->away_) {
      return;  // still opening: open() waits for this itself
    }
    if (!PA_STREAM_IS_GOOD(state)) {
      // Failed or terminated: the sink was removed with none to move to, or the server went.
      if (self->away_) {
        if (self->trying_) {
          self->fail_try();
        }
      } else {
        self->lose();
      }
    } else if (state == PA_STREAM_READY && self->away_ && self->trying_) {
      self->come_back();
    }
  }

  std::shared_ptr<Connection> connection_;
  PulseSettings settings_;
  pa_stream* stream_ = nullptr;
  std::atomic<bool> present_{false};
  std::atomic<std::size_t> write_failures_{0};
  // With the loop locked only.
  pa_sample_spec spec_{};
  pa_channel_map map_{};
  SampleType sample_type_ = SampleType::f32;
  std::size_t frame_bytes_ = 1;
  std::uint32_t rate_ = 0;
  std::uint64_t written_ = 0;  // frames from the stream's start to the end of what was written
  std::uint64_t target_frames_ = 0;  // BUFFER_MS
  std::uint64_t fade_frames_ = 0;    // of a stream that replaced a lost one; 0 for the first
  bool started_ = false;
  bool corked_ = false;  // resting while the mix is silent (see top_up)
  bool woken_ = false;   // pending_ is a woken stream's first rewrite, not asked for yet
  bool away_ = false;    // lost and not back yet
  bool trying_ = false;  // a try to get it back is under way
  pa_usec_t retry_wait_ = RETRY_FIRST_MS;
  pa_usec_t last_rewrite_ = 0;
  pa_time_event* pending_ = nullptr;  // a rewrite asked for, not run yet
  pa_time_event* refill_ = nullptr;   // the next top-up
  pa_time_event* retry_ = nullptr;    // the next try, or the deadline of the one under way
};

class PulseDevice final : public Device {
 public:
  PulseDevice(std::shared_ptr<Connection> connection, PulseSettings settings)
      : connection_{std::move(connection)}, settings_{settings} {}

  std::expected<Format, OpenError> default_output_format() override {
    const auto spec = default_sink_spec();
    if (!spec) {
      return std::unexpected(OpenError{OpenError::Kind::format_device_gone, {}});
    }
    if (spec->channels == 0 || spec->rate == 0) {
      return std::unexpected(OpenError{OpenError::Kind::format_not_supported, {}});
    }
    Format format{spec->rate, spec->channels, SampleType::f32};
    switch (spec->format) {
      case PA_SAMPLE_S16LE:
        format.sample_type = SampleType::s16;
        break;
      case PA_SAMPLE_S32LE:
        format.sample_type = SampleType::s32;
        break;
      default:
        // FLOAT32LE, and any format the mixer does not write (24-bit, big-endian, A-law...): f32
        // at the sink's rate and channels, which the server converts.
        break;
    }
    return format;
  }

  std::expected<OutputStream, OpenError> build_output_stream(const Format& format) override {
    auto stream = std::make_shared<PulseStream>(connection_, Mixer::create(format), settings_);
    // Weak: the queues keep the mixer, and with it this, past the stream's end.
    stream->mixer()->on_wake([weak = std::weak_ptr<PulseStream>{stream}] {
      if (const auto alive = weak.lock()) {
        alive->wake();
      }
    });
    if (auto opened = stream->open(format); !opened) {
      return std::unexpected(opened.error());
    }
    return OutputStream{std::move(stream)};
  }

 private:
  // The default sink's sample spec; none when there is no default sink or it cannot be read.
  std::optional<pa_sample_spec> default_sink_spec() {
    const Locked lock{*connection_};
    if (!connection_->alive()) {
      return std::nullopt;
    }
    struct Query {
      pa_threaded_mainloop* loop;
      std::string sink;
      std::optional<pa_sample_spec> spec;
    } query{connection_->loop(), {}, std::nullopt};

    pa_operation* info = pa_context_get_server_info(
        connection_->context(),
        [](pa_context*, const pa_server_info* server, void* userdata) {
          auto* q = static_cast<Query*>(userdata);
          if (server != nullptr && server->default_sink_name != nullptr) {
            q->sink = server->default_sink_name;
          }
          pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
    if (info == nullptr) {
      return std::nullopt;
    }
    connection_->wait(info);
    if (query.sink.empty()) {
      return std::nullopt;
    }
    pa_operation* sink = pa_context_get_sink_info_by_name(
        connection_->context(), query.sink.c_str(),
        [](pa_context*, const pa_sink_info* sink_info, int, void* userdata) {
          auto* q = static_cast<Query*>(userdata);
          if (sink_info != nullptr) {
            q->spec = sink_info->sample_spec;
          }
          pa_threaded_mainloop_signal(q->loop, 0);  // the list's end comes with no info
        },
        &query);
    if (sink == nullptr) {
      return std::nullopt;
    }
    connection_->wait(sink);
    return query.spec;
  }

  std::shared_ptr<Connection> connection_;
  PulseSettings settings_;
};

class PulseHost final : public Host {
 public:
  explicit PulseHost(PulseSettings settings = {}) : settings_{settings} {}
  std::unique_ptr<Device> default_output_device() override {
    auto connection = Connection::open();
    if (!connection) {
      return nullptr;
    }
    return std::make_unique<PulseDevice>(std::move(connection), settings_);
  }

 private:
  PulseSettings settings_;
};

}  // namespace

std::shared_ptr<Host> pulse_host(PulseSettings settings) {
  return std::make_shared<PulseHost>(settings);
}

namespace {

// Chooses at each opening, so a server that starts after the program is still used, and the
// connection made to find out is the one the device keeps.
class PulseFirstHost final : public Host {
 public:
  std::unique_ptr<Device> default_output_device() override {
    if (auto device = pulse_.default_output_device()) {
      return device;
    }
    return sdl_->default_output_device();
  }

 private:
  PulseHost pulse_;
  std::shared_ptr<Host> sdl_ = sdl_host();
};

}  // namespace

std::shared_ptr<Host> default_host() {
  return std::make_shared<PulseFirstHost>();
}

}  // namespace velmora::sound
