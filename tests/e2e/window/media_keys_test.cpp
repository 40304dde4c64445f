// The real program as a player on a desktop: on a private session bus (the test runs under
// dbus-run-session) with a stand-in session manager, a private Xvfb with openbox, the local
// catalog service and a private PulseAudio server recorded all along. The desktop's side is
// played by playerctl, the tool behind many desktops' media keys; the deck is only read. In order:
//   the player appears on the bus, stopped; PlayPause starts the tones and the deck shows PAUSE,
//   while the session manager holds a suspend inhibit for the window; choosing a song by a real
//   click changes the metadata; Pause silences it and gives the inhibit back, Play takes it
//   again; Stop stops the sound and gives it back; closing the window ends the program.
// Exits 77 (skipped) when the catalog's port is taken by another program.
//
//   window_media_test --artifacts=DIR [gtest options]

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "listening_world.hpp"
#include "signal.hpp"
#include "timed_capture.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::TimedCapture;
using Clock = std::chrono::steady_clock;

// Compared for equality with the flags received, so a request that also set another bit would fail
// the test.
constexpr guint32 INHIBIT_SUSPEND = 4;
// Filled by run_listening_tests() before the tests run, then read once in SetUpTestSuite().
std::string g_artifacts;

// ---- a stand-in session manager ----------------------------------------------------------------

// Answers the session manager's inhibit calls on the session bus, as GNOME's does, and keeps what
// it was asked. It serves on a thread of its own, so the test may block while the program calls.
class SessionManager {
 public:
  struct Inhibitor {
    std::string app_id;
    guint32 toplevel = 0;
    std::string reason;
    guint32 flags = 0;
  };

