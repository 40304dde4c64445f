#pragma once
// A private PulseAudio server with a null sink as the default output, and a recorder of that
// sink's monitor: real sound through a real sound server, on a machine without a sound card.
// Everything lives in a fresh 0700 folder and is stopped and removed by the destructor.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora::testing {

class PrivatePulse {
 public:
  static constexpr const char* SINK = "velmora_test";

  PrivatePulse() {
    char pattern[] = "/tmp/velmora-pulse-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = pattern;  // mkdtemp makes it 0700, as PulseAudio wants
    // This process and every child find the server through these.
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + dir_ + "/pulse/native").c_str(), 1);
    error_ = start_server();
  }
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;
  ~PrivatePulse() {
    stop_recording();
    end(server_, SIGTERM);
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  // Empty when the server is up.
  [[nodiscard]] const std::string& error() const { return error_; }

  // Runs pactl against the server; its exit status.
  int pactl(const std::vector<std::string>& args) {
    std::vector<std::string> command{"pactl"};
    command.insert(command.end(), args.begin(), args.end());
    return run(command);
  }
  // The server goes away, as when it crashes or is stopped.
  void stop_server() { end(server_, SIGTERM); }
  // The server hangs (stopped by a signal) or goes on.
  void freeze_server(bool frozen) {
    if (server_ > 0) {
      kill(server_, frozen ? SIGSTOP : SIGCONT);
    }
  }
  // Starts the server (again, after stop_server: at the same address, with the same sink);
  // returns once it answers. Empty when it did, else what went wrong.
  std::string start_server() {
    server_ =
        spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
               "--log-target=file:" + dir_ + "/server.log", "-L", "module-native-protocol-unix",
               "-L", std::string{"module-null-sink sink_name="} + SINK + " rate=48000 channels=2"});
    if (server_ <= 0) {
      return "could not start pulseaudio";
    }
    for (int i = 0; i < 100 && run({"pactl", "info"}) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    if (run({"pactl", "set-default-sink", SINK}) != 0) {
      return "the private PulseAudio server did not come up";
    }
    return {};
  }

  // Records the null sink's monitor as 48 kHz stereo float32 into the folder.
  void start_recording() {
    recorder_ = spawn({"parecord", "--raw", std::string{"--device="} + SINK + ".monitor",
                       "--latency-msec=20", "--format=float32le", "--rate=48000", "--channels=2",
                       capture_path()});
  }
  void stop_recording() { end(recorder_, SIGINT); }

  // The samples recorded so far (interleaved stereo).
  [[nodiscard]] std::vector<float> capture() const {
    std::ifstream in{capture_path(), std::ios::binary};
    std::vector<char> bytes{std::istreambuf_iterator<char>{in}, {}};
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
  }

 private:
  [[nodiscard]] std::string capture_path() const { return dir_ + "/capture.raw"; }

  static pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The tools' own chatter (PulseAudio warns when run as root) stays out of the test's output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }
  static int run(const std::vector<std::string>& args) {
    const pid_t pid = spawn(args);
    if (pid <= 0) {
      return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static void end(pid_t& pid, int signal) {
    if (pid > 0) {
      kill(pid, signal);
      int status = 0;
      waitpid(pid, &status, 0);
      pid = -1;
    }
  }

  std::string dir_;
  std::string error_;
  pid_t server_ = -1;
  pid_t recorder_ = -1;
};

}  // namespace velmora::testing
