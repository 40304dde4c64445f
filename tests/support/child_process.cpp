/*
 * Starts a program with posix_spawnp, its streams joined to pipes, a log file or /dev/null, and
 * holds its process id and the parent's pipe ends until it is reaped. Output passes from the pipe
 * into a buffer, from which read_line cuts one line at a time. running() is the usual place where
 * the child is reaped; wait_for polls it, and end() builds on both before it turns to SIGKILL.
 * Once reaped, the process id is -1 and the exit status is kept. run() puts these steps together
 * for a short command.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

extern char** environ;

namespace velmora::testing {

namespace {

using Clock = std::chrono::steady_clock;

// An exit with 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137, as a shell reports it.
int decode(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace

Child::Child(const std::vector<std::string>& args, const Options& options) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends out of this and other spawned programs; the copies that dup2
  // makes on 0 and 1 do not carry the flag and survive the exec.
  if ((options.pipe_stdin && pipe2(in, O_CLOEXEC) != 0) ||
      (options.pipe_stdout && pipe2(out, O_CLOEXEC) != 0)) {
    return;
  }
  std::vector<char*> argv;
  for (const auto& a : args) {
    // The pointers lead into `args`, which outlives the spawn call below.
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  const std::string log = options.log_file.empty() ? "/dev/null" : options.log_file;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // Must come before stdout is set up: without a pipe, 1 is made a copy of 2, so both share this
  // one open file.
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (options.pipe_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  }
  // Its own process group, so a terminal's Ctrl-C reaches the driver, which then ends it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);

  // The child has its own copies by now. Were the parent to keep out[1] open, read_line would
  // never see the end of the stream.
  if (options.pipe_stdin) {
    close(in[0]);
    in_ = in[1];
  }
  if (options.pipe_stdout) {
    close(out[1]);
    out_ = out[0];
  }
  // posix_spawnp returns its error number. pid_ stays -1, so started() is false.
  if (rc != 0) {
    close_pipes();
    return;
  }
  pid_ = pid;
}

Child::~Child() {
  end(SIGTERM);
}

// Leaves `other` with no process and no descriptors, so its destructor ends and closes nothing.
Child::Child(Child&& other) noexcept
    : pid_{std::exchange(other.pid_, -1)},
      in_{std::exchange(other.in_, -1)},
      out_{std::exchange(other.out_, -1)},
      pending_{std::move(other.pending_)},
      status_{other.status_} {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held until now must be ended first, or its process id and pipes would be lost.
    end(SIGTERM);
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    pending_ = std::move(other.pending_);
    status_ = other.status_;
  }
  return *this;
}

bool Child::write_line(std::string_view line) {
  if (in_ < 0) {
    return false;
  }
  std::string text{line};
  text.push_back('\n');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A pipe may take only part of the text, so the loop goes on from `done`; here nothing more
    // can be written.
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Buffered text comes before the deadline check: if one read brought "a\nb\n", the second call
    // returns "b" even with a timeout of zero.
    if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    if (out_ < 0) {
      if (pending_.empty()) {
        return std::nullopt;
      }
      return std::exchange(pending_, std::string{});  // a last line without its newline
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return std::nullopt;
    }
    pollfd ready{out_, POLLIN, 0};
    // Time up or a signal: the next pass decides by the deadline.
    if (poll(&ready, 1, static_cast<int>(left)) <= 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    // After the end of the stream, the next pass returns what is left in pending_, then nothing.
    if (n <= 0) {
      close(out_);
      out_ = -1;
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool Child::running() {
  if (pid_ <= 0) {
    return false;
  }
  int status = 0;
  // A process can be reaped once. Clearing pid_ right away keeps a later kill() from reaching an
  // unrelated process that was given the same number.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = decode(status);
    pid_ = -1;
    return false;
  }
  return true;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    // Checked after running(), so a child that has already ended yields its status even with a
    // zero timeout.
    if (Clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
  }
  return status_;
}

void Child::end(int signal) {
  // running() also reaps a child that has ended by itself, whose status is then kept and no signal
  // sent.
  if (pid_ > 0 && running()) {
    kill(pid_, signal);
    if (!wait_for(std::chrono::seconds{2})) {
      // SIGKILL cannot be caught or ignored, so the wait below needs no time limit.
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = decode(status);
      pid_ = -1;
    }
  }
  close_pipes();
}

void Child::close_pipes() {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
}

Ran run(const std::vector<std::string>& args) {
  Child child{args, {.pipe_stdin = false, .pipe_stdout = true, .log_file = {}}};
  Ran ran;
  if (!child.started()) {
    return ran;
  }
  // The 30 seconds apply to each line, not to the whole run. Every line gets a newline, including
  // a last one that had none.
  while (auto line = child.read_line(std::chrono::seconds{30})) {
    ran.out += *line;
    ran.out.push_back('\n');
  }
  // -1 stands for a command that has not ended in time; the destructor of `child` then ends it.
  ran.status = child.wait_for(std::chrono::seconds{30}).value_or(-1);
  return ran;
}

}  // namespace velmora::testing
