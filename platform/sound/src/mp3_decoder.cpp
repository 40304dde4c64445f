// MP3 through a libmpg123 handle of our own, reading the shared bytes through a cursor of ours.
// mpg123 is kept quiet (nothing reaches stderr) and gapless: a tagged file's encoder delay and
// padding are trimmed by mpg123, an untagged one's by the estimate below.

#include <mpg123.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>
#include <velmora/handle/c_handle.hpp>

#include "decoder_library.hpp"

namespace velmora::sound::detail {

namespace {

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

using Mpg123Ptr = handle::CHandle<mpg123_handle, mpg123_delete>;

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

}  // namespace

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

std::expected<std::unique_ptr<Pass>, DecodeError> open_mp3_pass(const SharedBytes& bytes,
                                                                const Layout& layout) {
  auto s = open_mp3(bytes);
  if (!s) {
    return std::unexpected(s.error());
  }
  return std::make_unique<Mp3Pass>(std::move(*s), layout);
}

}  // namespace velmora::sound::detail
