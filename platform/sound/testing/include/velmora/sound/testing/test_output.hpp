#pragma once
// A host for tests: its one device has no clock; the test pulls frames from it when it likes, and
// can make any step of opening fail, or the device go away and come back as a real host's does
// (see StreamCore): lost, the stream renders silence and keeps its mixer; back, it renders the
// same mixer again.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <velmora/sound/output.hpp>

namespace velmora::sound {

class TestHost final : public Host {
 public:
  struct Settings {
    bool has_device = true;
    Format format{48000, 2, SampleType::f32};
    std::size_t max_block_frames = 512;
    std::optional<OpenError> format_error;
    std::optional<OpenError> build_error;
    std::optional<OpenError> play_error;
  };

  TestHost();
  explicit TestHost(Settings settings);

  // Changes take effect at the next open.
  Settings& settings() noexcept { return settings_; }

  std::unique_ptr<Device> default_output_device() override;

  // How often a device was asked for, and how many streams were built.
  [[nodiscard]] int device_requests() const noexcept { return device_requests_; }
  [[nodiscard]] int streams_built() const noexcept { return streams_built_; }
  // True while the last stream built is open and playing.
  [[nodiscard]] bool is_playing() const noexcept;
  // The open stream's mixer, if any (for tests that look inside).
  [[nodiscard]] std::shared_ptr<Mixer> mixer() const noexcept;

  // Pulls out.size() samples of the open, playing stream as its device would; silence otherwise.
  void render(std::span<float> out) noexcept;
  // The device goes away: the open stream renders silence and tells its watcher; no new device
  // is found until it is back.
  void lose_device() noexcept;
  // The device is there again: the open stream finds it at once, as a host's next retry would,
  // and tells its watcher; new devices are found again.
  void device_back() noexcept;
  // How often a stream was asked to try for its device at once (StreamCore::reconnect_now).
  [[nodiscard]] int reconnect_requests() const noexcept { return reconnect_requests_; }

 private:
  class TestDevice;
  class TestStream;
  Settings settings_;
  int device_requests_ = 0;
  int streams_built_ = 0;
  int reconnect_requests_ = 0;
  std::weak_ptr<TestStream> stream_;
};

}  // namespace velmora::sound
