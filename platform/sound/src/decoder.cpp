#include <mpg123.h>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <velmora/sound/decoder.hpp>

#include "spsc_ring.hpp"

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

DecodeError decoder_error(std::string text) {
  return DecodeError{DecodeError::Kind::decoder, std::move(text)};
}

std::string seconds_text(std::uint64_t frames, std::uint32_t rate) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f",
                static_cast<double>(frames) / static_cast<double>(rate));
  return text.data();
}

// A song looped faster than about ten times a second is heard as a buzz at the loop rate, not as
// the song: such a file is refused rather than played.
constexpr std::uint32_t SHORTEST_SONG_DIVISOR = 10;

DecodeError too_short(std::uint64_t frames, std::uint32_t rate) {
  return decoder_error("The song is too short to play: " + std::to_string(frames * 1000 / rate) +
                       " ms of audio");
}

// One read of the song from its first sample to its last. Each pass of a repeating song is a new
// one over the same bytes: no seeking quirks, and each pass starts exactly at the beginning.
class Pass {
 public:
  Pass() = default;
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  Pass(Pass&&) = delete;
  Pass& operator=(Pass&&) = delete;
  virtual ~Pass() = default;
  // Interleaved frames written to out (room for `frames`); 0 at the end of the song.
  virtual std::size_t read(float* out, std::size_t frames) = 0;
};

// What every pass of one song shares, learnt when the song was first opened.
struct Layout {
  enum class Library { mpg123, sndfile };
  Library library = Library::sndfile;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  // Frames each pass delivers, when the file tells (a cut-off Ogg stream does not).
  std::optional<std::uint64_t> frames;
  // Frames dropped from the front of each pass: the encoder's and decoder's delay of an MP3 that
  // does not declare its own.
  std::uint64_t lead = 0;
};

// ---- MP3, through a libmpg123 handle of our own -------------------------------------------------

struct MemoryCursor {
  const std::vector<std::uint8_t>* bytes = nullptr;
  std::size_t position = 0;

  static ssize_t read(void* self, void* out, std::size_t count) {
    auto& c = *static_cast<MemoryCursor*>(self);
    const std::size_t n = std::min(count, c.bytes->size() - c.position);
    if (n > 0) {
      std::memcpy(out, c.bytes->data() + c.position, n);
    }
    c.position += n;
    return static_cast<ssize_t>(n);
  }
  static off_t seek(void* self, off_t offset, int whence) {
    auto& c = *static_cast<MemoryCursor*>(self);
    const auto end = static_cast<off_t>(c.bytes->size());
    const off_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? static_cast<off_t>(c.position)
                                            : end;
    const off_t target = base + offset;
    if (target < 0 || target > end) {
      return -1;
    }
    c.position = static_cast<std::size_t>(target);
    return target;
  }
};

struct Mpg123Deleter {
  void operator()(mpg123_handle* handle) const noexcept { mpg123_delete(handle); }
};
using Mpg123Ptr = std::unique_ptr<mpg123_handle, Mpg123Deleter>;

// An open MP3 stream. The cursor must stay at one address while the handle reads through it.
struct Mp3Stream {
  std::unique_ptr<MemoryCursor> cursor;
  Mpg123Ptr handle;
  long rate = 0;
  int channels = 0;
};

std::expected<Mp3Stream, DecodeError> open_mp3(const SharedBytes& bytes) {
  Mp3Stream s;
  s.cursor = std::make_unique<MemoryCursor>(MemoryCursor{bytes.get(), 0});
  int error = MPG123_OK;
  s.handle.reset(mpg123_new(nullptr, &error));
  if (!s.handle) {
    return std::unexpected(decoder_error(mpg123_plain_strerror(error)));
  }
  mpg123_handle* h = s.handle.get();
  // Quiet: nothing may reach stderr. Gapless: the LAME/Info tag's encoder delay and padding are
  // trimmed by mpg123. No Frankenstein streams: a second stream glued on is not the same song.
  mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS | MPG123_NO_FRANKENSTEIN, 0.0);
  mpg123_format_none(h);
  const long* rates = nullptr;
  std::size_t rate_count = 0;
  mpg123_rates(&rates, &rate_count);
  for (std::size_t i = 0; i < rate_count; ++i) {
    mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  }
  if (mpg123_replace_reader_handle(h, &MemoryCursor::read, &MemoryCursor::seek, nullptr) !=
          MPG123_OK ||
      mpg123_open_handle(h, s.cursor.get()) != MPG123_OK) {
    return std::unexpected(decoder_error(mpg123_strerror(h)));
  }
  int encoding = 0;
  if (mpg123_getformat(h, &s.rate, &s.channels, &encoding) != MPG123_OK || s.rate <= 0 ||
      s.channels <= 0) {
    // No MPEG frame anywhere in the data.
    return std::unexpected(DecodeError{DecodeError::Kind::unrecognized_format, {}});
  }
  return s;
}

