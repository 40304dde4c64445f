// SDL2's audio, which reaches PulseAudio or PipeWire natively and falls back to ALSA: the host
// where no PulseAudio server answers. SDL's own choice of driver is kept, so the program plays
// wherever SDL plays.

#include <SDL2/SDL.h>
#include <alsa/asoundlib.h>

#include <velmora/sound/output.hpp>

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

class SdlStream final : public StreamCore {
 public:
  SdlStream(std::shared_ptr<AudioSubsystem> subsystem, std::shared_ptr<Mixer> mixer)
      : StreamCore{std::move(mixer)}, subsystem_{std::move(subsystem)} {}
  SdlStream(const SdlStream&) = delete;
  SdlStream& operator=(const SdlStream&) = delete;
  // Closing waits for the callback to return, so the mixer outlives every render.
  ~SdlStream() override {
    if (device_ != 0) {
      SDL_CloseAudioDevice(device_);
    }
  }

  std::expected<void, OpenError> open(const Format& format) {
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(format.sample_rate);
    want.format = sdl_format_of(format.sample_type);
    want.channels = static_cast<Uint8>(format.channels);
    want.samples = DEVICE_BUFFER_FRAMES;
    want.callback = &SdlStream::callback;
    want.userdata = mixer().get();
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts if the device needs it, and we render the asked format.
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device_ == 0) {
      return std::unexpected(backend_error());
    }
    return {};
  }

  [[nodiscard]] bool device_present() const noexcept override {
    return SDL_GetAudioDeviceStatus(device_) != SDL_AUDIO_STOPPED;
  }

  std::expected<void, OpenError> play() override {
    SDL_PauseAudioDevice(device_, 0);
    if (SDL_GetAudioDeviceStatus(device_) != SDL_AUDIO_PLAYING) {
      return std::unexpected(OpenError{OpenError::Kind::play_device_gone, {}});
    }
    return {};
  }

 private:
  static void callback(void* userdata, Uint8* stream, int length) {
    auto* mixer = static_cast<Mixer*>(userdata);
    mixer->render_bytes(std::span<std::byte>{reinterpret_cast<std::byte*>(stream),
                                             static_cast<std::size_t>(length)});
  }

  std::shared_ptr<AudioSubsystem> subsystem_;
  SDL_AudioDeviceID device_ = 0;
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
