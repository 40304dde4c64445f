#pragma once
// Songs decoded straight from a shared in-memory buffer: MP3 (libmpg123), Ogg Vorbis, FLAC and WAV
// (libsndfile), told apart by their data. The bytes are never copied and the song is never held
// decoded: a worker thread decodes a little ahead of playback into a ring, so the audio thread only
// copies samples. A song is exactly its audio: the encoder's delay and padding are trimmed, so it
// loops without a gap.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>
#include <velmora/sound/source.hpp>

namespace velmora::sound {

// The same buffer type the HTTP layer hands out, so a downloaded body reaches the decoder as is.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The formats played: anything outside is refused, whatever its header claims.
inline constexpr std::uint32_t MIN_SAMPLE_RATE = 8000;
inline constexpr std::uint32_t MAX_SAMPLE_RATE = 384000;
inline constexpr std::uint16_t MAX_CHANNELS = 8;

struct DecodeError {
  enum class Kind {
    unrecognized_format,  // no decoder recognizes the data
    no_streams,           // the data holds no audio
    decoder,              // a read, decoding or limit failure inside the decoder
  };
  Kind kind;
  std::string description;  // the decoder's own, for Kind::decoder

  [[nodiscard]] std::string text() const;
};

class Decoder final : public Source {
 public:
  struct Private;
  explicit Decoder(std::unique_ptr<Private> p) noexcept;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  Decoder(Decoder&&) = delete;
  Decoder& operator=(Decoder&&) = delete;
  // Stops the worker thread. Never on the audio thread.
  ~Decoder() override;

  [[nodiscard]] std::uint16_t channels() const noexcept override;
  [[nodiscard]] std::uint32_t sample_rate() const noexcept override;
  // When the worker has fallen behind, the missing samples are silence (counted as underruns)
  // rather than a wait.
  std::size_t fill(std::span<float> out) noexcept override;

  // Each time the song ends it starts again from its beginning, forever. Only before the source
  // is appended to a queue.
  void set_repeat(bool repeat);
  // Samples the audio thread found missing because decoding had not caught up.
  [[nodiscard]] std::size_t underrun_samples() const noexcept;
  // Samples decoded ahead and waiting (for offline renderers that must not outrun the worker).
  [[nodiscard]] std::size_t buffered_samples() const noexcept;
  // True once the worker has decoded the whole song and will add nothing more.
  [[nodiscard]] bool decoded_to_end() const noexcept;
  // Times the song has started over.
  [[nodiscard]] std::size_t passes_restarted() const noexcept;

 private:
  void start_worker();
  std::unique_ptr<Private> p_;
};

// Opens the decoder (on the calling thread) and decodes the first samples, so a file that opens
// but holds no playable audio fails here rather than playing silence. Refused as well, with a
// reason: a file that declares more audio than it holds (cut short), and a song shorter than a
// tenth of a second (looped, it would be a buzz), and a rate or channel count outside the bounds
// above. Damage found later ends the song after its one pass, even when it repeats.
// Unprepared, its time grows with the size of the file (an MP3 is scanned frame by frame).
std::expected<std::unique_ptr<Decoder>, DecodeError> decode(SharedBytes bytes);

// Does the part of decode() whose time grows with the file's size, on the calling thread (any
// thread, so not the UI one), and keeps what it learnt for as long as `bytes` lives: decode() of
// the same buffer then takes a time bounded whatever the size. The failure is the one decode()
// would give.
std::expected<void, DecodeError> prepare(const SharedBytes& bytes);

// The decoded song, starting again from its beginning each time it ends.
std::unique_ptr<Source> repeat_forever(std::unique_ptr<Decoder> decoded);

}  // namespace velmora::sound
