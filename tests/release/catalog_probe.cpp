// Lists the catalog once, as the deck does when it opens, with nothing but this build's own catalog
// settings, and prints one line: "N songs" (exit 0) or the message the deck would show (exit 1).
// The release build test builds it with the release settings to see what an installed program
// would trust.

#include <cstdio>
#include <future>
#include <utility>

#include "tracks.hpp"

int main() {
  std::promise<velmora::TracksResult> listed;
  auto outcome = listed.get_future();
  velmora::fetch_tracks(
      [&listed](velmora::TracksResult tracks) { listed.set_value(std::move(tracks)); });
  const velmora::TracksResult tracks = outcome.get();
  if (!tracks) {
    std::printf("%s\n", tracks.error().c_str());
    return 1;
  }
  std::printf("%zu songs\n", tracks->size());
  return 0;
}
