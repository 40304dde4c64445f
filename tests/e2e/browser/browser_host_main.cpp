// The browser test host: the default page, its bridge and the program's assets on loopback HTTP,
// with the app mounted on a silent test sound host and a local HTTPS catalog. Prints "PORT <n>"
// once it listens and runs until its standard input closes, so the driver that started it ends
// it by closing the pipe. A line "release" on standard input lets a held slow listing answer.
//
//   browser_host [--catalog=demo|flaky|slow] [--catalog-json=FILE]
//   browser_host --playground
//
// --catalog picks how the catalog behaves (see test_catalog.hpp); --catalog-json serves FILE as
// the catalog document instead of the demo one. --playground mounts the bridge's own test
// component instead of the app.
#include <glib-unix.h>
#include <glib.h>

#include <assets.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <velmora/shell/browser_host.hpp>
#include <velmora/shell/glib_loop.hpp>
#include <velmora/sound/testing/test_output.hpp>
#include <velmora/ui/component.hpp>
#include <velmora/ui/renderer.hpp>

#include "app.hpp"
#include "playground.hpp"
#include "test_catalog.hpp"
#include "views/home.hpp"

namespace {

struct Options {
  bool playground = false;
  velmora::test::CatalogMode mode = velmora::test::CatalogMode::demo;
  std::string document;  // empty: the demo catalog
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--playground") {
      options.playground = true;
    } else if (arg.starts_with("--catalog=")) {
      if (!velmora::test::parse_catalog_mode(arg.substr(10), options.mode)) {
        std::fprintf(stderr, "unknown catalog mode: %s\n", argv[i]);
        return std::nullopt;
      }
    } else if (arg.starts_with("--catalog-json=")) {
      std::ifstream in{std::string{arg.substr(15)}, std::ios::binary};
      std::ostringstream document;
      if (!(document << in.rdbuf())) {
        std::fprintf(stderr, "cannot read %s\n", argv[i] + 15);
        return std::nullopt;
      }
      options.document = std::move(document).str();
    } else {
      std::fprintf(stderr,
                   "usage: %s [--catalog=demo|flaky|slow] [--catalog-json=FILE] | --playground\n",
                   argv[0]);
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    return 2;
  }
  std::optional<velmora::test::TestCatalog> catalog;
  velmora::ui::Context context;
  if (!options->playground) {
    catalog.emplace(options->mode, options->document);
    auto services = std::make_shared<velmora::Services>();
    services->sound_host = std::make_shared<velmora::sound::TestHost>();
    services->catalog.base_url = catalog->base_url();
    services->catalog.extra_ca_pem = velmora::test::TestCatalog::ca_pem();
    context.provide(std::move(services));
  }

  velmora::shell::GlibLoop loop;
  std::optional<velmora::ui::Renderer> renderer;
  velmora::shell::BrowserHost host{
      velmora::ASSET_MANIFEST, VELMORA_ASSETS_DIR, [&renderer](std::string_view message) {
        if (auto event = velmora::ui::parse_event(message); event && renderer) {
          renderer->dispatch(*event);
        }
      }};
  renderer.emplace(loop, host);
  if (options->playground) {
    renderer->mount(velmora::ui::component<velmora::test::Playground>());
  } else {
    renderer->mount(velmora::ui::component<velmora::App>(), std::move(context));
  }
  auto port = host.start();
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().c_str());
    return 1;
  }
  std::printf("PORT %d\n", *port);
  std::fflush(stdout);

  // Runs until the driver closes our standard input (or sends SIGTERM).
  struct Driver {
    velmora::shell::GlibLoop* loop;
    velmora::test::TestCatalog* catalog;
    std::string pending;
  } state{&loop, catalog ? &*catalog : nullptr, {}};
  GIOChannel* in = g_io_channel_unix_new(0);
  // Raw and unbuffered, so a short line is seen at once rather than when a buffer fills.
  g_io_channel_set_encoding(in, nullptr, nullptr);
  g_io_channel_set_buffered(in, FALSE);
  g_io_add_watch(
      in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](GIOChannel* channel, GIOCondition, gpointer data) -> gboolean {
        auto* driver = static_cast<Driver*>(data);
        gchar buffer[256];
        gsize got = 0;
        const GIOStatus status =
            g_io_channel_read_chars(channel, buffer, sizeof buffer, &got, nullptr);
        if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
          driver->loop->quit();
          return G_SOURCE_REMOVE;
        }
        driver->pending.append(buffer, got);
        for (auto end = driver->pending.find('\n'); end != std::string::npos;
             end = driver->pending.find('\n')) {
          if (driver->pending.compare(0, end, "release") == 0 && driver->catalog) {
            driver->catalog->release();
          }
          driver->pending.erase(0, end + 1);
        }
        return G_SOURCE_CONTINUE;
      },
      &state);
  g_io_channel_unref(in);
  g_unix_signal_add(
      SIGTERM,
      [](gpointer data) -> gboolean {
        static_cast<velmora::shell::GlibLoop*>(data)->quit();
        return G_SOURCE_REMOVE;
      },
      &loop);
  loop.run();
  renderer.reset();
  return 0;
}
