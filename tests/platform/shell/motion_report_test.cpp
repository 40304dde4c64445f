// What the window reads of the page's report on its moving parts: the spots it draws, or a refusal
// of the whole report, never half of one.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>
#include <velmora/shell/motion.hpp>

namespace velmora::shell {
namespace {

TEST(MotionReport, ReadsEachLineAsASpotWithItsBoxAndShownPart) {
  // Each line is a kind followed by eight numbers: x, y, width and height of the box, then the
  // same four for the shown part. In the second line the box spans 437.25 to 449.25 and the shown
  // part 440 to 449.25, so its top 2.75 is hidden. The last line has no newline and still counts.
  const auto spots = parse_motion_report(
      "supply-hub 71.5 113 36 36 71.5 113 36 36\n"
      "song-bars 770 437.25 13 12 770 440 13 9.25\n"
      "meter-left 484 122 300 6 484 122 300 6");
  ASSERT_TRUE(spots.has_value());
  const std::vector<MotionSpot> want = {
      {"supply-hub", {71.5, 113, 36, 36}, {71.5, 113, 36, 36}},
      {"song-bars", {770, 437.25, 13, 12}, {770, 440, 13, 9.25}},
      {"meter-left", {484, 122, 300, 6}, {484, 122, 300, 6}},
  };
  EXPECT_EQ(*spots, want);
}

TEST(MotionReport, NothingReportedIsNoSpots) {
  // Blank lines are skipped, and a report without spots is a valid answer: an empty list, not the
  // nullopt that marks a refusal.
  for (const char* report : {"", "\n", "\n\n"}) {
    SCOPED_TRACE(report);
    const auto spots = parse_motion_report(report);
    ASSERT_TRUE(spots.has_value());
    EXPECT_TRUE(spots->empty());
  }
}

TEST(MotionReport, RefusesAnyBadLineWhole) {
  // Put ahead of the bad line in the first two cases, so a parser that handed back the spots read
  // so far would fail them.
  const std::string good = "supply-hub 1 2 36 36 1 2 36 36\n";
  std::string seventeen;
  for (int i = 0; i < 17; ++i) {
    seventeen += good;
  }
  const struct {
    const char* what;
    std::string report;
  } cases[] = {
      {"a number missing", good + "meter-left 1 2 3 4 5 6 7"},
      {"a number too many", good + "meter-left 1 2 3 4 5 6 7 8 9"},
      {"not a number", "supply-hub 1 2 36 x 1 2 36 36"},
      {"a number with trailing text", "supply-hub 1 2 36px 36 1 2 36 36"},
      {"infinite", "supply-hub 1 2 inf 36 1 2 36 36"},
      {"not a number at all", "supply-hub nan 2 36 36 1 2 36 36"},
      {"a negative width", "supply-hub 1 2 -36 36 1 2 36 36"},
      {"a negative shown height", "supply-hub 1 2 36 36 1 2 36 -1"},
      {"a kind with upper case", "Reel 1 2 36 36 1 2 36 36"},
      {"a kind with markup", "<b> 1 2 36 36 1 2 36 36"},
      {"a kind alone", "supply-hub"},
      {"more spots than a page has", seventeen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_motion_report(c.report), std::nullopt);
  }
  // Dropping one line's length from the front leaves sixteen whole lines, the most that are
  // accepted. They all share one kind, so repeats are no reason to refuse.
  EXPECT_TRUE(parse_motion_report(seventeen.substr(good.size())).has_value()) << "sixteen";
}

}  // namespace
}  // namespace velmora::shell
