#pragma once
// Child processes for the end-to-end drivers: started with their standard streams in pipes or a
// log file, talked to a line at a time, and always ended by their own process id.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

class Child {
 public:
  struct Options {
    bool pipe_stdin = false;   // write_line talks to it
    bool pipe_stdout = false;  // read_line / stdout_fd read it
    std::string log_file;      // stderr, and stdout when not piped; empty: /dev/null
  };

  Child() = default;
  Child(const std::vector<std::string>& args, const Options& options);
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] int stdout_fd() const { return out_; }

  bool write_line(std::string_view line);
  // The next line of its standard output, without the newline; nothing when `timeout` passes
  // first or the stream ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  // Still running (not yet reaped)?
  bool running();
  // Waits for the exit; its status (128 + signal for a signal), nothing after `timeout`.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // Sends `signal` and reaps the process (SIGKILL after two seconds).
  void end(int signal);

 private:
  void close_pipes();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;  // read but not yet returned as a line
  std::optional<int> status_;
};

struct Ran {
  int status = -1;
  std::string out;
};

// Runs a command to its end: its exit status and what it printed on standard output.
Ran run(const std::vector<std::string>& args);

}  // namespace velmora::testing
