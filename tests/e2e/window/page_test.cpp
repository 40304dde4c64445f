// The window's page in-process: App's head links, the stylesheet served through the asset scheme,
// events round-tripping through the real web view, and the tree destroyed when the window closes.
#include <glib.h>
#include <gtest/gtest.h>

#include <assets.hpp>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <velmora/shell/launch.hpp>

#include "app.hpp"
#include "icon.hpp"
#include "xvfb.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

class WindowPageTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new test::Xvfb;
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GDK_SCALE", "1", 1);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start"; }

  static shell::DesktopConfig config() {
    std::ifstream in{VELMORA_SOURCE_DIR "/assets/icon.png", std::ios::binary};
    const std::vector<std::uint8_t> png{std::istreambuf_iterator<char>{in},
                                        std::istreambuf_iterator<char>{}};
    auto icon = load_app_icon(png);
    EXPECT_TRUE(icon.has_value());
    auto c = desktop_config(std::move(*icon));
    c.assets_folder = VELMORA_ASSETS_DIR;  // the build's hashed copies
    return c;
  }

  // Evaluates `script` every 20 ms until it yields `want` (or 10 s pass), then calls next with the
  // last result.
  static void await_value(shell::DesktopWindow& window, std::string script, std::string want,
                          std::function<void(std::string)> next, int tries = 500) {
    window.evaluate(script, [&window, script, want, next, tries](auto result) {
      const std::string value = result ? *result : "error: " + result.error();
      if (value == want || tries <= 0) {
        next(value);
        return;
      }
      g_timeout_add_once(
          20,
          [](gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
            delete static_cast<std::function<void()>*>(data);
          },
          new std::function<void()>{[&window, script, want, next, tries] {
            await_value(window, script, want, next, tries - 1);
          }});
    });
  }

  static test::Xvfb* xvfb_;
};

test::Xvfb* WindowPageTest::xvfb_ = nullptr;

// prefix, eight lower-case hex digits of content hash, extension
bool is_hashed(std::string_view url, std::string_view prefix, std::string_view extension) {
  if (url.size() != prefix.size() + 8 + extension.size() || !url.starts_with(prefix) ||
      !url.ends_with(extension)) {
    return false;
  }
  const std::string_view hash = url.substr(prefix.size(), 8);
  return hash.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST_F(WindowPageTest, HeadHoldsExactlyTheIconAndStylesheetLinksWithHashedUrls) {
  std::string links;
  std::string rules;
  std::string frame;
  shell::LaunchHooks hooks;
  hooks.on_loaded = [&](shell::DesktopWindow& window) {
    // The stylesheet counts as loaded once its rules are readable.
    await_value(window,
                "String(document.styleSheets.length === 1 && "
                "document.styleSheets[0].cssRules.length > 20)",
                "true", [&](std::string loaded) {
                  rules = loaded;
                  window.evaluate(
                      "JSON.stringify([...document.querySelectorAll('link')].map(l => "
                      "[l.parentNode.nodeName, l.getAttribute('rel'), l.getAttribute('href')]))",
                      [&](auto result) {
                        links = result.value_or(result.error());
                        window.evaluate(
                            "document.querySelector('#velmora-root > main.cassette-root "
                            "h1').textContent + '|' + getComputedStyle(document.querySelector("
                            "'.cassette-root')).display",
                            [&](auto r) {
                              frame = r.value_or(r.error());
                              window.close();
                            });
                      });
                });
  };
  shell::launch(config(), ui::component<App>(), hooks);

  EXPECT_EQ(rules, "true") << "the stylesheet was not applied";
  EXPECT_EQ(links, "[[\"HEAD\",\"icon\",\"" + FAVICON.str() + "\"],[\"HEAD\",\"stylesheet\",\"" +
                       MAIN_CSS.str() + "\"]]");
  EXPECT_TRUE(is_hashed(FAVICON.str(), "/assets/favicon-", ".ico")) << FAVICON.str();
  EXPECT_TRUE(is_hashed(MAIN_CSS.str(), "/assets/main-", ".css")) << MAIN_CSS.str();
  // The first h1 of the frame, and the root laid out by the stylesheet rather than as the
  // browser's default block.
  EXPECT_TRUE(frame.starts_with("BINAURAL|")) << frame;
  EXPECT_NE(frame, "BINAURAL|block");
}

// A counter whose button click comes back through the script message handler, and a probe whose
// destruction shows the tree went with the window.
int g_probes_alive = 0;
struct Probe {
  Probe() { ++g_probes_alive; }
  ~Probe() { --g_probes_alive; }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
};

ui::Node Counter(ui::Scope& scope) {
  auto count = scope.cell<int>(0);
  scope.cell<std::shared_ptr<Probe>>(std::make_shared<Probe>());
  auto value = scope.cell<std::string>("");
  return ui::div()(ui::button().attr("id", "more").on_click([count] {
    count.set(count.get() + 1);
  })(ui::span()("more")),
                   ui::span().attr("id", "count")(std::to_string(count.get())),
                   ui::input()
                       .attr("id", "level")
                       .attr("type", "range")
                       .value("30")
                       .on_input([value](std::string_view v) { value.set(std::string{v}); }),
                   ui::span().attr("id", "value")(value.get()));
}

TEST_F(WindowPageTest, EventsRoundTripAndClosingDestroysTheTree) {
  std::string after_clicks;
  std::string after_input;
  bool alive_while_open = false;
  shell::LaunchHooks hooks;
  hooks.on_loaded = [&](shell::DesktopWindow& window) {
    alive_while_open = g_probes_alive == 1;
    // Clicks land on the inner span: the button's listener reports them.
    window.evaluate("for (let i = 0; i < 3; ++i) document.querySelector('#more span').click()",
                    [](auto) {});
    await_value(window, "document.getElementById('count').textContent", "3", [&](std::string v) {
      after_clicks = v;
      window.evaluate(
          "const l = document.getElementById('level'); l.value = '77';"
          "l.dispatchEvent(new Event('input'))",
          [](auto) {});
      await_value(window, "document.getElementById('value').textContent", "77", [&](std::string w) {
        after_input = w;
        window.close();
      });
    });
  };
  shell::launch(config(), ui::component<Counter>(), hooks);
  EXPECT_TRUE(alive_while_open);
  EXPECT_EQ(after_clicks, "3");
  EXPECT_EQ(after_input, "77");
  EXPECT_EQ(g_probes_alive, 0);
}

}  // namespace
}  // namespace velmora
