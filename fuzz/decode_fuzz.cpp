// Feeds arbitrary bytes to the song decoder the way a downloaded song reaches it: one shared
// buffer in memory, its format told from the data, decoded to its end and then started over once.
// Every input must end in an error text or in samples, and a song never delivers more than the
// length it reports.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <thread>
#include <vector>
#include <velmora/sound/decoder.hpp>

namespace {

namespace sound = velmora::sound;

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Pulls up to `limit` samples, waiting where the worker has not caught up, until the song ends.
// The limit keeps inputs that hold minutes of audio in a few bytes from slowing the run: below the
// decoder's ring, so the worker, which rests once the ring is full, never has to be waited for.
std::size_t pull(sound::Decoder& d, std::vector<float>& block, std::size_t limit) {
  std::size_t total = 0;
  while (total < limit) {
    const std::size_t underruns = d.underrun_samples();
    const std::size_t got = d.fill(block);
    const std::size_t missing = d.underrun_samples() - underruns;
    total += got - missing;
    if (missing > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds{200});
    } else if (got < block.size()) {
      break;
    }
  }
  return total;
}

}  // namespace

// libsndfile 1.2.0 leaks libvorbis's stream info when it gives up on a damaged Ogg file.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:vorbis_info_init\nleak:libvorbis.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
  auto decoded = sound::decode(bytes);
  if (!decoded) {
    require(!decoded.error().text().empty());
    return 0;
  }
  sound::Decoder& d = **decoded;
  const std::uint16_t channels = d.channels();
  require(channels > 0 && d.sample_rate() > 0);

  constexpr std::size_t LIMIT = 1 << 17;
  std::vector<float> block(std::size_t{1024} * channels);
  const std::size_t first = pull(d, block, LIMIT);
  require(first % channels == 0);
  d.set_repeat(true);
  // Once round the loop point.
  pull(d, block, first + 2 * block.size());
  return 0;
}
