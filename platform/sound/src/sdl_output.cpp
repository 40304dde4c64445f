// SDL2's audio, which reaches PulseAudio or PipeWire natively and falls back to ALSA: the host
// where no PulseAudio server answers. SDL's own choice of driver is kept, so the program plays
// wherever SDL plays.

#include <SDL2/SDL.h>
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <velmora/sound/output.hpp>

#include "fade.hpp"

namespace velmora::sound {
namespace {

// ALSA prints its configuration errors to stderr (on a machine without a sound server or card it
// prints a dozen lines on every open). Nothing may be printed, so its error hook says nothing.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// One hold on SDL's audio subsystem; SDL counts them, the last one shuts it down.
class AudioSubsystem {
 public:
  static std::shared_ptr<AudioSubsystem> acquire() {
    snd_lib_error_set_handler(&quiet_alsa);
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "Velmora");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      return nullptr;
    }
    return std::shared_ptr<AudioSubsystem>(new AudioSubsystem);
  }
  AudioSubsystem(const AudioSubsystem&) = delete;
  AudioSubsystem& operator=(const AudioSubsystem&) = delete;
  ~AudioSubsystem() { SDL_QuitSubSystem(SDL_INIT_AUDIO); }

 private:
  AudioSubsystem() = default;
};

std::optional<SampleType> sample_type_of(SDL_AudioFormat format) {
  switch (format) {
    case AUDIO_F32SYS:
      return SampleType::f32;
    case AUDIO_S16SYS:
      return SampleType::s16;
    case AUDIO_S32SYS:
      return SampleType::s32;
    default:
      return std::nullopt;
  }
}

SDL_AudioFormat sdl_format_of(SampleType type) {
  switch (type) {
    case SampleType::f32:
      return AUDIO_F32SYS;
    case SampleType::s16:
      return AUDIO_S16SYS;
    case SampleType::s32:
      return AUDIO_S32SYS;
  }
  return AUDIO_F32SYS;
}

// The device's buffer, and so the callback's period: about 170 ms at 48 kHz. Measured through
// PulseAudio on a busy two-core machine: 1024 frames (21 ms) ran dry several times a minute, 4096
// still a few times a minute, 8192 not in the runs made, at about the CPU of paplay. Level and
// pause changes land within about a fifth of a second, which an ambience player can afford.
constexpr Uint16 DEVICE_BUFFER_FRAMES = 8192;

OpenError backend_error() {
  return OpenError{OpenError::Kind::backend_specific, SDL_GetError()};
}

// Losing the device: SDL reports it with an event (SDL_AUDIODEVICEREMOVED), pushed on its own
// audio thread; an event watch sees it there at once, with no event loop of ours. A thread of
// the stream then tries the default device again, backing off from RETRY_FIRST to RETRY_MAX; it
// sleeps on a condition variable in between, so waiting costs nothing. SDL's PulseAudio driver
// keeps one connection for the whole subsystem, dead once its server went: each try starts the
// subsystem afresh when this stream holds the last hold on it.
constexpr std::chrono::milliseconds RETRY_FIRST{100};
constexpr std::chrono::milliseconds RETRY_MAX{1000};
// The sound comes back from silence over this long, so the return does not click.
constexpr std::uint32_t RETURN_FADE_MS = 30;

class SdlStream final : public StreamCore {
 public:
  SdlStream(std::shared_ptr<AudioSubsystem> subsystem, std::shared_ptr<Mixer> mixer)
      : StreamCore{std::move(mixer)}, subsystem_{std::move(subsystem)} {}
  SdlStream(const SdlStream&) = delete;
  SdlStream& operator=(const SdlStream&) = delete;
  // Closing waits for the callback to return, so the mixer outlives every render. The retry
  // thread is woken and joined first; a try under way ends within SDL's own open.
  ~SdlStream() override {
    {
      const std::lock_guard lock{mutex_};
      quitting_ = true;
    }
    wake_.notify_all();
    if (retrier_.joinable()) {
      retrier_.join();
    }
    SDL_DelEventWatch(&SdlStream::on_event, this);
    if (const SDL_AudioDeviceID device = device_.load(); device != 0) {
      SDL_CloseAudioDevice(device);
    }
  }