  // Returns once the name is owned or an error is known, so the program started afterwards finds
  // the service answering. After 10 s with neither, it records an error of its own, still under
  // the lock.
  SessionManager() : thread_{[this] { serve(); }} {
    std::unique_lock lock{mutex_};
    changed_.wait_for(lock, 10s, [&] { return ready_ || !error_.empty(); });
    if (!ready_ && error_.empty()) {
      error_ = "the stand-in session manager did not start";
    }
  }
  ~SessionManager() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // serve() works on this object's members, so its thread has to end before they are destroyed.
    thread_.join();
  }
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  [[nodiscard]] std::string error() const {
    const std::scoped_lock lock{mutex_};
    return error_;
  }
  // The inhibitors held now, by cookie.
  [[nodiscard]] std::map<guint32, Inhibitor> held() const {
    // Returns a copy made under the lock, because the serving thread may change the map right
    // after. Callers should keep the copy in a variable if they need iterators from it.
    const std::scoped_lock lock{mutex_};
    return held_;
  }
  // Waits until `count` inhibitors are held; the last count seen.
  std::size_t wait_held(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock{mutex_};
    // The condition is tested before any waiting, so a count already reached returns at once. On a
    // timeout the real count comes back, which the caller's EXPECT_EQ then prints.
    changed_.wait_for(lock, timeout, [&] { return held_.size() == count; });
    return held_.size();
  }
  [[nodiscard]] int inhibit_calls() const {
    const std::scoped_lock lock{mutex_};
    return inhibit_calls_;
  }

 private:
  // GDBus checks incoming calls against this description before on_call() sees them. The argument
  // types here must therefore match the format strings there: "susu" in and "u" out for Inhibit.
  static constexpr const char* XML = R"xml(<node>
    <interface name="org.gnome.SessionManager">
      <method name="Inhibit">
        <arg type="s" name="app_id" direction="in"/>
        <arg type="u" name="toplevel_xid" direction="in"/>
        <arg type="s" name="reason" direction="in"/>
        <arg type="u" name="flags" direction="in"/>
        <arg type="u" name="inhibit_cookie" direction="out"/>
      </method>
      <method name="Uninhibit"><arg type="u" name="inhibit_cookie" direction="in"/></method>
      <method name="IsInhibited">
        <arg type="u" name="flags" direction="in"/>
        <arg type="b" name="is_inhibited" direction="out"/>
      </method>
    </interface>
  </node>)xml";

  // Takes the mutex itself, so it must not be called with the lock held. The notify ends the
  // constructor's wait early.
  void fail(std::string why) {
    const std::scoped_lock lock{mutex_};
    error_ = std::move(why);
    changed_.notify_all();
  }

  // Body of the serving thread. It connects, registers the object, asks for the name and then runs
  // the loop until the destructor quits it. The name comes after the object, so whoever sees the
  // name owned can already call its methods.
  void serve() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // GDBus delivers callbacks to the context that is the thread's default when the object is
    // registered and the name requested. Without this push they would go to the global context,
    // which this thread does not run.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // A connection of its own, not GLib's shared one for the process. Built from an address, it
    // needs both flags: one to authenticate as the client, the other to say hello to the bus and
    // get a unique name.
    GDBusConnection* bus =
        address == nullptr
            ? nullptr
            : g_dbus_connection_new_for_address_sync(
                  address,
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error);
    g_free(address);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(XML, nullptr);
    if (bus == nullptr) {
      fail(std::string{"no session bus: "} + (error != nullptr ? error->message : "?"));
      g_clear_error(&error);
    } else {
      static const GDBusInterfaceVTable vtable{.method_call = &SessionManager::on_call,
                                               .get_property = nullptr,
                                               .set_property = nullptr,
                                               .padding = {}};
      g_dbus_connection_register_object(bus, "/org/gnome/SessionManager", info->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      // Only asks for the name; the answer arrives through one of the two callbacks once the loop
      // below runs. That is why ready_ is set there and not here.
      g_bus_own_name_on_connection(
          bus, "org.gnome.SessionManager", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) {
            auto& me = *static_cast<SessionManager*>(self);
            const std::scoped_lock lock{me.mutex_};
            me.ready_ = true;
            me.changed_.notify_all();
          },
          [](GDBusConnection*, const gchar*, gpointer self) {
            // Also runs when another owner already has the name, so the constructor fails at once
            // instead of sitting out its 10 s.
            static_cast<SessionManager*>(self)->fail("the session manager's name was not ours");
          },
          this, nullptr);
      g_main_loop_run(loop_);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(info);
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Runs on the serving thread for each call to the object. State changes under the lock, then the
  // lock is released before the reply goes out, so the mutex is not held during D-Bus work.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self) {
    auto& me = *static_cast<SessionManager*>(self);
    const std::string name{method};
    std::unique_lock lock{me.mutex_};
    if (name == "Inhibit") {
      const gchar* app_id = nullptr;
      const gchar* reason = nullptr;
      Inhibitor inhibitor;
      // The "&s" parts borrow the strings from `parameters` without copying. They are copied into
      // the inhibitor below, before the reply gives up the invocation that owns them.
      g_variant_get(parameters, "(&su&su)", &app_id, &inhibitor.toplevel, &reason,
                    &inhibitor.flags);
      inhibitor.app_id = app_id;
      inhibitor.reason = reason;
      // Cookies count up from 1 and are not reused after a release: a second Inhibit gets 2 even
      // when 1 was already given back.
      const guint32 cookie = ++me.next_cookie_;
      me.held_[cookie] = inhibitor;
      // Uninhibit does not lower this, so it shows how often an inhibit was taken, which the size
      // of held_ cannot.
      ++me.inhibit_calls_;
      me.changed_.notify_all();
      lock.unlock();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", cookie));
    } else if (name == "Uninhibit") {
      guint32 cookie = 0;
      g_variant_get(parameters, "(u)", &cookie);
      // An unknown cookie erases nothing and still gets a normal, empty reply.
      me.held_.erase(cookie);
      me.changed_.notify_all();
      lock.unlock();
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      // Left over for IsInhibited, the one other method in the XML. The flags asked about are not
      // read; any held inhibitor answers true.
      const bool held = !me.held_.empty();
      lock.unlock();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", held));
    }
  }

  // Guards the fields up to inhibit_calls_, shared by the test thread and the serving thread.
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool ready_ = false;
  std::string error_;
  std::map<guint32, Inhibitor> held_;
  guint32 next_cookie_ = 0;
  int inhibit_calls_ = 0;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Declared last because members are initialised in this order: serve() starts at once and needs
  // the mutex, the condition and the flags to exist.
  std::thread thread_;
};

// ---- the desktop's side ------------------------------------------------------------------------

// playerctl on the player named velmora; its output without the last newline.
std::string playerctl(const std::vector<std::string>& args) {
  std::vector<std::string> command{"playerctl", "--player=velmora"};
  command.insert(command.end(), args.begin(), args.end());
  testing::Ran ran = testing::run(command);
  while (!ran.out.empty() && ran.out.back() == '\n') {
    ran.out.pop_back();
  }
  // A failure becomes text no test takes for success. Commands such as "pause" print nothing, so
  // an empty result means they exited with 0.
  return ran.status == 0 ? ran.out : "(playerctl failed: " + std::to_string(ran.status) + ")";
}

// Asks at least once, then every 50 ms until the answer equals `want` or time is up. The last
// answer is returned either way, so a failed comparison shows what the player said. The deadline
// is checked between runs and does not cut one short.
std::string wait_playerctl(const std::vector<std::string>& args, const std::string& want,
                           std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string last = playerctl(args);
  while (last != want && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    last = playerctl(args);
  }
  return last;
}

// ---- the session -------------------------------------------------------------------------------

struct World {
  SessionManager session_manager;  // before the program: GTK looks for it once, at start
  testing::ListeningWorld listening;
  std::string error;
};

