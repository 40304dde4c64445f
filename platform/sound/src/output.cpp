/*
 * Puts device-opening failures into words and lets a handle reach the mixer without keeping the
 * output stream alive: each call locks core_ for its own duration, and once the core is gone it
 * yields an error, nothing or zero.
 */
#include <velmora/sound/output.hpp>

namespace velmora::sound {

std::string OpenError::text() const {
  switch (kind) {
    case Kind::format_device_gone:
    case Kind::build_device_gone:
      return "The requested device is no longer available. For example, it has been unplugged.";
    case Kind::format_not_supported:
      return "The requested stream type is not supported by the device.";
    case Kind::build_config_not_supported:
      return "The requested stream configuration is not supported by the device.";
    case Kind::play_device_gone:
      return "the device associated with the stream is no longer available";
    case Kind::backend_specific:
      return "A backend-specific error has occurred: " + system_text;
  }
  // Reached only by a kind outside the cases above.
  return "A backend-specific error has occurred: " + system_text;
}

std::expected<PlaybackQueue, QueueError> OutputHandle::create_queue() const {
  const auto core = core_.lock();
  if (!core) {
    return std::unexpected(QueueError::no_device);
  }
  // The queue takes its own share of the mixer, so it stays usable after this temporary hold on
  // the core ends.
  return core->mixer()->create_queue();
}

void OutputHandle::collect() const noexcept {
  if (const auto core = core_.lock()) {
    // Frees the queues the audio side has handed back, which also makes room under the mixer's
    // queue limit.
    core->mixer()->collect();
  }
}

std::size_t OutputHandle::live_queues() const noexcept {
  const auto core = core_.lock();
  return core ? core->mixer()->live_queues() : 0;
}

}  // namespace velmora::sound
