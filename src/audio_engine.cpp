/*
 * Runs up to three playback queues on one output stream. The public operations do their work
 * through the load, build and apply helpers and then call hear_changes once, so play has a new
 * station, song and levels mixed again together. A replacement queue is filled, levelled and
 * paused or not before it is swapped in, so a failed load leaves the old layer and its loaded
 * record as they were. Without an open output, a station or a song not asked to start is only
 * recorded; play opens the output first, and the absent layers then make its loads build them.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "audio.hpp"

namespace velmora {

float layer_gain(Level master, Level level) noexcept {
  // Clamping comes before the division, so no gain exceeds 1: master 50 with level 40 gives 0.5 x
  // 0.4 = 0.2, and master 150 with level 40 gives 1.0 x 0.4 = 0.4.
  const auto percent = [](Level l) { return static_cast<float>(std::min<Level>(l, 100)) / 100.0F; };
  return percent(master) * percent(level);
}

namespace {

// Stops the queue, if there is one, and lets go of it.
void release(std::optional<sound::PlaybackQueue>& layer) {
  // Leaves the optional empty, so a second call does nothing and hear_changes no longer counts the
  // layer as held.
  if (layer) {
    layer->stop();
    layer.reset();
  }
}

// The output's handle and stream are set and reset together; each use checks the one it reads.
std::expected<sound::PlaybackQueue, sound::QueueError> create_queue(
    const std::optional<sound::OutputHandle>& output) {
  // A missing handle becomes an ordinary queue error, so callers need one failure path and never
  // dereference an empty optional.
  if (!output) {
    return std::unexpected(sound::QueueError::no_device);
  }
  return output->create_queue();
}

}  // namespace

AudioEngine::AudioEngine(std::shared_ptr<sound::Host> host) : host_{std::move(host)} {}

// The order is spelled out because members are destroyed in reverse order of declaration, which
// would close the stream before the handle and the layers had gone.
AudioEngine::~AudioEngine() {
  release(binaural_layer_);
  release(ambient_layer_);
  release(music_layer_);
  loaded_station_.reset();
  loaded_track_.reset();
  output_handle_.reset();
  output_stream_.reset();
}

void AudioEngine::collect() const {
  if (output_handle_) {
    output_handle_->collect();
  }
}

// Repeated calls are cheap: an open stream returns at once, even while its device is away. The
// members are assigned only after the stream has started, so a failure leaves both empty and the
// next call begins afresh.
std::expected<void, std::string> AudioEngine::ensure_output() {
  if (output_stream_) {
    return {};
  }
  const auto device = host_->default_output_device();
  if (!device) {
    return std::unexpected("No audio output device was found.");
  }
  const auto fail = [](const sound::OpenError& error) {
    return std::unexpected("Could not open the audio device: " + error.text());
  };
  const auto format = device->default_output_format();
  if (!format) {
    return fail(format.error());
  }
  auto stream = device->build_output_stream(*format);
  if (!stream) {
    return fail(stream.error());
  }
  // Applied before the start and without a ramp, so a fade gain set while no output existed holds
  // from the first sample.
  stream->set_output_gain(fade_gain_, std::chrono::milliseconds{0});
  stream->watch(output_watcher_);
  if (auto started = stream->play(); !started) {
    return fail(started.error());
  }
  // The handle must be taken before the next line moves the stream away.
  output_handle_ = stream->handle();
  output_stream_ = std::move(*stream);
  return {};
}

std::expected<void, std::string> AudioEngine::set_station(Station station, Level master,
                                                          Level ambient, Level binaural,
                                                          bool playing) {
  // The result is held while hear_changes runs, because a failed load can also leave stopped
  // queues to collect.
  auto loaded = load_station(station, master, ambient, binaural, playing);
  hear_changes();
  return loaded;
}

std::expected<void, std::string> AudioEngine::load_station(Station station, Level master,
                                                           Level ambient, Level binaural,
                                                           bool playing) {
  collect();
  // A station that is already built is kept, so its tones run on without a break. The levels and
  // `playing` are ignored here; play applies both itself afterwards.
  if (loaded_station_ && *loaded_station_ == station && binaural_layer_ && ambient_layer_) {
    return {};
  }
  // Only the record is set. With both layers still empty, the check above cannot match later, so a
  // load after the output opens builds them.
  if (!output_stream_) {
    loaded_station_ = station;
    return {};
  }
  auto binaural_queue = create_queue(output_handle_);
  if (!binaural_queue) {
    return std::unexpected("Could not create the binaural layer: " +
                           sound::to_text(binaural_queue.error()));
  }
  auto ambient_queue = create_queue(output_handle_);
  if (!ambient_queue) {
    // From here to the swap, each failure stops only the new queues; the engine's own layers have
    // not been touched.
    binaural_queue->stop();
    return std::unexpected("Could not create the ambient layer: " +
                           sound::to_text(ambient_queue.error()));
  }
  if (auto appended = binaural_queue->append(std::make_unique<BinauralBeat>(station.beat_hz));
      !appended) {
    binaural_queue->stop();
    ambient_queue->stop();
    return std::unexpected("Could not create the binaural layer: " +
                           sound::to_text(appended.error()));
  }
  if (auto appended = ambient_queue->append(std::make_unique<AmbientTone>(station.ambient_hz));
      !appended) {
    binaural_queue->stop();
    ambient_queue->stop();
    return std::unexpected("Could not create the ambient layer: " +
                           sound::to_text(appended.error()));
  }
  binaural_queue->set_volume(layer_gain(master, binaural));
  ambient_queue->set_volume(layer_gain(master, ambient));
  if (!playing) {
    binaural_queue->pause();
    ambient_queue->pause();
  }
  // The new layers sound before the old ones stop.
  std::optional<sound::PlaybackQueue> old_binaural =
      std::exchange(binaural_layer_, std::move(*binaural_queue));
  release(old_binaural);
  std::optional<sound::PlaybackQueue> old_ambient =
      std::exchange(ambient_layer_, std::move(*ambient_queue));
  release(old_ambient);
  // Recorded last, so after a failure the record still names the station whose layers are in
  // place.
  loaded_station_ = station;
  return {};
}

std::expected<void, std::string> AudioEngine::set_music_track(std::optional<Track> track,
                                                              sound::SharedBytes audio,
                                                              Level master, Level music,
                                                              bool start) {
  auto loaded = load_music_track(std::move(track), std::move(audio), master, music, start);
  hear_changes();
  return loaded;
}

std::expected<void, std::string> AudioEngine::load_music_track(std::optional<Track> track,
                                                               sound::SharedBytes audio,
                                                               Level master, Level music,
                                                               bool start) {
  collect();
  if (!loaded_track_ && !track) {
    return {};
  }
  if (loaded_track_ && !track) {
    remove_music();
    return {};
  }
  // Both returns above cover an empty `track`, so it holds a value here. The same song is kept if
  // its layer exists or if there is no output to build on. A song recorded before the output
  // opened has no layer, so once the output is open it falls through and is built.
  if (loaded_track_ && *loaded_track_ == *track && (music_layer_ || !output_stream_)) {
    return {};
  }
  return build_music(*track, std::move(audio), master, music, start);
}

void AudioEngine::remove_music() {
  // Layers are created only on an open output, so without one there is just the record to clear.
  if (output_stream_) {
    release(music_layer_);
  }
  loaded_track_.reset();
}

std::expected<void, std::string> AudioEngine::build_music(const Track& track,
                                                          sound::SharedBytes audio, Level master,
                                                          Level music, bool start) {
  // Unlike load_station, this opens the output itself when the song is to start at once.
  if (!output_stream_ && start) {
    if (auto opened = ensure_output(); !opened) {
      return opened;
    }
  }
  // The bytes are not kept with the record, so the call that finally builds the layer must bring
  // them again.
  if (!output_stream_) {
    loaded_track_ = track;
    return {};
  }
  auto queue = create_queue(output_handle_);
  if (!queue) {
    return std::unexpected("Could not create the music layer: " + sound::to_text(queue.error()));
  }
  if (!audio) {
    queue->stop();
    return std::unexpected(fmt::format("Audio for '{}' has not finished loading.", track.title));
  }
  // For a downloaded song, audio_from has already had sound::prepare do the part that grows with
  // the file, which keeps this step short on the UI thread.
  auto decoded = sound::decode(std::move(audio));
  if (!decoded) {
    queue->stop();
    return std::unexpected(
        fmt::format("Could not decode '{}': {}", track.title, decoded.error().text()));
  }
  if (auto appended = queue->append(sound::repeat_forever(std::move(*decoded))); !appended) {
    queue->stop();
    return std::unexpected("Could not create the music layer: " + sound::to_text(appended.error()));
  }
  queue->set_volume(layer_gain(master, music));
  if (!start) {
    queue->pause();
  }
  // The old song stays in place through decoding and every failure above, and is stopped only once
  // its successor is installed.
  std::optional<sound::PlaybackQueue> old = std::exchange(music_layer_, std::move(*queue));
  release(old);
  loaded_track_ = track;
  return {};
}

std::expected<void, std::string> AudioEngine::play(Station station, std::optional<Track> track,
                                                   sound::SharedBytes audio, Level master,
                                                   Level ambient, Level binaural, Level music) {
  // Tested before anything is opened or changed. It applies even when the song is already loaded,
  // so resuming after a pause needs the bytes too.
  if (track && !audio) {
    return std::unexpected("Wait for the selected song to finish loading.");
  }
  // Must precede the loads: without an output, load_station would record the station and report
  // success with nothing to hear.
  if (auto opened = ensure_output(); !opened) {
    return opened;
  }
  // The lambda catches the early returns, so the reconnect and hear_changes below run even if a
  // load fails. If the song fails, a background built just before it stays in place.
  auto played = [&]() -> std::expected<void, std::string> {
    if (auto background = load_station(station, master, ambient, binaural, true); !background) {
      return background;
    }
    if (auto song = load_music_track(std::move(track), std::move(audio), master, music, true);
        !song) {
      return song;
    }
    // Layers the loads kept may still have old levels or be paused, so every existing layer gets
    // its volume and is resumed.
    apply_volumes(master, ambient, binaural, music);
    for (auto* layer : {&binaural_layer_, &ambient_layer_, &music_layer_}) {
      if (*layer) {
        (*layer)->resume();
      }
    }
    return {};
  }();
  // The layers are ready for the return; the listener asked for sound, so ask for it now.
  if (output_stream_ && output_lost()) {
    output_stream_->reconnect_now();
  }
  hear_changes();
  return played;
}

// The device holds a stretch of mix ahead of what is heard: have it mixed again, so a change is
// heard now rather than once that stretch has played. The audio thread lets go of the queues the
// change stopped in that mixing; only then can they, and the songs they hold, be freed, so a
// change that stopped one waits for it rather than leave a song in memory until the next call.
void AudioEngine::hear_changes() {
  if (output_stream_) {
    output_stream_->rerender_queued();
  }
  collect();
  // More live queues than held layers means a stopped one has not been let go. After a song change
  // with all three layers, three are held while four can still be live, so this waits; a volume
  // change leaves three and three, and it does not.
  const auto held = static_cast<std::size_t>(binaural_layer_.has_value()) +
                    static_cast<std::size_t>(ambient_layer_.has_value()) +
                    static_cast<std::size_t>(music_layer_.has_value());
  if (output_stream_ && output_handle_ && output_handle_->live_queues() > held) {
    output_stream_->await_rerender();
    collect();
  }
}

void AudioEngine::set_volumes(Level master, Level ambient, Level binaural, Level music) {
  apply_volumes(master, ambient, binaural, music);
  hear_changes();
}

// A layer that does not exist is skipped and its level is not remembered; the call that builds it
// passes the level again.
void AudioEngine::apply_volumes(Level master, Level ambient, Level binaural, Level music) {
  if (ambient_layer_) {
    ambient_layer_->set_volume(layer_gain(master, ambient));
  }
  if (binaural_layer_) {
    binaural_layer_->set_volume(layer_gain(master, binaural));
  }
  if (music_layer_) {
    music_layer_->set_volume(layer_gain(master, music));
  }
}

void AudioEngine::set_fade_gain(float gain, std::chrono::milliseconds ramp) {
  // Stored at once as the target: during a ramp from 1.0 to 0.0, fade_gain() already returns 0.0.
  // ensure_output reads it when a stream is opened later.
  fade_gain_ = gain;
  if (output_stream_) {
    output_stream_->set_output_gain(gain, ramp);
  }
  hear_changes();
}

bool AudioEngine::output_lost() const noexcept {
  return output_stream_ && !output_stream_->device_present();
}

void AudioEngine::watch_output(std::function<void()> changed) {
  // Kept as well as passed on, so ensure_output can give it to a stream opened afterwards.
  output_watcher_ = std::move(changed);
  if (output_stream_) {
    output_stream_->watch(output_watcher_);
  }
}

// The layers and loaded records remain, so play with the same station and song resumes them where
// they paused.
void AudioEngine::pause() {
  for (auto* layer : {&binaural_layer_, &ambient_layer_, &music_layer_}) {
    if (*layer) {
      (*layer)->pause();
    }
  }
  hear_changes();
}

// Clearing the layers and records makes the next play build everything anew, with the song from
// its beginning. The output stays open. No layer is held afterwards, so hear_changes waits if any
// stopped queue is still live.
void AudioEngine::stop() {
  release(binaural_layer_);
  release(ambient_layer_);
  release(music_layer_);
  loaded_station_.reset();
  loaded_track_.reset();
  hear_changes();
}

}  // namespace velmora
