#pragma once
// What a listening session with the real program stands on: a private PulseAudio server whose
// null sink is recorded all along, the catalog service on the address the program is built for,
// a private Xvfb with openbox, and the program itself with its page answering scripts.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "desktop_session.hpp"
#include "loopback_port.hpp"
#include "private_pulse.hpp"
#include "timed_capture.hpp"

namespace velmora::testing {

inline constexpr int CATALOG_PORT = 8443;  // the address the program is built for

struct ListeningWorld {
  PrivatePulse pulse;  // first: its environment reaches every program started after it
  Child catalog;
  std::unique_ptr<DesktopSession> desktop;
  std::unique_ptr<TimedCapture> capture;
  std::string error;  // empty while everything is up

  // Starts the catalog, the desktop, the recorder and `program`, in that order; logs go to
  // `artifacts`. Stops at the first failure, which `error` then names.
  void start(const std::string& program, const std::string& catalog_server,
             const std::string& catalog_dir, const std::string& artifacts,
             SessionBus bus = SessionBus::none) {
    using namespace std::chrono_literals;
    if (!pulse.error().empty()) {
      error = "PulseAudio: " + pulse.error();
      return;
    }
    catalog = Child{
        {catalog_server, "--root", catalog_dir + "/demo", "--cert", catalog_dir + "/tls/server.pem",
         "--key", catalog_dir + "/tls/server-key.pem", "--port", std::to_string(CATALOG_PORT)},
        {.pipe_stdin = false, .pipe_stdout = true, .log_file = {}}};
    const auto serving = catalog.read_line(10s);
    if (!serving || !serving->starts_with("Serving")) {
      error = "the catalog service did not start: " + serving.value_or("(nothing said)");
      return;
    }
    desktop = std::make_unique<DesktopSession>(artifacts, bus);
    if (!desktop->error().empty()) {
      error = desktop->error();
      return;
    }
    // An idle null sink takes about two seconds to deliver: the recorder starts well before PLAY.
    capture = std::make_unique<TimedCapture>(std::string{PrivatePulse::SINK} + ".monitor");
    if (!desktop->launch(program, "Velmora")) {
      error = desktop->error();
      return;
    }
    // Its first recording comes late and in one piece, which cannot be placed in time; a quick
    // machine starts the program sooner than that, so wait for the recording to keep up.
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + 10s;
    while (capture->frames() == 0 && Clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
    }
    if (capture->frames() == 0 || !capture->wait_until(Clock::now() + 300ms, 5s)) {
      error = "the recording of the sink did not start";
    }
  }
};

// The whole of a listening test's main: gtest's options and --artifacts=DIR, which it requires
// and puts in `artifacts`. Exits 77 (skipped) when the catalog's port is taken by another program,
// which would get the requests of the program under test.
inline int run_listening_tests(int argc, char** argv, std::string& artifacts) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--artifacts=")) {
      artifacts = arg.substr(12);
    }
  }
  if (artifacts.empty()) {
    std::fprintf(stderr, "usage: %s --artifacts=DIR [gtest options]\n", argv[0]);
    return 2;
  }
  if (loopback_port_taken(CATALOG_PORT)) {
    std::printf(
        "SKIPPED: port %d is taken by another program; the program under test talks to the "
        "catalog there, so this session cannot run now\n",
        CATALOG_PORT);
    return 77;
  }
  return RUN_ALL_TESTS();
}

}  // namespace velmora::testing
