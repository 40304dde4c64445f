// libcurl failing under the client: its global set-up, adding a transfer, driving the transfers
// and waiting on them. The program is linked with --wrap for those functions, so each case makes
// the real call fail at the moment it names and checks the text the caller is given.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <https_test_server.hpp>
#include <ostream>
#include <string>
#include <velmora/http/client.hpp>

extern "C" {
CURLcode __real_curl_global_init(long flags);
CURLMcode __real_curl_multi_add_handle(CURLM* multi, CURL* easy);
CURLMcode __real_curl_multi_perform(CURLM* multi, int* running);
CURLMcode __real_curl_multi_poll(CURLM* multi, curl_waitfd* fds, unsigned count, int timeout_ms,
                                 int* ready);
}

namespace {

enum class Fault {
  none,
  global_init,          // libcurl cannot be set up for the process
  add_handle,           // the transfer cannot join the multi handle
  perform_before_head,  // driving the transfers fails before any response arrives
  perform_in_body,      // ... once part of the body has arrived
  poll_before_head,     // waiting on the transfers fails before any response arrives
  poll_in_body,         // ... once part of the body has arrived
};

std::atomic<Fault> armed{Fault::none};
// The transfer most recently added: only the I/O thread touches it.
CURL* added = nullptr;

// True once, when the armed fault is `fault` and its moment has come.
bool fires(Fault fault) {
  if (armed.load() != fault || added == nullptr) {
    return false;
  }
  if (fault == Fault::perform_in_body || fault == Fault::poll_in_body) {
    curl_off_t received = 0;
    if (curl_easy_getinfo(added, CURLINFO_SIZE_DOWNLOAD_T, &received) != CURLE_OK ||
        received == 0) {
      return false;
    }
  }
  armed.store(Fault::none);
  added = nullptr;  // the client is about to free it
  return true;
}

}  // namespace

extern "C" {

CURLcode __wrap_curl_global_init(long flags) {
  return armed.load() == Fault::global_init ? CURLE_FAILED_INIT : __real_curl_global_init(flags);
}

CURLMcode __wrap_curl_multi_add_handle(CURLM* multi, CURL* easy) {
  if (armed.load() == Fault::add_handle) {
    armed.store(Fault::none);
    return CURLM_OUT_OF_MEMORY;
  }
  const CURLMcode code = __real_curl_multi_add_handle(multi, easy);
  if (code == CURLM_OK) {
    added = easy;
  }
  return code;
}

CURLMcode __wrap_curl_multi_perform(CURLM* multi, int* running) {
  if (fires(Fault::perform_before_head)) {
    return CURLM_INTERNAL_ERROR;
  }
  const CURLMcode code = __real_curl_multi_perform(multi, running);
  return fires(Fault::perform_in_body) ? CURLM_INTERNAL_ERROR : code;
}

CURLMcode __wrap_curl_multi_poll(CURLM* multi, curl_waitfd* fds, unsigned count, int timeout_ms,
                                 int* ready) {
  if (fires(Fault::poll_before_head) || fires(Fault::poll_in_body)) {
    return CURLM_OUT_OF_MEMORY;
  }
  return __real_curl_multi_poll(multi, fds, count, timeout_ms, ready);
}

}  // extern "C"

namespace velmora::http {
namespace {

using namespace std::chrono_literals;
using testing::Exchange;
using testing::HttpsTestServer;
using testing::test_certificates;

struct FaultCase {
  const char* name;
  Fault fault;
  // The description the caller gets, with {} standing for the request's URL.
  std::string description;
};

void PrintTo(const FaultCase& each, std::ostream* out) {
  *out << each.name;
}

class FaultTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    // A head and the first part of the body, then nothing until the server stops.
    server.route("/song", [](Exchange& exchange) {
      exchange.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
      exchange.write(std::string(1000, 'x'));
      while (exchange.pause(20ms)) {
      }
    });
  }
  void TearDown() override { armed.store(Fault::none); }

  HttpsTestServer server{test_certificates().server_certificate, test_certificates().server_key};
};

std::string with_url(std::string description, const std::string& url) {
  if (const auto at = description.find("{}"); at != std::string::npos) {
    description.replace(at, 2, url);
  }
  return description;
}

TEST_P(FaultTest, TheCallerIsToldWhatFailed) {
  const auto& param = GetParam();
  const auto url = server.base_url() + "/song";
  armed.store(param.fault);

  const auto client =
      Client::create({.extra_ca_pem = test_certificates().ca_pem, .extra_ca_host = "localhost"});
  std::string description;
  if (!client) {
    description = client.error().description();
  } else {
    std::promise<Result> promise;
    client->get(url, [&promise](Result result) { promise.set_value(std::move(result)); });
    auto future = promise.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready) << "no completion";
    const auto result = future.get();
    ASSERT_FALSE(result.has_value()) << "the request succeeded";
    description = result.error().description();
  }
  EXPECT_EQ(description, with_url(param.description, url));

  // Nothing stays broken: once the fault is gone, a new client is built.
  armed.store(Fault::none);
  EXPECT_TRUE(Client::create().has_value());
}

// CTest runs each case in a process of its own, so the global set-up fails on its first try; run
// by hand, the cases run in this order for the same reason.
INSTANTIATE_TEST_SUITE_P(
    Injected, FaultTest,
    ::testing::Values(FaultCase{"GlobalInit", Fault::global_init, "builder error"},
                      FaultCase{"AddHandle", Fault::add_handle, "builder error for url ({})"},
                      FaultCase{"PerformBeforeHead", Fault::perform_before_head,
                                "error sending request for url ({})"},
                      FaultCase{"PerformInBody", Fault::perform_in_body,
                                "request or response body error for url ({})"},
                      FaultCase{"PollBeforeHead", Fault::poll_before_head,
                                "error sending request for url ({})"},
                      FaultCase{"PollInBody", Fault::poll_in_body,
                                "request or response body error for url ({})"}),
    [](const ::testing::TestParamInfo<FaultCase>& each) { return std::string{each.param.name}; });

}  // namespace
}  // namespace velmora::http
