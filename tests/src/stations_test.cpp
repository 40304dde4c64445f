/*
 * Checks the station table, the band label for a beat frequency and the equality of stations. The
 * table test ties the first two together by passing each station's own beat_hz to band_label.
 * Floats are compared exactly throughout, so a rounding change in the table or in right_hz would
 * show.
 */
#include "stations.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora {
namespace {

TEST(Stations, TableGivesRightChannelAndBand) {
  struct Expected {
    std::string_view name;
    float right_hz;
    std::string_view band;
  };
  const Expected expected[] = {
      {"Calm", 230.0F, "Alpha - calm"},
      {"Focus", 240.0F, "Beta - focus"},
      {"Relaxation", 229.0F, "Alpha - calm"},
      {"Meditation", 226.0F, "Theta - meditation"},
  };
  // Stops the test on a size mismatch, since the loop indexes both arrays with the same i.
  ASSERT_EQ(STATIONS.size(), std::size(expected));
  for (std::size_t i = 0; i < STATIONS.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(STATIONS[i].name, expected[i].name);
    EXPECT_EQ(STATIONS[i].ambient_hz, 174.0F);
    EXPECT_EQ(STATIONS[i].right_hz(), expected[i].right_hz);
    EXPECT_EQ(band_label(STATIONS[i].beat_hz), expected[i].band);
  }
}

// Each band includes its lower bound and excludes its upper one: 8 is Alpha, and the largest float
// below 8 is still Theta. Negative beats fall into the lowest band. NaN is below no bound and must
// end in Gamma, whatever its sign.
TEST(BandLabel, BoundariesBelongToTheBandAbove) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float beat_hz;
    std::string_view band;
  } cases[] = {
      {-inf, "Delta - deep sleep"},
      {-5.0F, "Delta - deep sleep"},
      {0.0F, "Delta - deep sleep"},
      {std::nextafter(4.0F, 0.0F), "Delta - deep sleep"},
      {4.0F, "Theta - meditation"},
      {std::nextafter(8.0F, 0.0F), "Theta - meditation"},
      {8.0F, "Alpha - calm"},
      {std::nextafter(13.0F, 0.0F), "Alpha - calm"},
      {13.0F, "Beta - focus"},
      {std::nextafter(30.0F, 0.0F), "Beta - focus"},
      {30.0F, "Gamma"},
      {inf, "Gamma"},
      {nan, "Gamma"},
      {-nan, "Gamma"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(band_label(c.beat_hz), c.band) << "beat " << c.beat_hz;
  }
}

TEST(Stations, EqualityComparesNameTextAndBothFrequencies) {
  // Same text at another address must still compare equal.
  const char calm[] = "Calm";
  // The local array has its own address, so comparing the name pointers would fail here.
  const Station copy{calm, 10.0F, 174.0F};
  EXPECT_EQ(copy, STATIONS[0]);
  EXPECT_NE((Station{"Calm", 10.5F, 174.0F}), STATIONS[0]);
  EXPECT_NE((Station{"Calm", 10.0F, 175.0F}), STATIONS[0]);
  EXPECT_NE((Station{"Calm ", 10.0F, 174.0F}), STATIONS[0]);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN is unequal to itself, so two stations with the same NaN beat differ. A comparison of raw
  // bytes would call them equal.
  EXPECT_NE((Station{"X", nan, 174.0F}), (Station{"X", nan, 174.0F}));
}

}  // namespace
}  // namespace velmora