// One session for the whole suite: what one test leaves playing, paused or stopped is where the
// next begins.
World* g_world = nullptr;

// The tests form one story and depend on running in the order written. The pause test, for
// instance, needs the playback begun by the PlayPause test, so running it alone or shuffled would
// fail.
class MediaKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::filesystem::create_directories(g_artifacts);
    g_world = new World;
    World& w = *g_world;
    w.error = w.session_manager.error();
    if (w.error.empty()) {
      w.listening.start(VELMORA_PROBED, VELMORA_CATALOG_SERVER, VELMORA_CATALOG_DIR, g_artifacts,
                        testing::SessionBus::inherited);
      w.error = w.listening.error;
    }
  }
  static void TearDownTestSuite() {
    delete g_world;
    g_world = nullptr;
  }
  void SetUp() override {
    // Checked first, and fatal, because desktop() dereferences a pointer that is still null when
    // start() gave up before making the desktop. A failed start thus fails each test with its
    // reason.
    ASSERT_TRUE(g_world != nullptr && g_world->error.empty()) << g_world->error;
    ASSERT_TRUE(desktop().program_pid() > 0) << "the program has ended";
  }

  static testing::DesktopSession& desktop() { return *g_world->listening.desktop; }
  static SessionManager& session_manager() { return g_world->session_manager; }
  static std::string text_of(const std::string& selector) {
    // A missing element reads as 'none' instead of raising a script error, and a failed evaluation
    // as text beginning with "error: ", so both show up in the comparison.
    const auto r = desktop().evaluate("(document.querySelector(" + testing::js_string(selector) +
                                      ")?.textContent ?? 'none')");
    return r ? *r : "error: " + r.error();
  }
  static std::string wait_text(const std::string& selector, const std::string& want) {
    return desktop().wait_for(
        "document.querySelector(" + testing::js_string(selector) + ")?.textContent", want, 5s);
  }
  // The 220 Hz tone's amplitude on the left over the second that starts half a second from now.
  static double tone_220() {
    // The half second lets sound already queued in the server, and any level ramp, pass before
    // measuring. With the second measured, a call blocks for about 1.5 s.
    const auto from = Clock::now() + 500ms;
    const auto until = from + 1s;
    TimedCapture& capture = *g_world->listening.capture;
    EXPECT_TRUE(capture.wait_until(until, 10s)) << "the recording stalled";
    // Clamped at 0, since a moment before the first recorded frame would be negative and
    // converting that to size_t is undefined.
    const auto a = static_cast<std::size_t>(std::max(0.0, capture.frame_at(from)));
    const auto b = static_cast<std::size_t>(std::max(0.0, capture.frame_at(until)));
    const std::vector<float> samples = capture.samples(a, b);
    return testing::windowed_tone_amplitude(testing::channel(samples, 2, 0), TimedCapture::RATE,
                                            220.0);
  }
};

// The stop key shares the transport-key class, so it has to be excluded. The key that remains is
// labelled PLAY or PAUSE by state, which the tests read as the deck's state.
constexpr const char* PLAY_KEY = ".transport-key:not(.transport-key--stop)";
// The binaural tone at master 72 and binaural 70, and what is left of it when nothing plays.
constexpr double PLAYING_220 = 0.2 * 0.72 * 0.70;
// About 34 dB below the playing level of 0.1008, so a small residue in the recording still counts
// as silence.
constexpr double SILENT = 0.002;

TEST_F(MediaKeys, ThePlayerAppearsOnTheBusStopped) {
  // The long wait covers the program's start: until the player is on the bus, playerctl fails and
  // its failure text does not match.
  EXPECT_EQ(wait_playerctl({"status"}, "Stopped", 10s), "Stopped");
  EXPECT_EQ(playerctl({"metadata", "xesam:title"}), "Calm \u00b7 10 Hz binaural");
  EXPECT_EQ(text_of(".transport-status"), "TAPE STOPPED");
  EXPECT_TRUE(session_manager().held().empty());
}