  std::expected<void, OpenError> open(const Format& format) {
    want_.freq = static_cast<int>(format.sample_rate);
    want_.format = sdl_format_of(format.sample_type);
    want_.channels = static_cast<Uint8>(format.channels);
    want_.samples = DEVICE_BUFFER_FRAMES;
    want_.callback = &SdlStream::callback;
    want_.userdata = this;
    sample_type_ = format.sample_type;
    // No changes allowed: SDL converts if the device needs it, and we render the asked format.
    SDL_AudioSpec have{};
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want_, &have, 0);
    if (device == 0) {
      return std::unexpected(backend_error());
    }
    device_.store(device);
    SDL_AddEventWatch(&SdlStream::on_event, this);
    retrier_ = std::thread{[this] { retry_loop(); }};
    return {};
  }

  [[nodiscard]] bool device_present() const noexcept override {
    return !lost_.load(std::memory_order_acquire) &&
           SDL_GetAudioDeviceStatus(device_.load()) != SDL_AUDIO_STOPPED;
  }

  std::expected<void, OpenError> play() override {
    started_.store(true);
    const SDL_AudioDeviceID device = device_.load();
    SDL_PauseAudioDevice(device, 0);
    if (SDL_GetAudioDeviceStatus(device) != SDL_AUDIO_PLAYING) {
      return std::unexpected(OpenError{OpenError::Kind::play_device_gone, {}});
    }
    return {};
  }

  void reconnect_now() noexcept override {
    {
      const std::lock_guard lock{mutex_};
      now_ = true;
    }
    wake_.notify_all();
  }

 private:
  static void callback(void* userdata, Uint8* stream, int length) {
    auto* self = static_cast<SdlStream*>(userdata);
    const std::span<std::byte> out{reinterpret_cast<std::byte*>(stream),
                                   static_cast<std::size_t>(length)};
    // SDL's device thread is the audio thread, and a reopened device brings a thread of its own.
    self->mixer()->claim_render_thread();
    self->mixer()->render_bytes(out);
    self->fade_in(out);
  }

  // The audio thread: the first frames after a return rise from silence.
  void fade_in(std::span<std::byte> bytes) noexcept {
    const std::uint32_t total = fade_total_.load(std::memory_order_acquire);
    fade_done_ = static_cast<std::uint32_t>(
        sound::fade_in(bytes, sample_type_, want_.channels, fade_done_, total));
  }

  // SDL's thread that pushed the event: ours is gone.
  static int on_event(void* userdata, SDL_Event* event) {
    auto* self = static_cast<SdlStream*>(userdata);
    if (event->type == SDL_AUDIODEVICEREMOVED && event->adevice.iscapture == 0 &&
        event->adevice.which == self->device_.load()) {
      self->lose();
    }
    return 0;
  }

  void lose() {
    if (lost_.exchange(true)) {
      return;
    }
    announce();
    wake_.notify_all();
  }

  void retry_loop() {
    std::unique_lock lock{mutex_};
    auto wait = RETRY_FIRST;
    while (!quitting_) {
      if (!lost_.load()) {
        wake_.wait(lock, [&] { return quitting_ || lost_.load(); });
        wait = RETRY_FIRST;
        continue;
      }
      wake_.wait_for(lock, wait, [&] { return quitting_ || now_; });
      if (quitting_) {
        return;
      }
      if (now_) {
        now_ = false;
        wait = RETRY_FIRST;
      }
      lock.unlock();
      const bool back = try_reopen();
      lock.lock();
      wait = back ? RETRY_FIRST : std::min(wait * 2, RETRY_MAX);
    }
  }

  // The retry thread: the dead device goes, the default one is opened in the same format and
  // plays the same mixer.
  bool try_reopen() {
    if (const SDL_AudioDeviceID old = device_.exchange(0); old != 0) {
      SDL_CloseAudioDevice(old);
    }
    if (subsystem_.use_count() == 1) {
      subsystem_.reset();  // the last hold: SDL starts its driver afresh
    }
    if (!subsystem_) {
      subsystem_ = AudioSubsystem::acquire();
      if (!subsystem_) {
        return false;
      }
      SDL_DelEventWatch(&SdlStream::on_event, this);
      SDL_AddEventWatch(&SdlStream::on_event, this);
    }
    SDL_AudioSpec have{};
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want_, &have, 0);
    if (device == 0) {
      return false;
    }
    fade_done_ = 0;  // before the device's thread runs
    fade_total_.store(static_cast<std::uint32_t>(want_.freq) * RETURN_FADE_MS / 1000);
    device_.store(device);
    lost_.store(false);
    if (started_.load()) {
      SDL_PauseAudioDevice(device, 0);
    }
    announce();
    return true;
  }

  std::shared_ptr<AudioSubsystem> subsystem_;  // the retry thread's once it runs
  SDL_AudioSpec want_{};
  SampleType sample_type_ = SampleType::f32;
  std::atomic<SDL_AudioDeviceID> device_{0};
  std::atomic<bool> lost_{false};
  std::atomic<bool> started_{false};
  std::atomic<std::uint32_t> fade_total_{0};
  std::uint32_t fade_done_ = 0;  // the audio thread's, once its device runs
  std::mutex mutex_;
  std::condition_variable wake_;
  bool quitting_ = false;  // guarded by mutex_
  bool now_ = false;       // guarded by mutex_: reconnect_now asked for a try
  std::thread retrier_;
};

