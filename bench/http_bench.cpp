// Downloading a 50 MB body over loopback HTTPS: our client against the curl command line fetching
// the same URL from the same server in the same run.

#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <future>
#include <side_by_side.hpp>
#include <string>
#include <thread>
#include <vector>
#include <velmora/http/client.hpp>

extern char** environ;

namespace {

constexpr std::size_t BODY_BYTES = std::size_t{50} << 20U;
const std::string CA_FILE = VELMORA_CATALOG_TLS_DIR "/ca.pem";

std::string url;

std::string read_all(const std::string& path) {
  std::string text;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
      text.append(buffer, got);
    }
    std::fclose(file);
  }
  return text;
}

void velmora_client(benchmark::State& state) {
  const auto client = velmora::http::Client::create({.extra_ca_pem = read_all(CA_FILE)});
  if (!client) {
    state.SkipWithError("cannot build the client");
    return;
  }
  for (auto _ : state) {
    std::promise<velmora::http::Result> promise;
    client->get(url, [&](velmora::http::Result result) { promise.set_value(std::move(result)); });
    const auto result = promise.get_future().get();
    if (!result || result->body.size() != BODY_BYTES) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(BODY_BYTES));
}

void curl_command_line(benchmark::State& state) {
  std::vector<std::string> args{"curl",  "-sS", "--http1.1", "--cacert",
                                CA_FILE, "-o",  "/dev/null", url};
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(BODY_BYTES));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string tls = VELMORA_CATALOG_TLS_DIR;
  httplib::SSLServer server{(tls + "/server.pem").c_str(), (tls + "/server-key.pem").c_str()};
  const std::string body(BODY_BYTES, 'v');
  server.Get("/big", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(body, "application/octet-stream");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving{[&] { server.listen_after_bind(); }};
  url = "https://localhost:" + std::to_string(port) + "/big";

  // Rounds alternate ours and curl, so a machine that gets busier or quieter mid-run weighs on
  // both alike; each round's ratio pairs two neighbouring measurements.
  constexpr int ROUNDS = 7;
  for (int round = 0; round < ROUNDS; ++round) {
    for (const auto& [name, fn] : {std::pair{"velmora_client", &velmora_client},
                                   std::pair{"curl_command_line", &curl_command_line}}) {
      benchmark::RegisterBenchmark(fmt::format("{}/round:{}", name, round).c_str(), fn)
          ->Iterations(2)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  velmora::bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  server.stop();
  serving.join();

  const auto mb_per_s = [](const benchmark::BenchmarkReporter::Run& run) {
    return static_cast<double>(BODY_BYTES) / (1 << 20) / (run.GetAdjustedRealTime() / 1e3);
  };
  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> ratios;
  for (int round = 0; round < ROUNDS; ++round) {
    const auto* a = reporter.find(fmt::format("velmora_client/round:{}", round));
    const auto* b = reporter.find(fmt::format("curl_command_line/round:{}", round));
    if (a == nullptr || b == nullptr) {
      return 1;
    }
    ours.push_back(mb_per_s(*a));
    theirs.push_back(mb_per_s(*b));
    ratios.push_back(ours.back() / theirs.back());
  }
  const auto median = [](std::vector<double> values) {
    std::ranges::nth_element(values, values.begin() + std::ssize(values) / 2);
    return values[values.size() / 2];
  };
  fmt::print("\n{:<34} {:>12} {:>12} {:>8}  goal\n", "download (median of rounds)", "ours MB/s",
             "curl MB/s", "ratio");
  fmt::print("{:<34} {:>12.1f} {:>12.1f} {:>8.2f}  >= 0.90\n", "50 MB over loopback HTTPS",
             median(ours), median(theirs), median(ratios));
  return 0;
}
