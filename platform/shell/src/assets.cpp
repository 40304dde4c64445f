/*
 * Answers requests for asset paths from a fixed manifest and works out which folder holds the
 * files. A request reaches the disk only after its name equals a manifest entry, and the file is
 * read afresh on each fetch.
 */
#include <fstream>
#include <velmora/shell/assets.hpp>

namespace velmora::shell {

namespace {
constexpr std::string_view PREFIX = "/assets/";
}

AssetStore::AssetStore(std::span<const AssetFile> manifest, std::filesystem::path folder)
    : manifest_{manifest}, folder_{std::move(folder)} {}

std::expected<Asset, AssetError> AssetStore::fetch(std::string_view path) const {
  if (!path.starts_with(PREFIX)) {
    return std::unexpected{AssetError::not_found};
  }
  // What follows the prefix must match a served name exactly: "/assets/a.css" looks for "a.css".
  const std::string_view name = path.substr(PREFIX.size());
  for (const AssetFile& file : manifest_) {
    if (file.served_name != name) {
      continue;
    }
    const std::filesystem::path on_disk = folder_ / std::filesystem::path{file.served_name};
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(on_disk, error);
    std::ifstream in{on_disk, std::ios::binary};
    // A failed file_size returns the largest uintmax_t, so this check must come before the buffer
    // is sized.
    if (error || !in) {
      return std::unexpected{AssetError::unreadable};
    }
    Asset asset{file.content_type, std::vector<std::uint8_t>(static_cast<std::size_t>(size))};
    in.read(reinterpret_cast<char*>(asset.bytes.data()), static_cast<std::streamsize>(size));
    // A file that shrank after it was measured gives a short read, refused rather than served with
    // zeros at its end.
    if (static_cast<std::uintmax_t>(in.gcount()) != size) {
      return std::unexpected{AssetError::unreadable};
    }
    return asset;
  }
  return std::unexpected{AssetError::not_found};
}

// For /opt/v/bin/velmora this tries /opt/v/bin/assets, then falls back to
// /opt/v/share/velmora/assets without checking that it exists.
std::filesystem::path assets_for_executable(const std::filesystem::path& executable) {
  const std::filesystem::path folder = executable.parent_path();
  std::error_code error;
  if (std::filesystem::is_directory(folder / "assets", error)) {
    return folder / "assets";
  }
  // Relative to the executable, never to a path of the build: the install can be moved (DESTDIR,
  // another prefix) and still find its files.
  return folder.parent_path() / "share" / "velmora" / "assets";
}

std::filesystem::path assets_beside_executable() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  // The file name only gives parent_path something to strip, leaving the current directory as the
  // starting folder.
  return assets_for_executable(error ? std::filesystem::current_path() / "velmora" : exe);
}

}  // namespace velmora::shell
