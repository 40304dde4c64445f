/*
 * Derives a station's right-hand frequency and its band name from the beat.
 */
#include "stations.hpp"

namespace velmora {

float Station::right_hz() const noexcept {
  // A 10 Hz beat over the 220 Hz carrier gives 230 Hz.
  return CARRIER_HZ + beat_hz;
}

// The ascending order matters: 9 fails the first two tests and lands in Alpha.
std::string_view band_label(float beat_hz) noexcept {
  if (beat_hz < 4.0F) {
    return "Delta - deep sleep";
  }
  if (beat_hz < 8.0F) {
    return "Theta - meditation";
  }
  if (beat_hz < 13.0F) {
    return "Alpha - calm";
  }
  if (beat_hz < 30.0F) {
    return "Beta - focus";
  }
  return "Gamma";
}

}  // namespace velmora
