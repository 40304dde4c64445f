#pragma once
// The catalog service broken on purpose (see faults.cpp).

#include <optional>
#include <string>
#include <string_view>

namespace velmora::catalog_server {

// What goes wrong. Every fault but the last is in the download of the song "Broken Tape"; the
// catalog lists it beside "Good Tape", which downloads and plays.
enum class Fault {
  endless_body,        // a chunked body that never ends
  huge_length,         // Content-Length: 10 GB, and bytes until the client stops reading
  gzip_bomb,           // Transfer-Encoding: gzip, chunked, of zeros without end
  bad_reason,          // 503 with a reason phrase that is not UTF-8
  high_sample_rate,    // a WAV claiming 2,000,000,000 Hz
  many_channels,       // a WAV of 1,024 channels
  zero_array_catalog,  // the catalog is {"data":[0,0,...]}, 34 MB
};

// The fault of a command-line name ("endless-body", ...), if there is one of that name.
[[nodiscard]] std::optional<Fault> fault_named(std::string_view name);

// Serves the fault until the process is ended; prints "Serving the fault NAME at
// https://localhost:PORT" once it listens. Returns only on failure.
int serve_fault(Fault fault, std::string_view fault_name, const std::string& cert,
                const std::string& key, const std::string& bind, int port);

}  // namespace velmora::catalog_server
