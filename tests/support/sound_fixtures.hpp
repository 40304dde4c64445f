/*
 * Loads a fixture file, or the characters of a string, into a shared byte buffer in the form the
 * decoder's interface takes.
 */
#pragma once
// Reading the fixture songs the build made.

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>
#include <velmora/sound/decoder.hpp>

namespace velmora::testing {

// A file that can't be opened yields an empty buffer, not an error.
inline sound::SharedBytes fixture(const std::string& name) {
  std::ifstream in{std::string{VELMORA_SOUND_FIXTURES} + "/" + name, std::ios::binary};
  std::vector<char> chars{std::istreambuf_iterator<char>{in}, {}};
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(chars.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    (*bytes)[i] = static_cast<std::uint8_t>(chars[i]);
  }
  return bytes;
}

// Copies by size, so zero bytes inside the text are kept.
inline sound::SharedBytes bytes_of(const std::string& text) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    (*bytes)[i] = static_cast<std::uint8_t>(text[i]);
  }
  return bytes;
}

}  // namespace velmora::testing
