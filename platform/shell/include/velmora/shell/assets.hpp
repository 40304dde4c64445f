#pragma once
// The asset system: files shipped beside the program under hashed names, served under /assets/.
// The build generates the manifest and the handles (see cmake/Assets.cmake); the shell serves
// exactly the names in the manifest and nothing else.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell {

// One served file: its hashed name (no folder part) and its media type.
struct AssetFile {
  std::string_view served_name;
  std::string_view content_type;
};

// A handle converts to the text of its served URL, e.g. "/assets/main-3f9c2a1b.css".
struct AssetHandle {
  std::string_view url;

  constexpr operator std::string_view() const { return url; }  // NOLINT: meant to convert
  std::string str() const { return std::string{url}; }
};

struct Asset {
  std::string_view content_type;
  std::vector<std::uint8_t> bytes;
};

enum class AssetError {
  not_found,   // not a name of the manifest: answered 404
  unreadable,  // in the manifest but the file could not be read
};

// Serves the manifest's files from one folder. Holds views into the manifest: keep it alive.
class AssetStore {
 public:
  AssetStore(std::span<const AssetFile> manifest, std::filesystem::path folder);

  // `path` is the request path without query, e.g. "/assets/main-3f9c2a1b.css". Only
  // "/assets/" followed by a manifest name matches; the folder is never searched, so no request
  // can name a file outside it.
  std::expected<Asset, AssetError> fetch(std::string_view path) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::span<const AssetFile> manifest_;
  std::filesystem::path folder_;
};

// Where an executable finds its assets: the "assets" folder beside it, where the build puts the
// hashed copies, or else "../share/velmora/assets" from its folder, where an install puts them.
std::filesystem::path assets_for_executable(const std::filesystem::path& executable);

// assets_for_executable() of the running executable.
std::filesystem::path assets_beside_executable();

}  // namespace velmora::shell
