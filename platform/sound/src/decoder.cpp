// Which library decodes a song (told by its opening bytes), the bounds every song must fit, the
// layouts prepare() learnt ahead, and the worker that decodes a song into its ring a little ahead
// of the audio thread. The libraries themselves are behind decoder_library.hpp.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <velmora/sound/decoder.hpp>

#include "decoder_library.hpp"
#include "spsc_ring.hpp"

namespace velmora::sound {

std::string DecodeError::text() const {
  switch (kind) {
    case Kind::unrecognized_format:
      return "Unrecognized format";
    case Kind::no_streams:
      return "No streams";
    case Kind::decoder:
      return description;
  }
  return description;
}

namespace {

using detail::decoder_error;
using detail::Layout;
using detail::Pass;

// A song looped faster than about ten times a second is heard as a buzz at the loop rate, not as
// the song: such a file is refused rather than played.
constexpr std::uint32_t SHORTEST_SONG_DIVISOR = 10;

DecodeError too_short(std::uint64_t frames, std::uint32_t rate) {
  return decoder_error("The song is too short to play: " + std::to_string(frames * 1000 / rate) +
                       " ms of audio");
}

// libsndfile recognises its formats by their opening bytes. Anything else goes to mpg123: an MP3
// need not start with a tag or even a frame, and libsndfile's own MP3 path would hand the data to
// an mpg123 handle we cannot quiet.
bool sndfile_kind(const std::vector<std::uint8_t>& bytes) {
  static constexpr std::array<std::string_view, 9> MAGICS{"RIFF", "RIFX", "RF64", "BW64", "OggS",
                                                          "fLaC", "FORM", ".snd", "caff"};
  if (bytes.size() < 4) {
    return false;
  }
  const std::string_view head{reinterpret_cast<const char*>(bytes.data()), 4};
  return std::find(MAGICS.begin(), MAGICS.end(), head) != MAGICS.end();
}

// A header may claim any rate and channel count, and the cost of resampling and mixing grows with
// both (a claimed 2 GHz takes seconds to prepare and more CPU than real time to play). Real songs
// stay well inside these bounds.
std::expected<void, DecodeError> check_format(std::uint32_t rate, std::uint16_t channels) {
  if (rate < MIN_SAMPLE_RATE || rate > MAX_SAMPLE_RATE) {
    return std::unexpected(decoder_error("The sample rate of " + std::to_string(rate) +
                                         " Hz is not between " + std::to_string(MIN_SAMPLE_RATE) +
                                         " and " + std::to_string(MAX_SAMPLE_RATE) + " Hz"));
  }
  if (channels < 1 || channels > MAX_CHANNELS) {
    return std::unexpected(decoder_error("The song has " + std::to_string(channels) +
                                         " channels; at most " + std::to_string(MAX_CHANNELS) +
                                         " are played"));
  }
  return {};
}

std::expected<Layout, DecodeError> probe_unprepared(const SharedBytes& bytes) {
  if (!bytes || bytes->empty()) {
    return std::unexpected(DecodeError{DecodeError::Kind::unrecognized_format, {}});
  }
  return sndfile_kind(*bytes) ? detail::probe_sndfile(bytes) : detail::probe_mp3(bytes);
}

// What prepare() learnt about the buffers that are still alive. A buffer is known by its address,
// confirmed by the weak handle: a new buffer at a freed one's address does not match.
struct Prepared {
  std::weak_ptr<const std::vector<std::uint8_t>> bytes;
  const std::vector<std::uint8_t>* address = nullptr;
  std::expected<Layout, DecodeError> layout;
};

struct PreparedSongs {
  std::mutex mutex;
  std::vector<Prepared> songs;
};

PreparedSongs& prepared_songs() {
  static PreparedSongs made;
  return made;
}

// Songs prepared and still referenced are few (the one chosen, perhaps the one before it).
constexpr std::size_t MAX_PREPARED = 8;

std::optional<std::expected<Layout, DecodeError>> prepared_layout(const SharedBytes& bytes) {
  auto& [mutex, songs] = prepared_songs();
  const std::lock_guard lock{mutex};
  for (const auto& song : songs) {
    if (song.address == bytes.get() && song.bytes.lock() == bytes) {
      return song.layout;
    }
  }
  return std::nullopt;
}

std::expected<Layout, DecodeError> probe(const SharedBytes& bytes) {
  if (bytes) {
    if (auto known = prepared_layout(bytes)) {
      return std::move(*known);
    }
  }
  auto layout = probe_unprepared(bytes);
  if (layout) {
    if (auto fits = check_format(layout->rate, layout->channels); !fits) {
      return std::unexpected(fits.error());
    }
  }
  return layout;
}

std::expected<std::unique_ptr<Pass>, DecodeError> open_pass(const SharedBytes& bytes,
                                                            const Layout& layout) {
  return layout.library == Layout::Library::mpg123 ? detail::open_mp3_pass(bytes, layout)
                                                   : detail::open_sndfile_pass(bytes, layout);
}

// About three seconds of 44.1 kHz stereo, topped up twice a second: each wake-up of the worker
// costs a few context switches, which on a small machine weigh more than the decoding they start,
// so it wakes rarely and decodes a lot each time. The ring still holds more than two seconds when
// the worker wakes, which rides out a very late wake-up. Sizes count samples, not frames, so what
// a song takes does not grow with the channels its header claims.
constexpr std::size_t RING_SAMPLES = 262144;
constexpr std::size_t CHUNK_SAMPLES = 16384;
constexpr auto WORKER_PERIOD = std::chrono::milliseconds{500};
constexpr auto MIN_PERIOD = std::chrono::milliseconds{5};
// What decode() reads before it returns (on the caller's thread): enough to tell a song that
// decodes from one that does not, and for the worker to start well ahead of the callback.
constexpr std::size_t FIRST_SAMPLES = 65536;

}  // namespace

struct Decoder::Private {
  SharedBytes bytes;
  Layout layout;
  std::unique_ptr<Pass> pass;
  std::uint16_t channels = 0;
  detail::SpscRing<float> ring;
  std::size_t chunk_frames = 1;
  std::vector<float> chunk;       // worker only
  std::uint64_t pass_frames = 0;  // worker only: frames the current pass has delivered
  std::atomic<bool> repeat{false};
  std::atomic<bool> finished{false};  // the worker will push nothing more
  std::atomic<std::size_t> underruns{0};
  std::atomic<std::size_t> restarts{0};
  std::mutex mutex;  // only for the worker's sleep, never taken on the audio thread
  std::condition_variable_any wake;
  std::jthread worker;

