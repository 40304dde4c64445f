// The window's page policy in the real web view: the bridge loads from its own file under the
// content security policy, a script that is not the page's own never runs, and the view refuses
// to leave the app page.
#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>
#include <velmora/shell/launch.hpp>
#include <velmora/ui/component.hpp>

#include "xvfb.hpp"

namespace velmora::shell {
namespace {

class DesktopPolicyTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new test::Xvfb;
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start"; }

  static test::Xvfb* xvfb_;
};

test::Xvfb* DesktopPolicyTest::xvfb_ = nullptr;

// One script run in the page, then a wait before the next; `out` keeps its result if not null.
struct Step {
  std::string script;
  unsigned wait_ms = 0;
  std::string* out = nullptr;
};

// Runs the steps in order on the window's loop, then closes the window.
void run(DesktopWindow& window, std::vector<Step> steps, std::size_t next = 0) {
  if (next == steps.size()) {
    window.close();
    return;
  }
  const std::string script = steps[next].script;
  window.evaluate(script, [&window, steps = std::move(steps), next](auto result) mutable {
    if (std::string* out = steps[next].out) {
      *out = result ? *result : "error: " + result.error();
    }
    const unsigned wait = steps[next].wait_ms;
    auto* rest = new std::function<void()>{[&window, steps = std::move(steps), next]() mutable {
      run(window, std::move(steps), next + 1);
    }};
    g_timeout_add_once(
        wait,
        [](gpointer data) {
          auto* fn = static_cast<std::function<void()>*>(data);
          (*fn)();
          delete fn;
        },
        rest);
  });
}

ui::Node Tree(ui::Scope&) {
  return ui::p().attr("id", "mounted")("mounted </script> <b>literally</b>");
}

TEST_F(DesktopPolicyTest, OwnScriptRunsForeignScriptDoesNotAndTheViewStaysOnThePage) {
  DesktopConfig config;
  config.window.title = "policy";
  int loads = 0;
  std::string mounted;
  std::string injected;
  std::string after_navigations;
  LaunchHooks hooks;
  hooks.on_loaded = [&](DesktopWindow& window) {
    if (++loads > 1) {
      return;  // a navigation got through; the checks below say so
    }
    run(window,
        {
            // The bridge (its own file, under the policy) applied the first batch.
            {"document.getElementById('mounted').textContent", 0, &mounted},
            // An inline script element, as a hostile text would need: the policy refuses it.
            {"window.violations = [];"
             "document.addEventListener('securitypolicyviolation',"
             "  e => window.violations.push(e.effectiveDirective));"
             "const s = document.createElement('script');"
             "s.textContent = 'window.canary = true';"
             "document.body.appendChild(s); 'added'",
             300},
            {"String(window.canary) + '|' + window.violations.join(',')", 0, &injected},
            // Navigations a page could attempt; each would load if it were allowed.
            {"location.href = 'velmora://app/bridge.js';"
             "setTimeout(() => { location.href = 'about:blank'; }, 100);"
             "setTimeout(() => {"
             "  const a = document.createElement('a');"
             "  a.href = 'about:blank'; a.target = '_blank';"
             "  document.body.appendChild(a); a.click(); }, 200); 'sent'",
             1200},
            {"location.href + '|' + !!document.getElementById('mounted')", 0, &after_navigations},
        });
  };
  launch(std::move(config), ui::component<Tree>(), hooks);

  EXPECT_EQ(mounted, "mounted </script> <b>literally</b>");
  EXPECT_EQ(injected, "undefined|script-src-elem");
  EXPECT_EQ(after_navigations, "velmora://app/|true");
  EXPECT_EQ(loads, 1);
}

// A batch the page fails to apply leaves it out of step with the tree: it is noticed, and the page
// is loaded again and rebuilt whole from the tree.
TEST_F(DesktopPolicyTest, ABatchThatFailsToApplyHasThePageRebuilt) {
  DesktopConfig config;
  config.window.title = "rebuild";
  int loads = 0;
  std::string rebuilt;
  guint give_up = 0;
  LaunchHooks hooks;
  hooks.on_loaded = [&](DesktopWindow& window) {
    ++loads;
    if (loads == 1) {
      window.evaluate("window.marker = 'first page'; 'marked'", [&window](auto) {
        window.send_batch("[[99,1]]");  // an operation the page does not know: it throws
      });
      // Should nothing notice the failure, the window is closed after a while all the same.
      give_up = g_timeout_add_seconds(
          20,
          [](gpointer data) -> gboolean {
            static_cast<DesktopWindow*>(data)->close();
            return G_SOURCE_CONTINUE;
          },
          &window);
      return;
    }
    window.evaluate("String(window.marker) + '|' + document.getElementById('mounted').textContent",
                    [&window, &rebuilt](auto result) {
                      rebuilt = result ? *result : "error: " + result.error();
                      window.close();
                    });
  };
  launch(std::move(config), ui::component<Tree>(), hooks);
  if (give_up != 0) {
    g_source_remove(give_up);
  }

  EXPECT_EQ(loads, 2);
  EXPECT_EQ(rebuilt, "undefined|mounted </script> <b>literally</b>");
}

}  // namespace
}  // namespace velmora::shell