// LAME, by far the most common encoder, delays the signal by 576 frames and mpg123's synthesis by
// 529 more. A file with a LAME/Info tag says so and mpg123 trims it; one without says nothing, and
// for a LAME-made file these 1105 frames decode to near-silence, heard as a hole at each loop.
constexpr std::uint64_t UNTAGGED_MP3_LEAD = 576 + 529;
// The padding an untagged file ends with is unknown; it decodes to near-silence within the last
// frames, but with the codec's ringing in it: measured on LAME at 128 kbit/s, -45 dB below the
// song's level after a pure tone, -27 dB after noise, fading within 4 ms. Trailing frames below
// -26 dB of the loudest in the window (-60 dBFS at least) are dropped: what is left of the ringing
// lasts a fraction of a millisecond. Real music that quiet at the very end (the last 50 ms of a
// fade-out at most) is lost, unheard.
constexpr float UNTAGGED_MP3_TAIL_RATIO = 0.05F;
constexpr float UNTAGGED_MP3_TAIL_FLOOR = 0.001F;
constexpr std::uint64_t UNTAGGED_MP3_TAIL_WINDOW = 2 * 1152;

// Frames of near-silence an untagged MP3 of `length` frames ends with, at most the window.
std::uint64_t quiet_tail(Mp3Stream& s, std::uint64_t length) {
  mpg123_handle* h = s.handle.get();
  const std::uint64_t from =
      length > UNTAGGED_MP3_TAIL_WINDOW ? length - UNTAGGED_MP3_TAIL_WINDOW : 0;
  if (mpg123_seek(h, static_cast<off_t>(from), SEEK_SET) < 0) {
    return 0;
  }
  const auto channels = static_cast<std::size_t>(s.channels);
  // The seek lands within a frame of the target; a little more room than the window is kept.
  std::vector<float> tail((UNTAGGED_MP3_TAIL_WINDOW + 2 * 1152) * channels);
  std::size_t filled = 0;
  for (;;) {
    if (filled == tail.size()) {
      // Longer than the window: the seek went astray; the end is not where it was looked for.
      return 0;
    }
    std::size_t bytes = 0;
    const int status = mpg123_read(h, reinterpret_cast<unsigned char*>(tail.data() + filled),
                                   (tail.size() - filled) * sizeof(float), &bytes);
    filled += bytes / sizeof(float);
    if (status != MPG123_OK && status != MPG123_NEW_FORMAT) {
      break;
    }
  }
  tail.resize(filled - filled % channels);
  float peak = 0.0F;
  for (const float v : tail) {
    peak = std::max(peak, std::fabs(v));
  }
  const float floor = std::max(UNTAGGED_MP3_TAIL_FLOOR, peak * UNTAGGED_MP3_TAIL_RATIO);
  std::uint64_t quiet = 0;
  for (std::size_t f = tail.size() / channels; f > 0 && quiet < UNTAGGED_MP3_TAIL_WINDOW; --f) {
    const float* frame = tail.data() + (f - 1) * channels;
    if (!std::all_of(frame, frame + channels, [floor](float v) { return std::fabs(v) < floor; })) {
      break;
    }
    ++quiet;
  }
  return quiet;
}

std::expected<Layout, DecodeError> probe_mp3(const SharedBytes& bytes) {
  auto s = open_mp3(bytes);
  if (!s) {
    return std::unexpected(s.error());
  }
  mpg123_handle* h = s->handle.get();
  long delay = -1;
  double unused = 0.0;
  mpg123_getstate(h, MPG123_ENC_DELAY, &delay, &unused);
  const bool tagged = delay >= 0;
  // A tag states the song's length; scanning counts the frames really there.
  const off_t declared = mpg123_length(h);
  if (mpg123_scan(h) != MPG123_OK) {
    return std::unexpected(decoder_error(mpg123_strerror(h)));
  }
  const off_t present = mpg123_length(h);
  if (present <= 0) {
    return std::unexpected(DecodeError{DecodeError::Kind::no_streams, {}});
  }
  Layout layout{Layout::Library::mpg123, static_cast<std::uint16_t>(s->channels),
                static_cast<std::uint32_t>(s->rate), static_cast<std::uint64_t>(present), 0};
  // More than one MPEG frame missing from what the tag declares: the file was cut short.
  if (tagged && declared > present + 1152) {
    return std::unexpected(
        decoder_error("The file ends before the " +
                      seconds_text(static_cast<std::uint64_t>(declared), layout.rate) +
                      " s of audio it declares"));
  }
  if (!tagged) {
    const auto length = static_cast<std::uint64_t>(present);
    const std::uint64_t lead = std::min(UNTAGGED_MP3_LEAD, length);
    const std::uint64_t tail = std::min(quiet_tail(*s, length), length - lead);
    layout.lead = lead;
    layout.frames = length - lead - tail;
  }
  return layout;
}

