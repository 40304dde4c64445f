#pragma once
// The default output device of the default host, and the stream that plays a Mixer on it.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <velmora/sound/mixer.hpp>

namespace velmora::sound {

// Why a device could not be opened, by the step that failed.
struct OpenError {
  enum class Kind {
    format_device_gone,          // reading the default format: the device is gone
    format_not_supported,        // reading the default format: no output format of that kind
    build_device_gone,           // building the stream: the device is gone
    build_config_not_supported,  // building the stream: the format is rejected
    play_device_gone,            // starting the stream: the device is gone
    backend_specific,            // any step: another failure the system reported
  };
  Kind kind;
  std::string system_text;  // the system's description, for backend_specific

  [[nodiscard]] std::string text() const;
};

// What keeps the device open and what the mixer renders for. Implemented by each host.
//
// Losing the device does not end the stream. The sound server may restart, the sink may vanish,
// the headset may be unplugged: the host notices (device_present() turns false and the watcher
// is told), stops rendering and keeps the mixer, queues, sources and their positions, gains and
// pause states as they were. It then tries to open the default device again by itself, backing
// off between tries, and once one answers it goes on rendering the same mixer there, fading in
// from silence so the return does not click, and tells the watcher again. Queues can be made,
// changed and stopped meanwhile; they are heard on the return.
class StreamCore {
 public:
  explicit StreamCore(std::shared_ptr<Mixer> mixer) : mixer_{std::move(mixer)} {}
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;
  virtual ~StreamCore() = default;

  [[nodiscard]] const std::shared_ptr<Mixer>& mixer() const noexcept { return mixer_; }
  // False while the device is away (lost, not yet back).
  [[nodiscard]] virtual bool device_present() const noexcept = 0;
  virtual std::expected<void, OpenError> play() = 0;
  // Has what was mixed but not heard yet mixed again, so the queues' changes made since are
  // heard now instead of after it. UI thread; it only asks: the mixing runs on the host's audio
  // thread, soon after. Hosts whose device holds little do nothing.
  virtual void rerender_queued() noexcept {}
  // UI thread: waits (bounded) until the mixing rerender_queued asked for has run, so the queues
  // it stopped are back for collect(). For the changes that must free what they stopped before
  // they return; it holds the UI thread for as long as the mixing takes.
  virtual void await_rerender() noexcept {}
  // While the device is away: try to get it back now rather than at the next retry. Does not
  // wait for the outcome; the watcher hears of a success. UI thread.
  virtual void reconnect_now() noexcept {}

  // `changed` runs each time device_present() changes, on a thread of the host's (never inside a
  // render), so it must only hand the news on. Replaces the one before; empty for none.
  void watch(std::function<void()> changed) {
    const std::lock_guard lock{watch_mutex_};
    watcher_ = std::move(changed);
  }

 protected:
  // For the hosts: tells the watcher that device_present() changed.
  void announce() const {
    std::function<void()> watcher;
    {
      const std::lock_guard lock{watch_mutex_};
      watcher = watcher_;
    }
    if (watcher) {
      watcher();
    }
  }

 private:
  std::shared_ptr<Mixer> mixer_;
  mutable std::mutex watch_mutex_;
  std::function<void()> watcher_;
};

// What new playback queues attach to. Cheap to copy; does not keep the device open.
class OutputHandle {
 public:
  explicit OutputHandle(std::weak_ptr<StreamCore> core) : core_{std::move(core)} {}
  // Fails with no_device only once the stream itself is gone: a queue made while the device is
  // away joins the mixer and is heard when it is back.
  std::expected<PlaybackQueue, QueueError> create_queue() const;
  // Frees the queues the audio thread has let go of (see Mixer::collect).
  void collect() const noexcept;
  // See Mixer::live_queues; 0 once the stream is gone.
  [[nodiscard]] std::size_t live_queues() const noexcept;

 private:
  std::weak_ptr<StreamCore> core_;
};

// Owns the open device: dropping it stops the device's callback and closes it.
class OutputStream {
 public:
  explicit OutputStream(std::shared_ptr<StreamCore> core) : core_{std::move(core)} {}
  [[nodiscard]] OutputHandle handle() const { return OutputHandle{core_}; }
  [[nodiscard]] const Format& format() const noexcept { return core_->mixer()->format(); }
  std::expected<void, OpenError> play() { return core_->play(); }
  // See StreamCore::rerender_queued and StreamCore::await_rerender.
  void rerender_queued() noexcept { core_->rerender_queued(); }
  void await_rerender() noexcept { core_->await_rerender(); }
  // See StreamCore: false while the device is away.
  [[nodiscard]] bool device_present() const noexcept { return core_->device_present(); }
  // See StreamCore::reconnect_now and StreamCore::watch.
  void reconnect_now() noexcept { core_->reconnect_now(); }
  void watch(std::function<void()> changed) { core_->watch(std::move(changed)); }
  // See Mixer::set_output_gain.
  void set_output_gain(float gain, std::chrono::milliseconds ramp) noexcept {
    core_->mixer()->set_output_gain(gain, ramp);
  }

 private:
  std::shared_ptr<StreamCore> core_;
};

class Device {
 public:
  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  virtual ~Device() = default;

  virtual std::expected<Format, OpenError> default_output_format() = 0;
  // A stream in exactly this format, not yet playing.
  virtual std::expected<OutputStream, OpenError> build_output_stream(const Format& format) = 0;
};

class Host {
 public:
  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  virtual ~Host() = default;

  // None when the machine has no output device.
  virtual std::unique_ptr<Device> default_output_device() = 0;
};

// The hosts print nothing, even when no sound system is reachable.
//
// Each time a device is wanted: PulseAudio (or PipeWire's PulseAudio server) when one answers,
// otherwise SDL's.
std::shared_ptr<Host> default_host();
struct PulseSettings {
  // Mix again what the server holds whenever the queues change, so changes are heard at once
  // (see StreamCore::rerender_queued). Off, a change waits behind the third of a second queued:
  // the reference the benchmarks compare against.
  bool rerender_queued = true;
};
// The PulseAudio server of the session, reached directly; never starts one.
std::shared_ptr<Host> pulse_host(PulseSettings settings = {});
// SDL2's audio: PulseAudio, PipeWire or ALSA, whichever SDL finds.
std::shared_ptr<Host> sdl_host();

}  // namespace velmora::sound
