#include <glib.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include <velmora/shell/browser_host.hpp>
#include <velmora/shell/page.hpp>

namespace velmora::shell {

namespace {
// A quiet event stream writes at least this often, to find out whether its page is still there.
constexpr auto STREAM_WAIT = std::chrono::seconds{5};
}  // namespace

struct BrowserHost::State {
  AssetStore store;
  std::function<void(std::string_view)> on_message;
  std::string page = default_page(Transport::http);
  httplib::Server server;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> batches;  // guarded by mutex
  bool stopping = false;             // guarded by mutex
  bool alive = true;                 // UI thread only: false once the host is gone

  State(std::span<const AssetFile> manifest, std::filesystem::path folder,
        std::function<void(std::string_view)> handler)
      : store{manifest, std::move(folder)}, on_message{std::move(handler)} {}
};

BrowserHost::BrowserHost(std::span<const AssetFile> manifest, std::filesystem::path assets_folder,
                         std::function<void(std::string_view)> on_message)
    : state_{std::make_shared<State>(manifest, std::move(assets_folder), std::move(on_message))} {
  std::weak_ptr<State> weak = state_;
  State& s = *state_;
  // Answers are small and waited on: without this, Nagle's algorithm against the browser's delayed
  // acknowledgements holds a batch back some 40 ms.
  s.server.set_tcp_nodelay(true);
  // The page posts its events on one connection for as long as it is open; a new connection every
  // few requests would only add to their round trips.
  s.server.set_keep_alive_max_count(1000000);
  s.server.set_keep_alive_timeout(60);
  s.server.Get("/", [&s](const httplib::Request&, httplib::Response& response) {
    response.set_header("Content-Security-Policy",
                        std::string{CONTENT_SECURITY_POLICY} + "; frame-ancestors 'none'");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Cache-Control", "no-store");
    response.set_content(s.page, "text/html; charset=utf-8");
  });
  s.server.Get(std::string{BRIDGE_PATH}, [](const httplib::Request&, httplib::Response& response) {
    const std::string_view script = bridge_script();
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_content(script.data(), script.size(), "text/javascript; charset=utf-8");
  });
  s.server.Get(R"(/assets/.*)", [&s](const httplib::Request& request, httplib::Response& response) {
    auto asset = s.store.fetch(request.path);
    if (!asset) {
      response.status = asset.error() == AssetError::not_found ? 404 : 500;
      response.set_content("not found", "text/plain");
      return;
    }
    const std::string type{asset->content_type};
    response.set_content(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size(),
                         type);
  });
  // Every batch from the one after Last-Event-ID (from the first when absent) on, as server-sent
  // events "id: <n>" (n counts batches from 1) with the batch as data, for as long as the page
  // listens. A batch is one line of JSON. A page that reconnects names the last batch it has.
  s.server.Get("/bridge/stream", [&s](const httplib::Request& request,
                                      httplib::Response& response) {
    std::size_t next = 0;
    const std::string last = request.get_header_value("Last-Event-ID");
    std::from_chars(last.data(), last.data() + last.size(), next);
    response.set_header("Cache-Control", "no-store");
    response.set_content_provider(
        "text/event-stream", [&s, next](std::size_t, httplib::DataSink& sink) mutable {
          std::string events;
          {
            std::unique_lock lock{s.mutex};
            s.changed.wait_for(lock, STREAM_WAIT,
                               [&] { return s.stopping || s.batches.size() > next; });
            if (s.stopping) {
              return false;
            }
            for (; next < s.batches.size(); ++next) {
              events += "id: " + std::to_string(next + 1) + "\ndata: " + s.batches[next] + "\n\n";
            }
          }
          // A quiet stream still writes now and then (a comment line), so a page that went away
          // is noticed and its thread freed.
          if (events.empty()) {
            events = ":\n\n";
          }
          return sink.write(events.data(), events.size());
        });
  });
  // One message per line (JSON text has no raw line breaks), in the order they happened.
  s.server.Post("/bridge/events", [weak](const httplib::Request& request, httplib::Response&) {
    // Hand the messages to the UI thread; the state may be gone by the time they get there.
    struct Delivery {
      std::weak_ptr<State> state;
      std::string body;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* delivery = static_cast<Delivery*>(data);
          const std::string_view body = delivery->body;
          for (std::size_t at = 0; at < body.size();) {
            const std::size_t end = std::min(body.find('\n', at), body.size());
            auto state = delivery->state.lock();
            if (!state || !state->alive || !state->on_message) {
              break;
            }
            state->on_message(body.substr(at, end - at));
            at = end + 1;
          }
          return G_SOURCE_REMOVE;
        },
        new Delivery{weak, request.body},
        [](gpointer data) { delete static_cast<Delivery*>(data); });
  });
}

BrowserHost::~BrowserHost() {
  State& s = *state_;
  s.alive = false;
  {
    std::lock_guard lock{s.mutex};
    s.stopping = true;
  }
  s.changed.notify_all();
  s.server.stop();
  if (s.thread.joinable()) {
    s.thread.join();
  }
}

std::expected<int, std::string> BrowserHost::start() {
  State& s = *state_;
  const int port = s.server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    return std::unexpected{std::string{"could not listen on 127.0.0.1"}};
  }
  s.thread = std::thread{[&s] { s.server.listen_after_bind(); }};
  return port;
}

void BrowserHost::apply(std::string_view batch) {
  State& s = *state_;
  {
    std::lock_guard lock{s.mutex};
    s.batches.emplace_back(batch);
  }
  s.changed.notify_all();
}

}  // namespace velmora::shell
