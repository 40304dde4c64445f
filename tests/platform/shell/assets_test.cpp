#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>
#include <velmora/shell/assets.hpp>

namespace velmora::shell {
namespace {

// A folder holding the two manifest files plus a file that is not in the manifest, and a secret
// next to the folder that no request may reach.
class AssetStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ =
        std::filesystem::path{testing::TempDir()} /
        ("assets-" + std::string{testing::UnitTest::GetInstance()->current_test_info()->name()});
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "assets");
    write(root_ / "assets" / "main-0011aabb.css", "body{}");
    write(root_ / "assets" / "extra.txt", "not in the manifest");
    write(root_ / "secret.txt", "outside the folder");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static void write(const std::filesystem::path& path, std::string_view text) {
    std::ofstream{path, std::ios::binary} << text;
  }

  static constexpr std::array<AssetFile, 2> MANIFEST{{
      {"main-0011aabb.css", "text/css"},
      {"lockup-99887766.svg", "image/svg+xml"},  // listed but missing on disk
  }};

  std::filesystem::path root_;
};

TEST_F(AssetStoreTest, ServesAManifestNameWithItsTypeAndBytes) {
  const AssetStore store{MANIFEST, root_ / "assets"};
  auto asset = store.fetch("/assets/main-0011aabb.css");
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(asset->content_type, "text/css");
  EXPECT_EQ(std::string(asset->bytes.begin(), asset->bytes.end()), "body{}");
}

TEST_F(AssetStoreTest, AnythingElseIsNotFound) {
  const AssetStore store{MANIFEST, root_ / "assets"};
  for (std::string_view path : {
           "/assets/extra.txt",              // on disk, not in the manifest
           "/assets/../secret.txt",          // climbing out of the folder
           "/assets/%2e%2e/secret.txt",      // the same, still encoded
           "/assets//main-0011aabb.css",     // not the exact served name
           "/assets/sub/main-0011aabb.css",  // no folders below /assets/
           "/assets/main-0011aabb.css/",     // trailing slash
           "/assets/MAIN-0011AABB.CSS",      // names are case-sensitive
           "/main-0011aabb.css",             // outside /assets/
           "/assets/",                       // the folder itself
           "/assets",                        // not even the prefix
           "",                               // empty path
           "assets/main-0011aabb.css",       // relative
       }) {
    auto asset = store.fetch(path);
    ASSERT_FALSE(asset.has_value()) << path;
    EXPECT_EQ(asset.error(), AssetError::not_found) << path;
  }
  // A NUL inside the name must not cut it short.
  EXPECT_FALSE(store.fetch(std::string_view{"/assets/main-0011aabb.css\0x", 27}).has_value());
}

TEST_F(AssetStoreTest, AManifestNameMissingOnDiskIsUnreadable) {
  const AssetStore store{MANIFEST, root_ / "assets"};
  auto asset = store.fetch("/assets/lockup-99887766.svg");
  ASSERT_FALSE(asset.has_value());
  EXPECT_EQ(asset.error(), AssetError::unreadable);
}

// The build tree keeps the assets beside the executable; an install keeps them under share/, and
// the executable finds them from where it is, wherever the install was put.
TEST_F(AssetStoreTest, AnExecutableFindsItsAssetsInTheBuildTreeOrTheInstall) {
  const std::filesystem::path build = root_ / "build" / "src";
  const std::filesystem::path prefix = root_ / "staged" / "usr";
  std::filesystem::create_directories(build / "assets");
  std::filesystem::create_directories(prefix / "bin");
  std::filesystem::create_directories(prefix / "share" / "velmora" / "assets");
  struct Case {
    std::filesystem::path executable;
    std::filesystem::path expected;
  };
  for (const Case& c : {
           Case{build / "velmora", build / "assets"},
           Case{prefix / "bin" / "velmora", prefix / "share" / "velmora" / "assets"},
       }) {
    EXPECT_EQ(assets_for_executable(c.executable), c.expected) << c.executable;
  }
}

TEST(AssetHandle, ConvertsToItsServedUrl) {
  constexpr AssetHandle handle{"/assets/main-0011aabb.css"};
  const std::string_view text = handle;
  EXPECT_EQ(text, "/assets/main-0011aabb.css");
  EXPECT_EQ(handle.str(), "/assets/main-0011aabb.css");
}

}  // namespace
}  // namespace velmora::shell
