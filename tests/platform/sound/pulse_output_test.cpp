// The PulseAudio host against a private server with a null sink (see private_pulse.hpp).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>
#include <velmora/sound/output.hpp>

#include "private_pulse.hpp"
#include "test_source.hpp"

namespace velmora::sound {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A silent endless source that counts the samples the audio thread pulls.
class CountingSource final : public testing::TestSource {
 public:
  CountingSource(Format format, std::shared_ptr<std::atomic<std::size_t>> pulled)
      : TestSource{format.channels, format.sample_rate}, pulled_{std::move(pulled)} {}
  std::size_t fill(std::span<float> out) noexcept override {
    std::fill(out.begin(), out.end(), 0.0F);
    pulled_->fetch_add(out.size(), std::memory_order_relaxed);
    return out.size();
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> pulled_;
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class PulseOutput : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pulse_.error(), ""); }

  std::unique_ptr<Device> open_device() {
    auto device = pulse_host()->default_output_device();
    EXPECT_TRUE(device) << "no device on the private server";
    return device;
  }

  testing::PrivatePulse pulse_;
};

// A silent endless source that notes whether `forbidden` ever pulled it.
class ThreadNotingSource final : public testing::TestSource {
 public:
  ThreadNotingSource(Format format, std::thread::id forbidden,
                     std::shared_ptr<std::atomic<std::size_t>> pulled,
                     std::shared_ptr<std::atomic<bool>> pulled_there)
      : TestSource{format.channels, format.sample_rate},
        forbidden_{forbidden},
        pulled_{std::move(pulled)},
        pulled_there_{std::move(pulled_there)} {}
  std::size_t fill(std::span<float> out) noexcept override {
    std::fill(out.begin(), out.end(), 0.0F);
    pulled_->fetch_add(out.size(), std::memory_order_relaxed);
    if (std::this_thread::get_id() == forbidden_) {
      pulled_there_->store(true, std::memory_order_relaxed);
    }
    return out.size();
  }

 private:
  std::thread::id forbidden_;
  std::shared_ptr<std::atomic<std::size_t>> pulled_;
  std::shared_ptr<std::atomic<bool>> pulled_there_;
};