class SdlDevice final : public Device {
 public:
  explicit SdlDevice(std::shared_ptr<AudioSubsystem> subsystem)
      : subsystem_{std::move(subsystem)} {}

  std::expected<Format, OpenError> default_output_format() override {
    SDL_AudioSpec spec{};
    char* name = nullptr;
    if (SDL_GetDefaultAudioInfo(&name, &spec, 0) != 0) {
      // Drivers that cannot name a default (ALSA) still describe their first device.
      if (SDL_GetNumAudioDevices(0) <= 0) {
        return std::unexpected(OpenError{OpenError::Kind::format_device_gone, {}});
      }
      if (SDL_GetAudioDeviceSpec(0, 0, &spec) != 0) {
        return std::unexpected(backend_error());
      }
    }
    SDL_free(name);
    const auto type = sample_type_of(spec.format);
    if (!type || spec.channels == 0 || spec.freq <= 0) {
      return std::unexpected(OpenError{OpenError::Kind::format_not_supported, {}});
    }
    return Format{static_cast<std::uint32_t>(spec.freq), spec.channels, *type};
  }

  std::expected<OutputStream, OpenError> build_output_stream(const Format& format) override {
    if (format.channels == 0 || format.channels > 8 || format.sample_rate == 0) {
      return std::unexpected(OpenError{OpenError::Kind::build_config_not_supported, {}});
    }
    auto stream = std::make_shared<SdlStream>(subsystem_, Mixer::create(format));
    if (auto opened = stream->open(format); !opened) {
      return std::unexpected(opened.error());
    }
    return OutputStream{std::move(stream)};
  }

 private:
  std::shared_ptr<AudioSubsystem> subsystem_;
};

class SdlHost final : public Host {
 public:
  std::unique_ptr<Device> default_output_device() override {
    auto subsystem = AudioSubsystem::acquire();
    if (!subsystem) {
      return nullptr;  // no audio driver could start: no sound system, no card
    }
    SDL_AudioSpec spec{};
    char* name = nullptr;
    const bool has_default = SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0;
    SDL_free(name);
    if (!has_default && SDL_GetNumAudioDevices(0) <= 0) {
      return nullptr;
    }
    return std::make_unique<SdlDevice>(std::move(subsystem));
  }
};

}  // namespace

std::shared_ptr<Host> sdl_host() {
  return std::make_shared<SdlHost>();
}

}  // namespace velmora::sound
