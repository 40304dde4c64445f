#pragma once
// The process's one I/O thread: a libcurl multi loop that runs every request of every client.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <velmora/http/client.hpp>

namespace velmora::http {

struct Request {
  std::shared_ptr<const Client::Settings> settings;
  std::string url;
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<std::atomic<bool>> cancelled;
  Completion done;
};

// Sets libcurl up for the process, once; false while that fails (a later call tries again).
[[nodiscard]] bool curl_ready();

// Started on first use, stopped when the process exits; requests still in flight then are dropped
// without their completions being called.
void submit_to_io_thread(Request request);

// Makes the I/O thread look at its requests again (one was cancelled).
void wake_io_thread();

}  // namespace velmora::http