// The thread that controls the stream (the UI's) never mixes: starting it (which fills the
// server's queue) and asking for the queued stretch to be mixed again (which tops it up after)
// leave the pulling to the loop's thread.
TEST_F(PulseOutput, TheControllingThreadNeverPullsASource) {
  auto device = open_device();
  ASSERT_TRUE(device);
  const Format format{48000, 2, SampleType::f32};
  auto stream = device->build_output_stream(format);
  ASSERT_TRUE(stream) << stream.error().text();
  auto queue = stream->handle().create_queue();
  ASSERT_TRUE(queue);
  auto pulled = std::make_shared<std::atomic<std::size_t>>(0);
  auto pulled_here = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(queue->append(std::make_unique<ThreadNotingSource>(format, std::this_thread::get_id(),
                                                                 pulled, pulled_here)));
  ASSERT_TRUE(stream->play());
  ASSERT_TRUE(eventually([&] { return pulled->load() > 0; }));
  for (int i = 0; i < 20; ++i) {
    queue->set_volume(i % 2 == 0 ? 0.5F : 1.0F);
    stream->rerender_queued();
    stream->await_rerender();
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_FALSE(pulled_here->load());
}

// The default format follows the default sink; formats the mixer cannot write are asked as f32
// and left to the server to convert.
TEST_F(PulseOutput, DefaultFormatIsTheDefaultSinksSampleSpec) {
  struct Case {
    const char* sink_arguments;
    Format expected;
  };
  const Case cases[] = {
      {"format=s16le rate=48000 channels=2", {48000, 2, SampleType::s16}},
      {"format=s32le rate=44100 channels=2", {44100, 2, SampleType::s32}},
      {"format=float32le rate=96000 channels=1", {96000, 1, SampleType::f32}},
      {"format=s24le rate=48000 channels=6", {48000, 6, SampleType::f32}},
      {"format=s16be rate=22050 channels=2", {22050, 2, SampleType::f32}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "case" + std::to_string(n++);
    ASSERT_EQ(pulse_.pactl({"load-module", "module-null-sink", "sink_name=" + name,
                            std::string{c.sink_arguments}}),
              0)
        << c.sink_arguments;
    ASSERT_EQ(pulse_.pactl({"set-default-sink", name}), 0);
    auto device = open_device();
    ASSERT_TRUE(device);
    const auto format = device->default_output_format();
    ASSERT_TRUE(format) << c.sink_arguments << ": " << format.error().text();
    EXPECT_EQ(*format, c.expected) << c.sink_arguments;
  }
}

// Each format the mixer writes plays: the audio thread pulls at the pace of the sink, not faster.
TEST_F(PulseOutput, StreamsInEveryFormatArePulledInRealTimeAndPrintNothing) {
  const Format formats[] = {
      {48000, 2, SampleType::s16},
      {48000, 2, SampleType::f32},
      {44100, 2, SampleType::s32},
      {22050, 1, SampleType::f32},
  };
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  for (const auto& format : formats) {
    SCOPED_TRACE(::testing::Message() << format.sample_rate << " Hz, " << format.channels
                                      << " ch, type " << static_cast<int>(format.sample_type));
    auto device = open_device();
    ASSERT_TRUE(device);
    auto stream = device->build_output_stream(format);
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_EQ(stream->format(), format);
    auto queue = stream->handle().create_queue();
    ASSERT_TRUE(queue);
    auto pulled = std::make_shared<std::atomic<std::size_t>>(0);
    ASSERT_TRUE(queue->append(std::make_unique<CountingSource>(format, pulled)));

    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(pulled->load(), 0U) << "a stream not yet playing was rendered";

    const auto started = Clock::now();
    ASSERT_TRUE(stream->play());
    const auto samples_per_second = static_cast<double>(format.sample_rate * format.channels);
    ASSERT_TRUE(eventually([&] {
      return static_cast<double>(pulled->load()) > samples_per_second;
    })) << "only "
        << pulled->load() << " samples pulled";
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    // Ahead of the clock by no more than the stream's buffer, with room to spare.
    EXPECT_LT(static_cast<double>(pulled->load()), (elapsed + 1.0) * samples_per_second);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(PulseOutput, FormatsNoSinkCanTakeAreRejected) {
  auto device = open_device();
  ASSERT_TRUE(device);
  for (const Format& format : {Format{48000, 0, SampleType::f32}, Format{0, 2, SampleType::s16},
                               Format{48000, 300, SampleType::s16}}) {
    const auto stream = device->build_output_stream(format);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().kind, OpenError::Kind::build_config_not_supported);
  }
}

// The sink unplugged or the server gone while playing, on both hosts: the loss is noticed within a
// second and told to the watcher, rendering stops, queues can still be made and changed, the old
// device reports why it cannot open; when a device answers at the default address again the same
// mixer plays on there, the queue made meanwhile included, within two seconds.
TEST_F(PulseOutput, ALostDeviceIsNoticedAtOnceAndTheSameMixerPlaysOnWhenOneIsBack) {
  struct Case {
    const char* what;
    std::function<std::shared_ptr<Host>()> host;
    std::function<void(testing::PrivatePulse&)> lose;
    std::function<void(testing::PrivatePulse&)> bring_back;
    std::optional<OpenError::Kind> format_error;  // of the old device while away, if it has one
  };
  const auto unload = [](testing::PrivatePulse& p) {
    ASSERT_EQ(p.pactl({"unload-module", "module-null-sink"}), 0);
  };
  const auto reload = [](testing::PrivatePulse& p) {
    ASSERT_EQ(p.pactl({"load-module", "module-null-sink",
                       std::string{"sink_name="} + testing::PrivatePulse::SINK}),
              0);
    ASSERT_EQ(p.pactl({"set-default-sink", testing::PrivatePulse::SINK}), 0);
  };
  const auto stop = [](testing::PrivatePulse& p) { p.stop_server(); };
  const auto start = [](testing::PrivatePulse& p) { ASSERT_EQ(p.start_server(), ""); };
  const auto pulse = [] { return pulse_host(); };
  std::vector<Case> cases{
      {"PulseAudio: the only sink is removed", pulse, unload, reload,
       OpenError::Kind::format_device_gone},
      {"PulseAudio: the server stops", pulse, stop, start, OpenError::Kind::format_device_gone},
  };
#if !defined(__SANITIZE_THREAD__)
  // SDL's PulseAudio driver works its connection from two threads of its own, ordered by
  // libpulse's locks, which ThreadSanitizer does not see into: it reports races inside libpulse
  // and SDL. The SDL host is tried in the other builds.
  cases.push_back({"SDL: the server stops", [] { return sdl_host(); }, stop, start, std::nullopt});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::PrivatePulse pulse_server;
    ASSERT_EQ(pulse_server.error(), "");
    auto device = c.host()->default_output_device();
    ASSERT_TRUE(device);
    const auto format = device->default_output_format();
    ASSERT_TRUE(format);
    auto built = device->build_output_stream(*format);
    ASSERT_TRUE(built) << built.error().text();
    auto stream = std::make_optional(std::move(*built));
    auto told = std::make_shared<std::atomic<int>>(0);
    stream->watch([told] { told->fetch_add(1); });
    ASSERT_TRUE(stream->play());
    const auto handle = stream->handle();
    auto queue = handle.create_queue();
    ASSERT_TRUE(queue);
    auto pulled = std::make_shared<std::atomic<std::size_t>>(0);
    ASSERT_TRUE(queue->append(std::make_unique<CountingSource>(*format, pulled)));
    ASSERT_TRUE(eventually([&] { return pulled->load() > 0; })) << "it never played";

    const auto lost_at = Clock::now();
    c.lose(pulse_server);
    ASSERT_TRUE(eventually([&] { return !stream->device_present(); }, 1s))
        << "the loss went unnoticed for a second";
    std::printf("%s: noticed after %.0f ms\n", c.what,
                std::chrono::duration<double, std::milli>(Clock::now() - lost_at).count());
    EXPECT_TRUE(eventually([&] { return told->load() == 1; }, 1s)) << told->load();
    std::this_thread::sleep_for(100ms);
    const std::size_t when_lost = pulled->load();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(pulled->load(), when_lost) << "rendered with no device";
    // The queues go on: a level, a new queue, all for the return.
    queue->set_volume(0.5F);
    auto made_while_away = handle.create_queue();
    ASSERT_TRUE(made_while_away);
    auto pulled_later = std::make_shared<std::atomic<std::size_t>>(0);
    ASSERT_TRUE(made_while_away->append(std::make_unique<CountingSource>(*format, pulled_later)));
    EXPECT_EQ(stream->play().error().kind, OpenError::Kind::play_device_gone);
    if (c.format_error) {
      const auto again = device->default_output_format();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind, *c.format_error);
    }

    c.bring_back(pulse_server);
    const auto back_at = Clock::now();
    ASSERT_TRUE(eventually([&] { return stream->device_present(); }, 2s))
        << "not back two seconds after the device was";
    std::printf("%s: back after %.0f ms\n", c.what,
                std::chrono::duration<double, std::milli>(Clock::now() - back_at).count());
    EXPECT_TRUE(eventually([&] { return told->load() == 2; }, 1s)) << told->load();
    EXPECT_TRUE(eventually([&] { return pulled->load() > when_lost && pulled_later->load() > 0; }))
        << "the same mixer does not play on";

    // Closing while the device is away again never waits for it.
    c.lose(pulse_server);
    ASSERT_TRUE(eventually([&] { return !stream->device_present(); }, 1s));
    const auto closing = Clock::now();
    stream.reset();
    EXPECT_LT(Clock::now() - closing, 2s);
    queue->stop();
    made_while_away->stop();
  }
}

// A server that hangs (stopped, not gone) holds no call for long: opening and closing are bounded.
TEST_F(PulseOutput, AHangingServerHoldsNoCallForLong) {
  auto device = open_device();
  ASSERT_TRUE(device);
  const auto format = device->default_output_format();
  ASSERT_TRUE(format);
  auto built = device->build_output_stream(*format);
  ASSERT_TRUE(built);
  auto stream = std::make_optional(std::move(*built));
  ASSERT_TRUE(stream->play());
  pulse_.freeze_server(true);
  const auto frozen = Clock::now();
  EXPECT_FALSE(pulse_host()->default_output_device()) << "a hung server answered";
  EXPECT_FALSE(device->default_output_format());
  stream.reset();
  device.reset();
  const double took = std::chrono::duration<double>(Clock::now() - frozen).count();
  pulse_.freeze_server(false);
  std::printf("open, format and close against a hung server: %.2f s\n", took);
  EXPECT_LT(took, 7.0);
}

// Restores an environment variable the test changes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_{name} {
    if (const char* old = getenv(name)) {
      old_ = old;
    }
    setenv(name, value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Without a server the PulseAudio host has no device and the default host opens SDL's (its
// dummy driver stands in for a sound card), at once and silently.
TEST(PulseOutputWithoutServer, DefaultHostFallsBackToSdlQuietlyAndQuickly) {
  char pattern[] = "/tmp/velmora-no-pulse-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const ScopedEnv server{"PULSE_SERVER", "unix:" + dir + "/native"};
  const ScopedEnv runtime{"XDG_RUNTIME_DIR", dir};
  const ScopedEnv driver{"SDL_AUDIODRIVER", "dummy"};

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  const auto started = Clock::now();
  const auto device = default_host()->default_output_device();
  const auto opening = Clock::now() - started;
  const auto pulse_device = pulse_host()->default_output_device();
  const auto sdl_device = sdl_host()->default_output_device();
  const auto out = ::testing::internal::GetCapturedStdout();
  const auto err = ::testing::internal::GetCapturedStderr();
  rmdir(dir.c_str());

  EXPECT_FALSE(pulse_device);
  ASSERT_TRUE(device && sdl_device);
  const auto& device_type = typeid(*device);
  EXPECT_EQ(device_type, typeid(*sdl_device));
  EXPECT_LT(opening, 1s);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST_F(PulseOutput, DefaultHostOpensPulseAudioWhenAServerAnswers) {
  const auto device = default_host()->default_output_device();
  const auto pulse_device = pulse_host()->default_output_device();
  ASSERT_TRUE(device && pulse_device);
  const auto& device_type = typeid(*device);
  EXPECT_EQ(device_type, typeid(*pulse_device));
}

}  // namespace
}  // namespace velmora::sound

namespace velmora::sound {
namespace {

// The sink playing goes while another exists, or the default sink changes: the server moves the
// stream, which goes on being fed and stays present (what reaches the sink is not recorded here).
TEST_F(PulseOutput, TheStreamIsFedOnWhenTheServerMovesItToAnotherSink) {
  auto device = open_device();
  ASSERT_TRUE(device);
  const auto format = device->default_output_format();
  ASSERT_TRUE(format);
  auto built = device->build_output_stream(*format);
  ASSERT_TRUE(built);
  auto stream = std::make_optional(std::move(*built));
  ASSERT_TRUE(stream->play());
  auto queue = stream->handle().create_queue();
  ASSERT_TRUE(queue);
  auto pulled = std::make_shared<std::atomic<std::size_t>>(0);
  ASSERT_TRUE(queue->append(std::make_unique<CountingSource>(*format, pulled)));
  const auto plays_on = [&] {
    const std::size_t before = pulled->load();
    return eventually([&] { return pulled->load() > before + format->sample_rate / 2; }, 2s);
  };
  ASSERT_TRUE(plays_on());
  std::string index;
  if (FILE* out = popen("pactl load-module module-null-sink sink_name=second", "r")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, out) != nullptr) {
      index = std::to_string(std::atoi(line));
    }
    pclose(out);
  }
  ASSERT_FALSE(index.empty());
  ASSERT_EQ(pulse_.pactl({"set-default-sink", "second"}), 0);
  EXPECT_TRUE(plays_on()) << "stopped when the default sink changed";
  const auto removed = Clock::now();
  ASSERT_EQ(pulse_.pactl({"unload-module", index}), 0);
  EXPECT_TRUE(plays_on()) << "stopped when its sink was removed";
  std::printf("playing on after the removal: %.0f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - removed).count());
  EXPECT_TRUE(stream->device_present());
  queue->stop();
}

}  // namespace
}  // namespace velmora::sound
