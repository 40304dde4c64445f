#pragma once
// What the decoding worker (decoder.cpp) asks of each decoder library: mp3_decoder.cpp for MP3
// through libmpg123, sndfile_decoder.cpp for Ogg Vorbis, FLAC, WAV and the rest through libsndfile.
// A library probes a song once, learning its Layout and refusing a file cut short, then opens as
// many passes over it as the song is played. Both read the shared bytes in place, never copy them,
// and run on decode()'s or prepare()'s caller or on the song's worker: never on the audio thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <velmora/sound/decoder.hpp>

namespace velmora::sound::detail {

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

inline DecodeError decoder_error(std::string text) {
  return DecodeError{DecodeError::Kind::decoder, std::move(text)};
}

inline std::string seconds_text(std::uint64_t frames, std::uint32_t rate) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f",
                static_cast<double>(frames) / static_cast<double>(rate));
  return text.data();
}

// The song's layout, or why it is not played: unrecognized_format when the library finds nothing
// it can read (for MP3: no MPEG frame anywhere), no_streams when it holds no audio, a decoder
// error naming the length a file cut short declares.
std::expected<Layout, DecodeError> probe_mp3(const SharedBytes& bytes);
std::expected<Layout, DecodeError> probe_sndfile(const SharedBytes& bytes);

// A new pass from the first sample of a song the same library probed as `layout`.
std::expected<std::unique_ptr<Pass>, DecodeError> open_mp3_pass(const SharedBytes& bytes,
                                                                const Layout& layout);
std::expected<std::unique_ptr<Pass>, DecodeError> open_sndfile_pass(const SharedBytes& bytes,
                                                                    const Layout& layout);

}  // namespace velmora::sound::detail
