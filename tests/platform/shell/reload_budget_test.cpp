// When the window reloads a page that went away, and when it gives up on it.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>
#include <velmora/shell/desktop.hpp>

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* what;
  std::vector<std::chrono::milliseconds> failures;  // from a common start
  // Holds one answer for each failure, in the same order.
  std::vector<bool> reloaded;
};

TEST(ReloadBudget, ReloadsUntilTheThirdFailureWithinTenSecondsThenNeverAgain) {
  const Case cases[] = {
      {"one failure", {0ms}, {true}},
      {"two close together", {0ms, 100ms}, {true, true}},
      {"three close together", {0ms, 100ms, 200ms}, {true, true, false}},
      {"three just within ten seconds", {0ms, 5s, 9999ms}, {true, true, false}},
      {"failures far apart never add up", {0ms, 6s, 12s, 18s, 24s}, {true, true, true, true, true}},
      {"the first one falls out of the window", {0ms, 9s, 10s, 11s}, {true, true, true, false}},
      {"given up stays given up", {0ms, 1s, 2s, 60s, 120s}, {true, true, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, because giving up is permanent for a budget.
    ReloadBudget budget;
    // Times are passed in, so nothing waits. The hour keeps each failure far from a default time
    // point.
    const auto start = ReloadBudget::Clock::time_point{} + 1h;
    std::vector<bool> got;
    for (const auto at : c.failures) {
      got.push_back(budget.allow(start + at));
    }
    EXPECT_EQ(got, c.reloaded);
  }
}

}  // namespace
}  // namespace velmora::shell