TEST_F(MediaKeys, PlayPauseStartsTheDeckAndHoldsOffSuspend) {
  EXPECT_EQ(playerctl({"play-pause"}), "");
  EXPECT_EQ(wait_text(PLAY_KEY, "PAUSE"), "PAUSE");
  EXPECT_EQ(text_of(".transport-status"), "TAPE RUNNING");
  EXPECT_EQ(wait_playerctl({"status"}, "Playing", 5s), "Playing");
  const double heard = tone_220();
  std::printf("PlayPause: 220 Hz left at %.4f (formula %.4f)\n", heard, PLAYING_220);
  // 1.5 dB either way accepts amplitudes from about 0.085 to 0.120 around the expected 0.1008.
  EXPECT_NEAR(testing::db(heard / PLAYING_220), 0.0, 1.5);

  // Fatal on purpose: the next line dereferences begin(), which an empty map does not allow. It
  // waits because the inhibit may reach the manager after the deck has changed.
  ASSERT_EQ(session_manager().wait_held(1, 5s), 1U);
  const SessionManager::Inhibitor held = session_manager().held().begin()->second;
  EXPECT_EQ(held.app_id, "org.velmora.Velmora");
  EXPECT_EQ(held.flags, INHIBIT_SUSPEND);
  EXPECT_FALSE(held.reason.empty());
  // Base 0 lets stoul read the window id in hexadecimal with a 0x prefix as well as in decimal.
  EXPECT_EQ(held.toplevel, std::stoul(desktop().window_id(), nullptr, 0))
      << "not the window's inhibit";
}

TEST_F(MediaKeys, ChoosingASongByClickChangesTheMetadata) {
  // Looks the card up by its exact title, so the position in the list does not matter. The box
  // gives real screen coordinates for the click.
  const auto card = desktop().box(
      "[...document.querySelectorAll('.track-card')].find(e => "
      "e.querySelector('.track-card__title')?.textContent === 'Rainy Window')");
  ASSERT_TRUE(card.has_value()) << "no song card; song panel: " << text_of(".track-list");
  ASSERT_TRUE(desktop().click(card->centre_x(), card->centre_y()));
  // With a song chosen, its title takes the place of the station's, and the station's name moves
  // to the album field checked next.
  EXPECT_EQ(wait_playerctl({"metadata", "xesam:title"}, "Rainy Window", 10s), "Rainy Window");
  EXPECT_EQ(playerctl({"metadata", "xesam:album"}), "Calm \u00b7 10 Hz binaural");
  EXPECT_NE(playerctl({"metadata", "xesam:artist"}), "");
  EXPECT_EQ(playerctl({"status"}), "Playing");
  // Releasing and retaking the inhibit would also end with one held; the call count checked in the
  // Stop test rules that out.
  EXPECT_EQ(session_manager().held().size(), 1U) << "a song change is no new session";
}

TEST_F(MediaKeys, PauseGivesTheInhibitBackAndPlayTakesItAgain) {
  EXPECT_EQ(playerctl({"pause"}), "");
  EXPECT_EQ(wait_text(PLAY_KEY, "PLAY"), "PLAY");
  // Waits for the count, because the release travels over D-Bus and may come after the label has
  // changed.
  EXPECT_EQ(session_manager().wait_held(0, 5s), 0U) << "still inhibited while paused";
  EXPECT_EQ(playerctl({"status"}), "Paused");
  EXPECT_LT(tone_220(), SILENT);

  EXPECT_EQ(playerctl({"play"}), "");
  EXPECT_EQ(wait_text(PLAY_KEY, "PAUSE"), "PAUSE");
  EXPECT_EQ(session_manager().wait_held(1, 5s), 1U);
  // Half of 0.1008 is enough to show that the tone is back; the exact level was checked when
  // playback first started.
  EXPECT_GT(tone_220(), PLAYING_220 / 2);
}

TEST_F(MediaKeys, StopStopsTheSoundAndGivesTheInhibitBack) {
  EXPECT_EQ(playerctl({"stop"}), "");
  EXPECT_EQ(wait_text(".transport-status", "TAPE STOPPED"), "TAPE STOPPED");
  EXPECT_EQ(text_of(PLAY_KEY), "PLAY");
  EXPECT_EQ(wait_playerctl({"status"}, "Stopped", 5s), "Stopped");
  EXPECT_EQ(session_manager().wait_held(0, 5s), 0U) << "still inhibited after STOP";
  EXPECT_LT(tone_220(), SILENT);
  // One call came from PlayPause and one from Play after Pause. The song change must have added
  // none.
  EXPECT_EQ(session_manager().inhibit_calls(), 2) << "one inhibit per start of playback";
}

// Has to stay last: it ends the program, and SetUp() fails any test that finds it gone.
TEST_F(MediaKeys, ClosingTheWindowEndsTheProgramAndThePlayer) {
  const auto status = desktop().close_window(10s);
  ASSERT_TRUE(status.has_value()) << "the program still runs after its window was closed";
  EXPECT_EQ(*status, 0);
  // With the player gone from the bus, playerctl exits with 1, which playerctl() turns into this
  // exact text.
  EXPECT_EQ(playerctl({"status"}), "(playerctl failed: 1)");
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  // Checked before gtest or any helper starts. The status 2 matches the usage error for a missing
  // --artifacts and stays apart from 77, which means skipped.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    std::fprintf(stderr, "run under dbus-run-session: the test needs a private session bus\n");
    return 2;
  }
  return velmora::testing::run_listening_tests(argc, argv, velmora::g_artifacts);
}
