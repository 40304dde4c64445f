#pragma once
// The process's one I/O thread: a libcurl multi loop that runs every request of every client.

#include <chrono>
#include <memory>
#include <string>
#include <velmora/http/client.hpp>

namespace velmora::http {

struct Request {
  std::shared_ptr<const Client::Settings> settings;
  std::string url;
  std::chrono::steady_clock::time_point deadline;
  Completion done;
};

// Sets libcurl up for the process, once; false while that fails (a later call tries again).
[[nodiscard]] bool curl_ready();

// Started on first use, stopped when the process exits; requests still in flight then are dropped
// without their completions being called.
void submit_to_io_thread(Request request);

}  // namespace velmora::http
