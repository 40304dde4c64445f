// Ogg Vorbis, FLAC, WAV and the rest through libsndfile, reading the shared bytes through its
// virtual I/O. Its MP3 path is never taken: decoder.cpp sends only the formats it recognises here.

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>
#include <velmora/handle/c_handle.hpp>

#include "decoder_library.hpp"

namespace velmora::sound::detail {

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

using SndfilePtr = handle::CHandle<SNDFILE, sf_close>;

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

}  // namespace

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

std::expected<std::unique_ptr<Pass>, DecodeError> open_sndfile_pass(const SharedBytes& bytes,
                                                                    const Layout& layout) {
  auto s = open_sndfile(bytes);
  if (!s) {
    return std::unexpected(s.error());
  }
  return std::make_unique<SndPass>(std::move(*s), layout);
}

}  // namespace velmora::sound::detail
