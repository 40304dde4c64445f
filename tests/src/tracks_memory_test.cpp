// What the catalog reader allocates for a document it refuses. A catalog of 34 MB of zeros once
// made the reader reserve 2.4 GB (a record's worth for each "0," of the array, by the parser's
// count), which throws where memory is not overcommitted.

#include <gtest/gtest.h>

#include <string>

#include "allocation_watch.hpp"
#include "tracks.hpp"

namespace velmora {
namespace {

struct Case {
  const char* what;
  std::string document;
  std::expected<std::size_t, ReadError> songs;  // how many, or why it is refused
};

// The parser's own buffers grow with the text (its tape takes eight bytes for each byte of it);
// nothing the reader adds may be larger.
TEST(TracksMemory, NothingIsReservedBeyondWhatTheDocumentHolds) {
  constexpr std::size_t ZEROS = 17'000'000;  // 34 MB of "0,"
  std::string zeros = R"({"data":[)";
  for (std::size_t i = 0; i < ZEROS; ++i) {
    zeros += "0,";
  }
  zeros.back() = ']';
  zeros += '}';
  std::string empties = R"({"data":[)";
  for (std::size_t i = 0; i < ZEROS / 2; ++i) {
    empties += "{},";
  }
  empties.back() = ']';
  empties += '}';
  const Case cases[] = {
      {"a huge array of zeros", zeros, std::unexpected(ReadError::not_a_record)},
      {"a huge array of empty objects", empties, std::unexpected(ReadError::missing_key)},
      {"one song",
       R"({"data":[{"id":1,"title":"T","artist":"A","category":"lofi","duration":3,)"
       R"("file_url":"/a.mp3"}]})",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::AllocationWatch watch;
    const auto read = read_songs_response(c.document);
    const std::size_t largest = watch.largest();

    ASSERT_EQ(read.has_value(), c.songs.has_value());
    if (read) {
      EXPECT_EQ(read->data.size(), *c.songs);
    } else {
      EXPECT_EQ(read.error(), c.songs.error());
    }
    EXPECT_GT(largest, 0U) << "the watch saw nothing: is the test's operator new linked?";
    EXPECT_LE(largest, 8 * c.document.size() + 65536);
  }
}

}  // namespace
}  // namespace velmora
