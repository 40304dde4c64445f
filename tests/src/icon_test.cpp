/*
 * Decodes the shipped PNG with load_app_icon, once as it is and then in damaged forms. Both tests
 * get their bytes from shipped_icon; the second changes copies of them and compares the error
 * text, which must start with a fixed prefix and go on with a description.
 */
#include "icon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

namespace velmora {
namespace {

// A file that cannot be opened gives an empty vector and no exception, so the callers check the
// size before they use the bytes.
std::vector<std::uint8_t> shipped_icon() {
  std::ifstream in{VELMORA_SOURCE_DIR "/assets/icon.png", std::ios::binary};
  return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

TEST(LoadAppIcon, TheShippedIconIs1024SquareRgba) {
  const auto png = shipped_icon();
  ASSERT_FALSE(png.empty());
  auto icon = load_app_icon(png);
  ASSERT_TRUE(icon.has_value()) << icon.error();
  EXPECT_EQ(icon->width(), 1024u);
  EXPECT_EQ(icon->height(), 1024u);
  ASSERT_EQ(icon->pixels().size(), 1024u * 1024u * 4u);
  // The corners are transparent, the cassette in the middle is opaque.
  EXPECT_EQ(icon->pixels()[3], 0);
  // Row 512, column 512 is pixel 512 * 1024 + 512 = 524800. At four bytes a pixel its alpha is
  // byte 2099203.
  EXPECT_EQ(icon->pixels()[(512u * 1024u + 512u) * 4u + 3u], 255);
}

TEST(LoadAppIcon, ADamagedImageGivesTheMessageWithTheDecodersDescription) {
  const auto png = shipped_icon();
  // Keeps the writes below, which reach byte 259, and the cut at 1000 bytes inside the file.
  ASSERT_GT(png.size(), 2000u);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* description;
  };
  // Works on a copy, so one case's damage does not carry over into the next.
  const auto overwrite = [&png](std::size_t at, std::size_t count, std::uint8_t value) {
    auto bytes = png;
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), count, value);
    return bytes;
  };
  const auto bad_signature = overwrite(1, 1, 'X');
  const auto bad_checksum = overwrite(29, 1, 0);   // last byte of the header chunk's CRC
  const auto bad_data = overwrite(200, 60, 0xff);  // inside the first image data chunk
  // Where the description is just the prefix, the decoder's wording is left open and the size
  // check below asks for some text after it.
  const std::vector<Case> cases{
      {"empty", {}, "Could not load the Velmora app icon: "},
      {"signature", bad_signature, "Could not load the Velmora app icon: invalid signature"},
      {"header checksum", bad_checksum,
       "Could not load the Velmora app icon: invalid chunk checksum"},
      {"truncated", {png.begin(), png.begin() + 1000}, "Could not load the Velmora app icon: "},
      {"image data", bad_data, "Could not load the Velmora app icon: "},
  };
  for (const Case& c : cases) {
    auto icon = load_app_icon(c.bytes);
    ASSERT_FALSE(icon.has_value()) << c.what;
    EXPECT_TRUE(icon.error().starts_with(c.description)) << c.what << ": " << icon.error();
    // Always the prefix and a description of its own, never a bare prefix.
    EXPECT_GT(icon.error().size(), std::string_view{"Could not load the Velmora app icon: "}.size())
        << c.what;
  }
}

}  // namespace
}  // namespace velmora
