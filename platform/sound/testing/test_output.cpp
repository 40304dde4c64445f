/*
 * Plays the part of an audio device with no clock: the host hands out devices, a device builds a
 * stream around a new mixer, and render() pulls that mixer's frames on the caller's thread. The
 * host keeps only a weak pointer to the stream built last, so it controls that stream without
 * keeping it open. Devices and streams refer back to the host for settings and counters, so the
 * host must outlive them.
 */
#include <algorithm>
#include <atomic>
#include <velmora/sound/testing/test_output.hpp>

namespace velmora::sound {

class TestHost::TestStream final : public StreamCore {
 public:
  TestStream(TestHost& host, std::shared_ptr<Mixer> mixer, std::optional<OpenError> play_error)
      : StreamCore{std::move(mixer)}, host_{host}, play_error_{std::move(play_error)} {}

  [[nodiscard]] bool device_present() const noexcept override {
    return present_.load(std::memory_order_acquire);
  }
  std::expected<void, OpenError> play() override {
    if (play_error_) {
      return std::unexpected(*play_error_);
    }
    playing_.store(true, std::memory_order_release);
    return {};
  }
  [[nodiscard]] bool playing() const noexcept {
    // Losing the device leaves playing_ set, so a stream that was playing resumes on return
    // without a second play().
    return playing_.load(std::memory_order_acquire) && device_present();
  }
  void reconnect_now() noexcept override {
    ++host_.reconnect_requests_;
    if (host_.settings_.has_device) {
      set_present(true);
    }
  }
  void set_present(bool present) {
    // The exchange yields the old state, so only a real change is announced: losing the device
    // twice tells the watcher once.
    if (present_.exchange(present, std::memory_order_acq_rel) != present) {
      announce();
    }
  }

 private:
  TestHost& host_;
  std::optional<OpenError> play_error_;
  std::atomic<bool> present_{true};
  std::atomic<bool> playing_{false};
};

class TestHost::TestDevice final : public Device {
 public:
  explicit TestDevice(TestHost& host) : host_{host} {}

  std::expected<Format, OpenError> default_output_format() override {
    if (host_.settings_.format_error) {
      return std::unexpected(*host_.settings_.format_error);
    }
    return host_.settings_.format;
  }
  std::expected<OutputStream, OpenError> build_output_stream(const Format& format) override {
    if (host_.settings_.build_error) {
      return std::unexpected(*host_.settings_.build_error);
    }
    // The play error is copied here, so changing that setting later affects only streams built
    // afterwards.
    auto stream = std::make_shared<TestStream>(
        host_, Mixer::create(format, host_.settings_.max_block_frames), host_.settings_.play_error);
    host_.stream_ = stream;
    ++host_.streams_built_;
    return OutputStream{stream};
  }

 private:
  TestHost& host_;
};

TestHost::TestHost() : TestHost(Settings{}) {}
TestHost::TestHost(Settings settings) : settings_{std::move(settings)} {}

std::unique_ptr<Device> TestHost::default_output_device() {
  ++device_requests_;
  if (!settings_.has_device) {
    return nullptr;
  }
  return std::make_unique<TestDevice>(*this);
}

bool TestHost::is_playing() const noexcept {
  const auto stream = stream_.lock();
  return stream && stream->playing();
}

std::shared_ptr<Mixer> TestHost::mixer() const noexcept {
  const auto stream = stream_.lock();
  return stream ? stream->mixer() : nullptr;
}

void TestHost::render(std::span<float> out) noexcept {
  const auto stream = stream_.lock();
  if (stream && stream->playing()) {
    stream->mixer()->render(out);
  } else {
    std::fill(out.begin(), out.end(), 0.0F);
  }
}

void TestHost::lose_device() noexcept {
  // Cleared before the stream is told, so a reconnect_now() made in answer finds no device and
  // cannot mark the stream present again.
  settings_.has_device = false;
  if (const auto stream = stream_.lock()) {
    stream->set_present(false);
  }
}

void TestHost::device_back() noexcept {
  settings_.has_device = true;
  if (const auto stream = stream_.lock()) {
    stream->set_present(true);
  }
}

}  // namespace velmora::sound
