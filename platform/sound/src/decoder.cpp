#include <dlfcn.h>
#include <mpg123.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>
#include <velmora/sound/decoder.hpp>

#include "spsc_ring.hpp"

// libsndfile decodes MP3 through an mpg123 handle it creates itself and never tells to be quiet,
// so mpg123 prints warnings on damaged streams. This wrapper of mpg123_new quiets every handle; it
// lives here, next to the code the program calls, so the linker always keeps it.
extern "C" mpg123_handle* mpg123_new(const char* decoder, int* error) {
  using New = mpg123_handle* (*)(const char*, int*);
  static const New real = reinterpret_cast<New>(dlsym(RTLD_NEXT, "mpg123_new"));
  if (real == nullptr) {
    if (error != nullptr) {
      *error = MPG123_ERR;
    }
    return nullptr;
  }
  mpg123_handle* handle = real(decoder, error);
  if (handle != nullptr) {
    mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  }
  return handle;
}

namespace velmora::sound {

std::string DecodeError::text() const {
  switch (kind) {
    case Kind::unrecognized_format:
      return "Unrecognized format";
    case Kind::no_streams:
      return "No streams";
    case Kind::reset_required:
      return "Reset required";
    case Kind::decoder:
      return description;
  }
  return description;
}

namespace {

// Reads the shared bytes in place: libsndfile's virtual I/O over a position of our own.
struct MemoryReader {
  const std::vector<std::uint8_t>* bytes = nullptr;
  sf_count_t position = 0;

  static sf_count_t size(void* self) {
    return static_cast<sf_count_t>(static_cast<MemoryReader*>(self)->bytes->size());
  }
  static sf_count_t seek(sf_count_t offset, int whence, void* self) {
    auto& r = *static_cast<MemoryReader*>(self);
    const auto end = static_cast<sf_count_t>(r.bytes->size());
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? r.position : end;
    r.position = std::clamp<sf_count_t>(base + offset, 0, end);
    return r.position;
  }
  static sf_count_t read(void* out, sf_count_t count, void* self) {
    auto& r = *static_cast<MemoryReader*>(self);
    const auto end = static_cast<sf_count_t>(r.bytes->size());
    const sf_count_t n = std::clamp<sf_count_t>(count, 0, end - r.position);
    if (n > 0) {
      std::memcpy(out, r.bytes->data() + r.position, static_cast<std::size_t>(n));
    }
    r.position += n;
    return n;
  }
  static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t tell(void* self) { return static_cast<MemoryReader*>(self)->position; }
};

SF_VIRTUAL_IO virtual_io() {
  return SF_VIRTUAL_IO{&MemoryReader::size, &MemoryReader::seek, &MemoryReader::read,
                       &MemoryReader::write, &MemoryReader::tell};
}

struct SndfileCloser {
  void operator()(SNDFILE* file) const noexcept { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

// An open pass over the bytes. The reader must stay at one address while the file is open.
struct Pass {
  std::unique_ptr<MemoryReader> reader;
  SndfilePtr file;
  SF_INFO info{};
};

std::expected<Pass, DecodeError> open_pass(const SharedBytes& bytes) {
  Pass pass;
  pass.reader = std::make_unique<MemoryReader>(MemoryReader{bytes.get(), 0});
  SF_VIRTUAL_IO io = virtual_io();
  // libsndfile keeps the error of a failed open in one global that every open resets, and songs
  // reopen on their decoding workers at any time: open and read the error as one step. Never on
  // the audio thread.
  static std::mutex opening;
  const std::lock_guard lock{opening};
  pass.file.reset(sf_open_virtual(&io, SFM_READ, &pass.info, pass.reader.get()));
  if (!pass.file) {
    if (sf_error(nullptr) == SF_ERR_UNRECOGNISED_FORMAT) {
      return std::unexpected(DecodeError{DecodeError::Kind::unrecognized_format, {}});
    }
    return std::unexpected(DecodeError{DecodeError::Kind::decoder, sf_strerror(nullptr)});
  }
  if (pass.info.channels <= 0 || pass.info.samplerate <= 0 || pass.info.frames <= 0) {
    return std::unexpected(DecodeError{DecodeError::Kind::no_streams, {}});
  }
  return pass;
}

// About three seconds at 44.1 kHz, topped up twice a second: each wake-up of the worker costs a
// few context switches, which on a small machine weigh more than the decoding they start, so it
// wakes rarely and decodes a lot each time. The ring still holds more than two seconds when the
// worker wakes, which rides out a very late wake-up.
constexpr std::size_t RING_FRAMES = 131072;
constexpr std::size_t CHUNK_FRAMES = 8192;
constexpr auto WORKER_PERIOD = std::chrono::milliseconds{500};
constexpr auto MIN_PERIOD = std::chrono::milliseconds{5};
// What decode() reads before it returns (on the caller's thread): enough to tell a song that
// decodes from one that does not, and for the worker to start well ahead of the callback.
constexpr std::size_t FIRST_FRAMES = 32768;

}  // namespace

struct Decoder::Private {
  SharedBytes bytes;
  Pass pass;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  sf_count_t frames = 0;
  detail::SpscRing<float> ring;
  std::vector<float> chunk;  // worker only
  std::atomic<bool> repeat{false};
  std::atomic<bool> finished{false};  // the worker will push nothing more
  std::atomic<std::size_t> underruns{0};
  std::atomic<std::size_t> restarts{0};
  std::mutex mutex;  // only for the worker's sleep, never taken on the audio thread
  std::condition_variable_any wake;
  std::jthread worker;

