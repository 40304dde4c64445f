// The render path must not allocate: a counting allocator is armed while the mixer renders songs
// and tones that all need rate conversion, through repeats and queue changes.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <thread>
#include <velmora/sound/decoder.hpp>
#include <velmora/sound/mixer.hpp>

#include "sound_fixtures.hpp"
#include "test_source.hpp"

namespace {

// Counts allocations made by the thread that armed it (the worker decoding ahead may allocate).
thread_local bool armed = false;
std::atomic<std::size_t> allocations{0};

// Not inlined, so a debugger can stop on the offending allocation.
[[gnu::noinline]] void allocation_while_armed() {
  allocations.fetch_add(1);
}

void note_allocation() {
  if (armed) {
    allocation_while_armed();
  }
}

}  // namespace

void* operator new(std::size_t size) {
  note_allocation();
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc{};
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void* p) noexcept {
  note_allocation();
  std::free(p);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}

// The C libraries underneath (libsoxr, libsndfile) allocate with malloc: count those too, where no
// sanitizer owns malloc already.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* malloc(std::size_t n) {
  note_allocation();
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t m) {
  note_allocation();
  return __libc_calloc(n, m);
}
void* realloc(void* p, std::size_t n) {
  note_allocation();
  return __libc_realloc(p, n);
}
void free(void* p) {
  note_allocation();
  __libc_free(p);
}
}
#define VELMORA_COUNTS_MALLOC 1
#endif

namespace velmora::sound {
namespace {

class Sine final : public testing::TestSource {
 public:
  Sine(float hz, std::uint16_t channels)
      : TestSource{channels, 44100}, step_{6.2831855F * hz / 44100.0F} {}
  std::size_t fill(std::span<float> out) noexcept override {
    for (float& s : out) {
      s = 0.2F * std::sin(phase_);
      phase_ = std::fmod(phase_ + step_, 6.2831855F);
    }
    return out.size();
  }

 private:
  float phase_ = 0.0F;
  float step_;
};

TEST(Realtime, RenderingNeverAllocates) {
#ifdef VELMORA_COUNTS_MALLOC
  // The counter must see the C allocations it claims to see.
  armed = true;
  void* probe = std::malloc(16);
  armed = false;
  std::free(probe);
  ASSERT_EQ(allocations.exchange(0), 1U);
#endif
  // Songs of every format, each needing rate conversion to the device's 48 kHz.
  for (const char* file : {"tone.mp3", "tone.ogg", "tone.flac", "tone.wav"}) {
    SCOPED_TRACE(file);
    auto mixer = Mixer::create({48000, 2, SampleType::s16}, 1024);
    auto binaural = mixer->create_queue();
    auto ambient = mixer->create_queue();
    auto music = mixer->create_queue();
    ASSERT_TRUE(binaural && ambient && music);
    ASSERT_TRUE(binaural->append(std::make_unique<Sine>(220.0F, 2)));
    ASSERT_TRUE(ambient->append(std::make_unique<Sine>(174.0F, 1)));
    auto song = decode(testing::fixture(file));
    ASSERT_TRUE(song);
    ASSERT_TRUE(music->append(repeat_forever(std::move(*song))));

    std::vector<std::byte> out(1024 * 2 * 2);
    auto render_for = [&](std::chrono::milliseconds how_long) {
      const auto end = std::chrono::steady_clock::now() + how_long;
      while (std::chrono::steady_clock::now() < end) {
        armed = true;
        mixer->render_bytes(out);  // a device callback's worth, ~21 ms of sound
        armed = false;
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
      }
    };
    // Long enough for the one-second song to repeat a few times.
    render_for(std::chrono::milliseconds{300});
    music->set_volume(0.5F);
    ambient->pause();
    binaural->stop();  // the renderer lets go of it: no free on its side either
    render_for(std::chrono::milliseconds{100});
    ambient->resume();
    render_for(std::chrono::milliseconds{100});
    EXPECT_EQ(allocations.exchange(0), 0U);
  }
}

}  // namespace
}  // namespace velmora::sound
