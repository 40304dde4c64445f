#pragma once
// The background's tone generators and the three-layer audio engine.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <velmora/sound/decoder.hpp>
#include <velmora/sound/output.hpp>
#include <velmora/sound/source.hpp>

#include "stations.hpp"
#include "tracks.hpp"

namespace velmora {

inline constexpr std::uint32_t SAMPLE_RATE = 44100;
inline constexpr float TAU = 6.2831855F;
inline constexpr float BEAT_AMPLITUDE = 0.2F;
inline constexpr float AMBIENT_AMPLITUDE = 0.08F;

// Stereo binaural beat: CARRIER_HZ on the left, CARRIER_HZ + beat on the right. Endless.
// All arithmetic is single precision in a fixed order so the samples are reproducible bit for bit.
class BinauralBeat final : public sound::Source {
 public:
  explicit BinauralBeat(float beat_hz) noexcept;
  // Starts from given phases, so tests can reach states that hours of playback would.
  static BinauralBeat resumed_at(float beat_hz, float left_phase, float right_phase) noexcept;

  // Interleaved: left, then right at the same phases; the phases advance once per frame.
  float next_sample() noexcept {
    if (left_next_) {
      left_next_ = false;
      return BEAT_AMPLITUDE * std::sin(left_phase_);
    }
    const float sample = BEAT_AMPLITUDE * std::sin(right_phase_);
    advance();
    left_next_ = true;
    return sample;
  }

  [[nodiscard]] float left_phase() const noexcept { return left_phase_; }
  [[nodiscard]] float right_phase() const noexcept { return right_phase_; }
  [[nodiscard]] float left_step() const noexcept { return left_step_; }
  [[nodiscard]] float right_step() const noexcept { return right_step_; }

  [[nodiscard]] std::uint16_t channels() const noexcept override { return 2; }
  [[nodiscard]] std::uint32_t sample_rate() const noexcept override { return sample_rate_; }
  // Two sines of a few hundred hertz: cubic interpolation converts them cleaner than the mixer's
  // default, for less than two thirds of its cost.
  [[nodiscard]] std::optional<sound::ResampleQuality> resample_quality() const noexcept override {
    return sound::ResampleQuality::quick;
  }
  std::size_t fill(std::span<float> out) noexcept override;

 private:
  void advance() noexcept {
    left_phase_ = std::fmod(left_phase_ + left_step_, TAU);
    right_phase_ = std::fmod(right_phase_ + right_step_, TAU);
  }

  float left_phase_ = 0.0F;
  float right_phase_ = 0.0F;
  float left_step_;
  float right_step_;
  std::uint32_t sample_rate_ = SAMPLE_RATE;
  bool left_next_ = true;
};

// Mono ambience tone: a sine plus a rectified half-phase sine, so one period carries a small
// positive arch on top of the fundamental. Endless.
class AmbientTone final : public sound::Source {
 public:
  explicit AmbientTone(float ambient_hz) noexcept;
  static AmbientTone resumed_at(float ambient_hz, float phase) noexcept;

  float next_sample() noexcept {
    const float a = std::sin(phase_);
    const float b = std::sin(phase_ * 0.5F) * 0.5F;
    const float sample = (a + b) * AMBIENT_AMPLITUDE;
    phase_ = std::fmod(phase_ + step_, TAU);
    return sample;
  }

  [[nodiscard]] float phase() const noexcept { return phase_; }
  [[nodiscard]] float step() const noexcept { return step_; }

  [[nodiscard]] std::uint16_t channels() const noexcept override { return 1; }
  [[nodiscard]] std::uint32_t sample_rate() const noexcept override { return sample_rate_; }
  // Its upper harmonics are faint (the arch's fall as 1/n^2) and already fold back at 44.1 kHz
  // about 84 dB below the fundamental; the cubic recipe adds nothing measurable to that, for
  // less than the default's cost.
  [[nodiscard]] std::optional<sound::ResampleQuality> resample_quality() const noexcept override {
    return sound::ResampleQuality::quick;
  }
  std::size_t fill(std::span<float> out) noexcept override;