  Private(SharedBytes b, Layout l, std::unique_ptr<Pass> p)
      : bytes{std::move(b)},
        layout{l},
        pass{std::move(p)},
        channels{layout.channels},
        ring{std::max<std::size_t>(RING_SAMPLES, 2 * std::size_t{channels})},
        chunk_frames{std::max<std::size_t>(CHUNK_SAMPLES / channels, 1)},
        chunk(chunk_frames * channels) {}

  // Decodes one chunk into the ring; false at the end of the song (after starting over if it
  // repeats). Never called by two threads at once.
  bool decode_chunk() {
    const std::size_t want = std::min(ring.write_space() / channels, chunk_frames);
    if (want == 0) {
      return true;
    }
    const std::size_t got = pass->read(chunk.data(), want);
    if (got > 0) {
      ring.push(std::span<const float>{chunk.data(), got * channels});
      pass_frames += got;
      return true;
    }
    // A pass that ends before the length the file declares met damaged data on the way: the
    // song plays once, up to there, and then falls silent rather than loop a fragment.
    const bool whole = !layout.frames || pass_frames == *layout.frames;
    if (!repeat.load(std::memory_order_relaxed) || !whole || pass_frames == 0) {
      return false;
    }
    auto again = open_pass(bytes, layout);
    if (!again) {
      return false;
    }
    pass = std::move(*again);
    pass_frames = 0;
    restarts.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  void run(const std::stop_token& stop) {
    auto period = WORKER_PERIOD;
    while (!stop.stop_requested()) {
      if (!decode_chunk()) {
        break;
      }
      if (ring.write_space() < chunk.size()) {
        const std::size_t held = ring.capacity() - ring.write_space();
        const auto asleep = std::chrono::steady_clock::now();
        {
          std::unique_lock lock{mutex};
          wake.wait_for(lock, stop, period, [] { return false; });
        }
        // Wake next when about half the ring is gone at the pace it is being read, never later
        // than the period: a consumer faster than real time (an offline render) is kept fed.
        const std::size_t taken = held - (ring.capacity() - ring.write_space());
        if (taken > 0) {
          const std::chrono::duration<double> slept = std::chrono::steady_clock::now() - asleep;
          const double half = static_cast<double>(ring.capacity()) / 2.0;
          const auto next = std::chrono::duration_cast<std::chrono::milliseconds>(
              slept * half / static_cast<double>(taken));
          period = std::clamp(next, MIN_PERIOD, WORKER_PERIOD);
        }
      }
    }
    finished.store(true, std::memory_order_release);
  }
};

Decoder::Decoder(std::unique_ptr<Private> p) noexcept : p_{std::move(p)} {
  start_worker();
}

void Decoder::start_worker() {
  Private* self = p_.get();
  self->finished.store(false, std::memory_order_relaxed);
  self->worker = std::jthread{[self](const std::stop_token& stop) { self->run(stop); }};
}

Decoder::~Decoder() {
  if (p_->worker.joinable()) {
    p_->worker.request_stop();
    p_->worker.join();
  }
}

std::uint16_t Decoder::channels() const noexcept {
  return p_->channels;
}
std::uint32_t Decoder::sample_rate() const noexcept {
  return p_->layout.rate;
}

std::size_t Decoder::fill(std::span<float> out) noexcept {
  // Read `finished` first: if it is set, everything the worker pushed is visible to the pop.
  const bool done = p_->finished.load(std::memory_order_acquire);
  const std::size_t got = p_->ring.pop(out);
  if (got == out.size() || done) {
    return got;
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(got), out.end(), 0.0F);
  p_->underruns.fetch_add(out.size() - got, std::memory_order_relaxed);
  return out.size();
}

void Decoder::set_repeat(bool repeat) {
  // The worker may already have reached the end of a short song and quit: stop it, change the
  // rule, and let a new worker carry on from where the old one was.
  p_->worker.request_stop();
  p_->worker.join();
  p_->repeat.store(repeat, std::memory_order_relaxed);
  start_worker();
}

std::size_t Decoder::underrun_samples() const noexcept {
  return p_->underruns.load(std::memory_order_relaxed);
}

std::size_t Decoder::buffered_samples() const noexcept {
  return p_->ring.read_available();
}

bool Decoder::decoded_to_end() const noexcept {
  return p_->finished.load(std::memory_order_acquire);
}

std::size_t Decoder::passes_restarted() const noexcept {
  return p_->restarts.load(std::memory_order_relaxed);
}

// What a song must be to be played, decided here, where failing is still possible:
//  - it decodes at all: a file can open and still decode nothing;
//  - it is not cut short: a file whose header declares more audio than its data holds (half an
//    upload) is refused, not looped as a fragment. Where the header declares no length (an
//    untagged MP3, an Ogg stream) the readable audio is the song. Damage found later, while
//    playing, ends the song after its one pass;
//  - it lasts at least a tenth of a second: anything shorter loops into a buzz.
std::expected<std::unique_ptr<Decoder>, DecodeError> decode(SharedBytes bytes) {
  auto layout = probe(bytes);
  if (!layout) {
    return std::unexpected(layout.error());
  }
  if (const auto& frames = layout->frames;
      frames && *frames < layout->rate / SHORTEST_SONG_DIVISOR) {
    return std::unexpected(too_short(*frames, layout->rate));
  }
  auto pass = open_pass(bytes, *layout);
  if (!pass) {
    return std::unexpected(pass.error());
  }
  auto p = std::make_unique<Decoder::Private>(std::move(bytes), *layout, std::move(*pass));
  const std::size_t first = std::min(FIRST_SAMPLES, p->ring.capacity()) / p->channels;
  std::size_t frames = 0;
  bool ended = false;
  while (frames < first && !ended) {
    const std::size_t got =
        p->pass->read(p->chunk.data(), std::min(p->chunk_frames, first - frames));
    ended = got == 0;
    p->ring.push(std::span<const float>{p->chunk.data(), got * p->channels});
    frames += got;
  }
  p->pass_frames = frames;
  if (frames == 0) {
    return std::unexpected(DecodeError{DecodeError::Kind::no_streams, {}});
  }
  // A song of unknown length is measured by reading it.
  if (ended && !layout->frames && frames < layout->rate / SHORTEST_SONG_DIVISOR) {
    return std::unexpected(too_short(frames, layout->rate));
  }
  return std::make_unique<Decoder>(std::move(p));
}

std::expected<void, DecodeError> prepare(const SharedBytes& bytes) {
  auto layout = probe(bytes);
  if (bytes) {
    auto& [mutex, songs] = prepared_songs();
    const std::lock_guard lock{mutex};
    std::erase_if(songs, [](const Prepared& song) { return song.bytes.expired(); });
    if (songs.size() >= MAX_PREPARED) {
      songs.erase(songs.begin());
    }
    songs.push_back(Prepared{bytes, bytes.get(), layout});
  }
  if (!layout) {
    return std::unexpected(layout.error());
  }
  return {};
}

std::unique_ptr<Source> repeat_forever(std::unique_ptr<Decoder> decoded) {
  decoded->set_repeat(true);
  return decoded;
}

}  // namespace velmora::sound
