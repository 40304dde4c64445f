#pragma once
// The four fixed binaural stations and the names of the brainwave bands.

#include <array>
#include <string_view>

namespace velmora {

// What the background layer plays: a beat over the carrier and an ambience tone. Equality
// decides whether the engine rebuilds that layer.
struct Station {
  const char* name;
  float beat_hz;
  float ambient_hz;

  [[nodiscard]] float right_hz() const noexcept;
  friend bool operator==(const Station& a, const Station& b) noexcept {
    return std::string_view{a.name} == std::string_view{b.name} && a.beat_hz == b.beat_hz &&
           a.ambient_hz == b.ambient_hz;
  }
};

inline constexpr float CARRIER_HZ = 220.0F;

inline constexpr std::array<Station, 4> STATIONS{{
    {"Calm", 10.0F, 174.0F},
    {"Focus", 20.0F, 174.0F},
    {"Relaxation", 9.0F, 174.0F},
    {"Meditation", 6.0F, 174.0F},
}};

// Each test is a strict less-than, so a boundary belongs to the band above and NaN is "Gamma".
[[nodiscard]] std::string_view band_label(float beat_hz) noexcept;

}  // namespace velmora