 private:
  float phase_ = 0.0F;
  float step_;
  std::uint32_t sample_rate_ = SAMPLE_RATE;
};

// A level is a percentage; above 100 counts as 100.
using Level = std::uint8_t;

// The gain of a layer: (master / 100) x (level / 100), in single precision.
[[nodiscard]] float layer_gain(Level master, Level level) noexcept;

// What the deck says while the output is lost (see AudioEngine, "Losing the output").
inline constexpr std::string_view OUTPUT_LOST_TEXT =
    "The sound output has gone away. Velmora will play on by itself as soon as it is back.";

// The three-layer player on the default output: binaural and ambient (the background, from a
// Station) and music (a Track decoded from its downloaded bytes, repeated endlessly).
//
// Threads: every operation runs on the UI thread. The engine takes no locks and starts no
// threads; the sound layer's queues carry volume, pause and stop to the audio thread.
// Failures come back as the one line of text the deck shows; nothing is logged.
//
// Losing the output. Once open, the output stays open for the engine's life, but the device
// under it can go: the sound server restarts or crashes, the sink is removed with no other to
// take the stream, the headset is unplugged. Then:
//  - within a second output_lost() turns true and the watcher (watch_output) is told;
//  - nothing is heard, and nothing of the listener's is dropped: the layers stay as they were,
//    with their station, song and position in it, levels, paused or running state, and the fade
//    gain of set_fade_gain;
//  - every operation goes on working on those layers: set_station and set_music_track build new
//    layers, pause, stop and set_volumes act at once; none of them fails for the loss, and what
//    they did is what is heard on the return;
//  - the output tries to reopen the default device by itself, backing off from a tenth of a
//    second to one second between tries; waiting costs nothing but those tries;
//  - play() asks for a try at once (and still succeeds: the layers are ready for the return).
// The return: when a device answers at the default address (the same server back, or another),
// the same layers play on there within two seconds of its coming, fading in from silence over
// a few milliseconds so there is no click; output_lost() turns false and the watcher is told.
// What the deck shows meanwhile is the caller's: it uses OUTPUT_LOST_TEXT.
// Before the output was first opened there is nothing to lose: play() fails as with no device
// and may be retried. No wait on the sound server is unbounded, destruction included.
class AudioEngine {
 public:
  // The device comes from `host` when playback is first wanted; tests pass a sound::TestHost.
  explicit AudioEngine(std::shared_ptr<sound::Host> host = sound::default_host());
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;
  // Releases the layers, then the loaded records, then the output handle and last the stream,
  // which closes the device.
  ~AudioEngine();

  std::expected<void, std::string> ensure_output();
  std::expected<void, std::string> set_station(Station station, Level master, Level ambient,
                                               Level binaural, bool playing);
  std::expected<void, std::string> set_music_track(std::optional<Track> track,
                                                   sound::SharedBytes audio, Level master,
                                                   Level music, bool start);
  std::expected<void, std::string> play(Station station, std::optional<Track> track,
                                        sound::SharedBytes audio, Level master, Level ambient,
                                        Level binaural, Level music);
  void set_volumes(Level master, Level ambient, Level binaural, Level music);
  void pause();
  void stop();
  // A gain over the whole output, apart from the layers' levels, reached in a straight line over
  // `ramp`. It exists so the sleep timer can fade the sound out before it stops playback: a
  // sudden cut wakes a listener who has just fallen asleep. It outlives stop() and a new device;
  // 1.0 until set.
  void set_fade_gain(float gain, std::chrono::milliseconds ramp);
  [[nodiscard]] float fade_gain() const noexcept { return fade_gain_; }

  // True while the output is open but its device is away (see "Losing the output").
  [[nodiscard]] bool output_lost() const noexcept;
  // `changed` runs when output_lost() may have changed, on the sound host's thread: it must only
  // hand the news to the UI thread. Kept for every output the engine opens; empty for none.
  void watch_output(std::function<void()> changed);

  // For the views and the tests: what is loaded and which layers exist.
  [[nodiscard]] const std::optional<Station>& loaded_station() const noexcept {
    return loaded_station_;
  }
  [[nodiscard]] const std::optional<Track>& loaded_track() const noexcept { return loaded_track_; }
  [[nodiscard]] bool output_open() const noexcept { return output_stream_.has_value(); }
  [[nodiscard]] const std::optional<sound::PlaybackQueue>& binaural_layer() const noexcept {
    return binaural_layer_;
  }
  [[nodiscard]] const std::optional<sound::PlaybackQueue>& ambient_layer() const noexcept {
    return ambient_layer_;
  }
  [[nodiscard]] const std::optional<sound::PlaybackQueue>& music_layer() const noexcept {
    return music_layer_;
  }

 private:
  std::expected<void, std::string> load_station(Station station, Level master, Level ambient,
                                                Level binaural, bool playing);
  std::expected<void, std::string> load_music_track(std::optional<Track> track,
                                                    sound::SharedBytes audio, Level master,
                                                    Level music, bool start);
  void apply_volumes(Level master, Level ambient, Level binaural, Level music);
  void hear_changes();
  void remove_music();
  std::expected<void, std::string> build_music(const Track& track, sound::SharedBytes audio,
                                               Level master, Level music, bool start);
  void collect() const;
  // Some layer exists and is not paused.

  std::shared_ptr<sound::Host> host_;
  std::optional<sound::PlaybackQueue> binaural_layer_;
  std::optional<sound::PlaybackQueue> ambient_layer_;
  std::optional<sound::PlaybackQueue> music_layer_;
  std::optional<Station> loaded_station_;
  std::optional<Track> loaded_track_;
  std::optional<sound::OutputHandle> output_handle_;
  std::optional<sound::OutputStream> output_stream_;
  float fade_gain_ = 1.0F;
  std::function<void()> output_watcher_;
};

}  // namespace velmora
