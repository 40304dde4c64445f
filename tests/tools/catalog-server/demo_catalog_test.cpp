// The bundled catalog service with the demo songs the build made, through the real catalog client.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <https_test_server.hpp>
#include <set>
#include <string>
#include <tracks.hpp>

extern char** environ;

namespace velmora {
namespace {

const std::string CATALOG_DIR = VELMORA_CATALOG_DIR;

// Runs velmora-catalog-server on a free port for the life of the fixture.
class DemoCatalog : public ::testing::Test {
 protected:
  // Starts the server with its stdout on a pipe and takes the service's address from the one line
  // it prints, since port 0 leaves the choice of port to the system.
  void SetUp() override {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args{VELMORA_CATALOG_SERVER,
                                  "--root",
                                  CATALOG_DIR + "/demo",
                                  "--cert",
                                  CATALOG_DIR + "/tls/server.pem",
                                  "--key",
                                  CATALOG_DIR + "/tls/server-key.pem",
                                  "--port",
                                  "0"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away before the spawn.
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::FILE* lines = ::fdopen(out[0], "r");
    char line[256] = {};
    // Blocks until the server has printed its line, which it does only after binding its port, so
    // no request can come too early. A server that exits first gives end of file and fails here.
    ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr);
    std::fclose(lines);
    const std::string text{line};
    const auto at = text.find("https://");
    ASSERT_NE(at, std::string::npos) << text;
    service_.base_url = text.substr(at, text.find_last_not_of("\r\n") + 1 - at);
    service_.extra_ca_pem = testing::read_file(CATALOG_DIR + "/tls/ca.pem");
  }

  // pid_ is still 0 when SetUp failed before the spawn, and kill(0) would signal the whole process
  // group, the test included.
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid_ = 0;
  CatalogService service_;
};

TEST_F(DemoCatalog, OffersEightLofiSongsWhoseAudioIsTheFileOnDisk) {
  std::promise<TracksResult> listed;
  fetch_tracks([&](TracksResult result) { listed.set_value(std::move(result)); }, service_);
  // The callback holds a reference to the local promise; waiting here keeps the promise alive
  // until the result is in.
  const auto tracks = listed.get_future().get();
  ASSERT_TRUE(tracks.has_value()) << tracks.error();
  ASSERT_EQ(tracks->size(), MAX_OFFERED_TRACKS);

  std::set<std::string> formats;
  for (const auto& track : *tracks) {
    SCOPED_TRACE(track.title);
    EXPECT_GT(track.duration, 5U);
    std::promise<TrackAudioResult> downloaded;
    fetch_track_audio(
        track, [&](TrackAudioResult result) { downloaded.set_value(std::move(result)); }, service_);
    const auto audio = downloaded.get_future().get();
    ASSERT_TRUE(audio.has_value()) << audio.error();
    // Only the last part of the URL names the file: "/audio/a.ogg" is compared with
    // demo/songs/a.ogg.
    const auto file = testing::read_file(CATALOG_DIR + "/demo/songs/" +
                                         track.file_url.substr(track.file_url.rfind('/') + 1));
    EXPECT_EQ(**audio, std::vector<std::uint8_t>(file.begin(), file.end()));
    formats.insert(track.file_url.substr(track.file_url.rfind('.')));
  }
  // The offer alone carries every format the demo is made in.
  EXPECT_EQ(formats, (std::set<std::string>{".flac", ".mp3", ".ogg", ".wav"}));
}

}  // namespace
}  // namespace velmora