  Private(SharedBytes b, Pass p)
      : bytes{std::move(b)},
        pass{std::move(p)},
        channels{static_cast<std::uint16_t>(pass.info.channels)},
        rate{static_cast<std::uint32_t>(pass.info.samplerate)},
        frames{pass.info.frames},
        ring{RING_FRAMES * channels},
        chunk(CHUNK_FRAMES * channels) {}

  // Decodes one chunk into the ring; false at the end of the song (after starting over if it
  // repeats). Never called by two threads at once.
  bool decode_chunk() {
    const std::size_t space_frames = ring.write_space() / channels;
    const std::size_t want = std::min(space_frames, CHUNK_FRAMES);
    if (want == 0) {
      return true;
    }
    const sf_count_t got =
        sf_readf_float(pass.file.get(), chunk.data(), static_cast<sf_count_t>(want));
    if (got > 0) {
      ring.push(std::span<const float>{chunk.data(), static_cast<std::size_t>(got) * channels});
      return true;
    }
    if (!repeat.load(std::memory_order_relaxed)) {
      return false;
    }
    // Start over with a fresh decoder on the same bytes: no seeking quirks, and each pass begins
    // exactly at the start. The bytes opened once, so they open again.
    auto again = open_pass(bytes);
    if (!again) {
      return false;
    }
    pass = std::move(*again);
    restarts.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  void run(const std::stop_token& stop) {
    std::size_t empty_passes = 0;
    auto period = WORKER_PERIOD;
    while (!stop.stop_requested()) {
      const std::size_t before = ring.write_space();
      if (!decode_chunk()) {
        break;
      }
      // A song that restarts but decodes nothing would spin: give up after a few such passes.
      empty_passes = ring.write_space() == before && before >= channels ? empty_passes + 1 : 0;
      if (empty_passes > 3) {
        break;
      }
      if (ring.write_space() < CHUNK_FRAMES * channels) {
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
          const double half = static_cast<double>(ring.capacity() / 2);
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
  return p_->rate;
}
std::optional<std::size_t> Decoder::current_frame_len() const noexcept {
  return std::nullopt;
}

std::optional<std::chrono::duration<double>> Decoder::total_duration() const noexcept {
  if (p_->repeat.load(std::memory_order_relaxed) || p_->frames == SF_COUNT_MAX) {
    return std::nullopt;
  }
  return std::chrono::duration<double>{static_cast<double>(p_->frames) /
                                       static_cast<double>(p_->rate)};
}

std::expected<void, SeekError> Decoder::try_seek(std::chrono::duration<double>) {
  return std::unexpected(SeekError::not_supported);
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

std::expected<std::unique_ptr<Decoder>, DecodeError> decode(SharedBytes bytes) {
  if (!bytes) {
    return std::unexpected(DecodeError{DecodeError::Kind::unrecognized_format, {}});
  }
  auto pass = open_pass(bytes);
  if (!pass) {
    return std::unexpected(pass.error());
  }
  auto p = std::make_unique<Decoder::Private>(std::move(bytes), std::move(*pass));
  // A file can open and still decode nothing (a cut-off Ogg stream claims endless frames), so the
  // start of the song is read here, where failing is still possible.
  while (p->ring.read_available() < FIRST_FRAMES * p->channels) {
    const std::size_t want =
        std::min(CHUNK_FRAMES, FIRST_FRAMES - p->ring.read_available() / p->channels);
    const sf_count_t got =
        sf_readf_float(p->pass.file.get(), p->chunk.data(), static_cast<sf_count_t>(want));
    if (got <= 0) {
      break;
    }
    p->ring.push(
        std::span<const float>{p->chunk.data(), static_cast<std::size_t>(got) * p->channels});
  }
  if (p->ring.read_available() == 0) {
    if (sf_error(p->pass.file.get()) != SF_ERR_NO_ERROR) {
      return std::unexpected(
          DecodeError{DecodeError::Kind::decoder, sf_strerror(p->pass.file.get())});
    }
    return std::unexpected(DecodeError{DecodeError::Kind::no_streams, {}});
  }
  return std::make_unique<Decoder>(std::move(p));
}

std::unique_ptr<Source> repeat_forever(std::unique_ptr<Decoder> decoded) {
  decoded->set_repeat(true);
  return decoded;
}

}  // namespace velmora::sound
