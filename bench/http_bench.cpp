// Downloading over loopback HTTPS, our client against the curl command line fetching the same URL
// from the same server in the same run: one 50 MB body (speed), and fifty song-sized bodies at
// once (CPU per download, each with a fresh client and connection as the app makes them). The
// server runs in a child process so that its CPU counts for neither side.

#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cpu_time.hpp>
#include <csignal>
#include <cstdio>
#include <future>
#include <side_by_side.hpp>
#include <string>
#include <thread>
#include <vector>
#include <velmora/http/client.hpp>

extern char** environ;

namespace {

constexpr std::size_t BODY_BYTES = std::size_t{50} << 20U;
constexpr std::size_t SONG_BYTES = std::size_t{1} << 20U;
constexpr int PARALLEL = 50;
const std::string CA_FILE = VELMORA_CATALOG_TLS_DIR "/ca.pem";

std::string url;
std::string song_url;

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
  const auto client = velmora::http::Client::create(
      {.extra_ca_pem = read_all(CA_FILE), .extra_ca_host = "localhost"});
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

// Starts `curl` fetching `target` to nowhere; 0 when it cannot be started.
pid_t spawn_curl(const std::string& target) {
  std::vector<std::string> args{"curl",  "-sS", "--http1.1", "--cacert",
                                CA_FILE, "-o",  "/dev/null", target};
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) == 0 ? pid : 0;
}

bool curl_succeeded(pid_t pid) {
  int status = 0;
  return pid != 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

void curl_command_line(benchmark::State& state) {
  for (auto _ : state) {
    if (!curl_succeeded(spawn_curl(url))) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(BODY_BYTES));
}

// CPU seconds this process spends on PARALLEL song downloads started at once, each through a client
// of its own; negative when one fails.
double ours_in_parallel(const std::string& ca_pem) {
  const double before = velmora::bench::cpu_seconds(RUSAGE_SELF);
  std::vector<velmora::http::Client> clients;
  for (int i = 0; i < PARALLEL; ++i) {
    auto client =
        velmora::http::Client::create({.extra_ca_pem = ca_pem, .extra_ca_host = "localhost"});
    if (!client) {
      return -1;
    }
    clients.push_back(std::move(*client));
  }
  std::vector<std::promise<bool>> promises(PARALLEL);
  std::vector<std::future<bool>> downloads;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    downloads.push_back(promises[i].get_future());
    clients[i].get(song_url, [&promise = promises[i]](velmora::http::Result result) {
      promise.set_value(result.has_value() && result->body.size() == SONG_BYTES);
    });
  }
  bool all = true;
  for (auto& download : downloads) {
    all = download.get() && all;
  }
  return all ? velmora::bench::cpu_seconds(RUSAGE_SELF) - before : -1;
}

// CPU seconds of PARALLEL curl processes started at once; negative when one fails.
double curl_in_parallel() {
  const double before = velmora::bench::cpu_seconds(RUSAGE_CHILDREN);
  std::vector<pid_t> pids;
  for (int i = 0; i < PARALLEL; ++i) {
    pids.push_back(spawn_curl(song_url));
  }
  bool all = true;
  for (const pid_t pid : pids) {
    all = curl_succeeded(pid) && all;
  }
  return all ? velmora::bench::cpu_seconds(RUSAGE_CHILDREN) - before : -1;
}

// Forks the server; its port comes back through a pipe. 0 on failure.
pid_t start_server(int& port) {
  int channel[2];
  if (pipe(channel) != 0) {
    return 0;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    const std::string tls = VELMORA_CATALOG_TLS_DIR;
    httplib::SSLServer server{(tls + "/server.pem").c_str(), (tls + "/server-key.pem").c_str()};
    const std::string body(BODY_BYTES, 'v');
    const std::string song(SONG_BYTES, 's');
    server.Get("/big", [&](const httplib::Request&, httplib::Response& response) {
      response.set_content(body, "application/octet-stream");
    });
    server.Get("/song", [&](const httplib::Request&, httplib::Response& response) {
      response.set_content(song, "audio/mpeg");
    });
    // Enough workers that fifty downloads at once are served at once.
    server.new_task_queue = [] { return new httplib::ThreadPool(PARALLEL); };
    const int bound = server.bind_to_any_port("127.0.0.1");
    if (write(channel[1], &bound, sizeof bound) != sizeof bound) {
      _exit(1);
    }
    close(channel[1]);
    server.listen_after_bind();
    _exit(0);
  }
  close(channel[1]);
  const bool got = pid > 0 && read(channel[0], &port, sizeof port) == sizeof port && port > 0;
  close(channel[0]);
  return got ? pid : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  const pid_t server = start_server(port);
  if (server == 0) {
    std::fputs("cannot start the server\n", stderr);
    return 1;
  }
  url = "https://localhost:" + std::to_string(port) + "/big";
  song_url = "https://localhost:" + std::to_string(port) + "/song";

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

  // Parallel rounds also alternate. A first download sets up what a process sets up once.
  const std::string ca_pem = read_all(CA_FILE);
  std::vector<double> ours_cpu;
  std::vector<double> curl_cpu;
  std::vector<double> cpu_ratios;
  bool parallel_ok = ours_in_parallel(ca_pem) >= 0;
  for (int round = 0; parallel_ok && round < ROUNDS; ++round) {
    const double mine = ours_in_parallel(ca_pem);
    const double theirs = curl_in_parallel();
    parallel_ok = mine >= 0 && theirs > 0;
    ours_cpu.push_back(mine / PARALLEL * 1e3);
    curl_cpu.push_back(theirs / PARALLEL * 1e3);
    cpu_ratios.push_back(mine / theirs);
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  if (!parallel_ok) {
    std::fputs("a parallel download failed\n", stderr);
    return 1;
  }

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
  fmt::print("\n{:<34} {:>12} {:>12} {:>8}  goal\n", "CPU per download (median of rounds)",
             "ours ms", "curl ms", "ratio");
  fmt::print("{:<34} {:>12.2f} {:>12.2f} {:>8.2f}  <= 2.00\n",
             fmt::format("{} x 1 MB at once", PARALLEL), median(ours_cpu), median(curl_cpu),
             median(cpu_ratios));
  return 0;
}
