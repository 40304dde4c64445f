/*
 * Runs the output layer from host to sound: a host hands out a device, the device a format and a
 * stream, and the stream a handle whose queues feed its mixer. The stream tests with fixed
 * outcomes use a TestHost, which lets them take the device away, bring it back and render blocks
 * on demand. The handle can outlive the stream, so the tests close the stream first and then use
 * what is left. A last test opens the platform's default host and accepts a missing device.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>
#include <velmora/sound/output.hpp>
#include <velmora/sound/testing/test_output.hpp>

#include "test_source.hpp"

namespace velmora::sound {
namespace {

// Endless samples of one value.
class Constant final : public testing::TestSource {
 public:
  Constant(std::uint16_t channels, std::uint32_t rate, float value)
      : TestSource{channels, rate}, value_{value} {}
  std::size_t fill(std::span<float> out) noexcept override {
    std::fill(out.begin(), out.end(), value_);
    return out.size();
  }

 private:
  float value_;
};

TEST(OpenError, TextsByKind) {
  using K = OpenError::Kind;
  // Only backend_specific carries a detail here, and text() puts it after a fixed prefix. The two
  // format and build "gone" kinds share one sentence, while play has its own wording.
  const std::vector<std::pair<OpenError, std::string>> cases{
      {{K::format_device_gone, {}},
       "The requested device is no longer available. For example, it has been unplugged."},
      {{K::format_not_supported, {}}, "The requested stream type is not supported by the device."},
      {{K::build_device_gone, {}},
       "The requested device is no longer available. For example, it has been unplugged."},
      {{K::build_config_not_supported, {}},
       "The requested stream configuration is not supported by the device."},
      {{K::play_device_gone, {}}, "the device associated with the stream is no longer available"},
      {{K::backend_specific, "Connection refused"},
       "A backend-specific error has occurred: Connection refused"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.text(), text);
  }
}

// A device that goes away leaves the stream's mixer: queues made meanwhile join it and are heard
// when the device is back. Only a closed stream refuses them.
TEST(OutputHandle, QueuesMadeWhileTheDeviceIsAwayAreHeardOnItsReturnAndAClosedStreamTakesNone) {
  TestHost host;
  auto device = host.default_output_device();
  ASSERT_TRUE(device);
  auto format = device->default_output_format();
  ASSERT_TRUE(format);
  auto built = device->build_output_stream(*format);
  ASSERT_TRUE(built);
  // Held in an optional so that reset() can destroy the stream in mid-test while the handle lives
  // on.
  auto stream = std::make_optional(std::move(*built));
  int told = 0;
  stream->watch([&told] { ++told; });
  ASSERT_TRUE(stream->play());
  const OutputHandle handle = stream->handle();

  host.lose_device();
  EXPECT_FALSE(stream->device_present());
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(host.default_output_device()) << "a lost device is found again";
  auto queue = handle.create_queue();
  ASSERT_TRUE(queue);
  ASSERT_TRUE(queue->append(std::make_unique<Constant>(2, format->sample_rate, 0.5F)));
  // Filled with 1.0 beforehand, so zeros afterwards prove that render wrote silence and did not
  // just leave the buffer alone.
  std::vector<float> out(256, 1.0F);
  host.render(out);
  EXPECT_EQ(out, std::vector<float>(256, 0.0F)) << "sound with no device";

  host.device_back();
  EXPECT_TRUE(stream->device_present());
  EXPECT_EQ(told, 2);
  host.render(out);
  // The source gives 0.5, but the check asks only for more than 0.1 in the last sample, so it does
  // not depend on the exact level or on how the block begins.
  EXPECT_GT(out.back(), 0.1F) << "the queue made while away is not heard";

  stream.reset();  // closing the stream ends the handle too
  EXPECT_EQ(handle.create_queue().error(), QueueError::no_device);
}

TEST(OutputHandle, QueueOutlivingItsStreamIsHarmless) {
  TestHost host;
  auto built = host.default_output_device()->build_output_stream({44100, 1});
  ASSERT_TRUE(built);
  auto stream = std::make_optional(std::move(*built));
  auto queue = stream->handle().create_queue();
  ASSERT_TRUE(queue);
  stream.reset();
  // No expectation follows: the test passes if these calls return normally once the stream is
  // destroyed.
  queue->set_volume(0.5F);
  queue->stop();
}

// The real default host, wherever the tests run: it opens a device or reports there is none, and
// never prints anything either way.
TEST(DefaultHost, FindsADeviceOrNoneAndStaysQuiet) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  {
    // The inner block destroys stream, device and host before the captured text is read, so output
    // printed while closing counts too.
    auto host = default_host();
    auto device = host->default_output_device();
    if (device) {
      auto format = device->default_output_format();
      if (format) {
        auto stream = device->build_output_stream(*format);
        if (stream) {
          EXPECT_EQ(stream->format(), *format);
        }
      }
    }
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace velmora::sound