class Mp3Pass final : public Pass {
 public:
  Mp3Pass(Mp3Stream stream, const Layout& layout)
      : s_{std::move(stream)}, skip_{layout.lead}, left_{layout.frames.value_or(0)} {}

  std::size_t read(float* out, std::size_t frames) override {
    const auto channels = static_cast<std::size_t>(s_.channels);
    std::size_t done = 0;
    while (done < frames && left_ > 0 && !ended_) {
      const std::size_t want = std::min<std::uint64_t>(frames - done, left_ + skip_);
      std::size_t bytes = 0;
      const int status =
          mpg123_read(s_.handle.get(), reinterpret_cast<unsigned char*>(out + done * channels),
                      want * channels * sizeof(float), &bytes);
      std::size_t got = bytes / sizeof(float) / channels;
      if (skip_ > 0) {
        const std::size_t dropped = std::min<std::uint64_t>(skip_, got);
        std::memmove(out + done * channels, out + (done + dropped) * channels,
                     (got - dropped) * channels * sizeof(float));
        skip_ -= dropped;
        got -= dropped;
      }
      got = std::min<std::uint64_t>(got, left_);
      done += got;
      left_ -= got;
      if (status == MPG123_NEW_FORMAT) {
        long rate = 0;
        int channels_now = 0;
        int encoding = 0;
        mpg123_getformat(s_.handle.get(), &rate, &channels_now, &encoding);
        ended_ = rate != s_.rate || channels_now != s_.channels;
      } else if (status != MPG123_OK) {
        ended_ = true;
      }
    }
    return done;
  }

 private:
  Mp3Stream s_;
  std::uint64_t skip_;
  std::uint64_t left_;
  bool ended_ = false;
};

// ---- Ogg Vorbis, FLAC, WAV and the rest, through libsndfile -------------------------------------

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

struct SndfileCloser {
  void operator()(SNDFILE* file) const noexcept { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

// An open file. The reader must stay at one address while the file is open.
struct SndStream {
  std::unique_ptr<MemoryReader> reader;
  SndfilePtr file;
  SF_INFO info{};
};

std::expected<SndStream, DecodeError> open_sndfile(const SharedBytes& bytes) {
  SndStream s;
  s.reader = std::make_unique<MemoryReader>(MemoryReader{bytes.get(), 0});
  SF_VIRTUAL_IO io{&MemoryReader::size, &MemoryReader::seek, &MemoryReader::read,
                   &MemoryReader::write, &MemoryReader::tell};
  // libsndfile keeps the error of a failed open in one global that every open resets, and songs
  // reopen on their decoding workers at any time: open and read the error as one step. Never on
  // the audio thread.
  static std::mutex opening;
  const std::lock_guard lock{opening};
  s.file.reset(sf_open_virtual(&io, SFM_READ, &s.info, s.reader.get()));
  if (!s.file) {
    if (sf_error(nullptr) == SF_ERR_UNRECOGNISED_FORMAT) {
      return std::unexpected(DecodeError{DecodeError::Kind::unrecognized_format, {}});
    }
    return std::unexpected(decoder_error(sf_strerror(nullptr)));
  }
  if (s.info.channels <= 0 || s.info.samplerate <= 0 || s.info.frames <= 0) {
    return std::unexpected(DecodeError{DecodeError::Kind::no_streams, {}});
  }
  return s;
}

// The length a WAV-like file's data chunk declares, when it is not a placeholder left by a writer
// that could not seek back (0, or all ones).
std::optional<std::uint64_t> declared_data_bytes(SNDFILE* file) {
  SF_CHUNK_INFO wanted{};
  std::memcpy(wanted.id, "data", 4);
  wanted.id_size = 4;
  SF_CHUNK_ITERATOR* it = sf_get_chunk_iterator(file, &wanted);
  if (it == nullptr) {
    return std::nullopt;
  }
  SF_CHUNK_INFO found{};
  if (sf_get_chunk_size(it, &found) != SF_ERR_NO_ERROR || found.datalen == 0 ||
      found.datalen >= 0x7FFFF000U) {
    return std::nullopt;
  }
  return found.datalen;
}

// Bytes per sample of plain PCM; 0 for coded data.
std::uint64_t sample_bytes(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return 1;
    case SF_FORMAT_PCM_16:
      return 2;
    case SF_FORMAT_PCM_24:
      return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 4;
    case SF_FORMAT_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

std::expected<Layout, DecodeError> probe_sndfile(const SharedBytes& bytes) {
  auto s = open_sndfile(bytes);
  if (!s) {
    return std::unexpected(s.error());
  }
  Layout layout{Layout::Library::sndfile, static_cast<std::uint16_t>(s->info.channels),
                static_cast<std::uint32_t>(s->info.samplerate), std::nullopt, 0};
  // A cut-off Ogg stream claims endless frames; its length stays unknown.
  if (s->info.frames == SF_COUNT_MAX) {
    return layout;
  }
  layout.frames = static_cast<std::uint64_t>(s->info.frames);
  const std::string declared_length = "The file ends before the " +
                                      seconds_text(*layout.frames, layout.rate) +
                                      " s of audio it declares";
  // libsndfile shortens a WAV whose data chunk runs past the end of the file to what is there;
  // the chunk still tells what the file was meant to hold.
  if (const auto declared = declared_data_bytes(s->file.get());
      declared && *declared > bytes->size()) {
    const std::uint64_t frame_bytes = sample_bytes(s->info.format) * layout.channels;
    return std::unexpected(
        decoder_error(frame_bytes == 0 ? std::string{"The file ends before the audio it declares"}
                                       : "The file ends before the " +
                                             seconds_text(*declared / frame_bytes, layout.rate) +
                                             " s of audio it declares"));
  }
  // Elsewhere (FLAC, Ogg) the header's length is believed until the last frame it declares is
  // read: a file cut short fails to reach it. Cheap: the libraries seek by bisection.
  std::array<float, 64> probe{};
  const sf_count_t last = s->info.frames - 1;
  if (static_cast<std::size_t>(s->info.channels) > probe.size()) {
    return layout;
  }
  if (sf_seek(s->file.get(), last, SEEK_SET) != last ||
      sf_readf_float(s->file.get(), probe.data(), 1) != 1) {
    return std::unexpected(decoder_error(declared_length));
  }
  return layout;
}

class SndPass final : public Pass {
 public:
  SndPass(SndStream stream, const Layout& layout) : s_{std::move(stream)}, left_{layout.frames} {}

  std::size_t read(float* out, std::size_t frames) override {
    if (left_) {
      frames = std::min<std::uint64_t>(frames, *left_);
    }
    const sf_count_t got =
        frames == 0 ? 0 : sf_readf_float(s_.file.get(), out, static_cast<sf_count_t>(frames));
    if (got <= 0) {
      return 0;
    }
    if (left_) {
      *left_ -= static_cast<std::uint64_t>(got);
    }
    return static_cast<std::size_t>(got);
  }

 private:
  SndStream s_;
  std::optional<std::uint64_t> left_;
};

// ---- Telling the formats apart
// -------------------------------------------------------------------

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
  return sndfile_kind(*bytes) ? probe_sndfile(bytes) : probe_mp3(bytes);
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
  if (layout.library == Layout::Library::mpg123) {
    auto s = open_mp3(bytes);
    if (!s) {
      return std::unexpected(s.error());
    }
    return std::make_unique<Mp3Pass>(std::move(*s), layout);
  }
  auto s = open_sndfile(bytes);
  if (!s) {
    return std::unexpected(s.error());
  }
  return std::make_unique<SndPass>(std::move(*s), layout);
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
  std::size_t delivered = 0;  // samples handed to fill's caller; the audio thread's own
  std::mutex mutex;           // only for the worker's sleep, never taken on the audio thread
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
  return p_->layout.rate;
}

// The samples left until the song ends; a repeating song never ends and never changes format.
std::optional<std::size_t> Decoder::current_frame_len() const noexcept {
  if (p_->repeat.load(std::memory_order_relaxed) || !p_->layout.frames) {
    return std::nullopt;
  }
  const auto total = static_cast<std::size_t>(*p_->layout.frames) * p_->channels;
  return total - std::min(total, p_->delivered);
}

std::optional<std::chrono::duration<double>> Decoder::total_duration() const noexcept {
  if (p_->repeat.load(std::memory_order_relaxed) || !p_->layout.frames) {
    return std::nullopt;
  }
  return std::chrono::duration<double>{static_cast<double>(*p_->layout.frames) /
                                       static_cast<double>(p_->layout.rate)};
}

std::expected<void, SeekError> Decoder::try_seek(std::chrono::duration<double>) {
  return std::unexpected(SeekError::not_supported);
}

std::size_t Decoder::fill(std::span<float> out) noexcept {
  // Read `finished` first: if it is set, everything the worker pushed is visible to the pop.
  const bool done = p_->finished.load(std::memory_order_acquire);
  const std::size_t got = p_->ring.pop(out);
  p_->delivered += got;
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
  if (layout->frames && *layout->frames < layout->rate / SHORTEST_SONG_DIVISOR) {
    return std::unexpected(too_short(*layout->frames, layout->rate));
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
