// The media player object as the desktop's media controls meet it: over a private session bus,
// through a second connection, by its well-known name.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <velmora/handle/c_handle.hpp>
#include <velmora/shell/media_session.hpp>

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;

// Ends in the same "velmoratest" that open() hands to the session; if the two differ, owned()
// stays false and every test that opens a session fails.
constexpr const char* NAME = "org.mpris.MediaPlayer2.velmoratest";
constexpr const char* PATH = "/org/mpris/MediaPlayer2";
constexpr const char* ROOT = "org.mpris.MediaPlayer2";
constexpr const char* PLAYER = "org.mpris.MediaPlayer2.Player";

using Variant = handle::CHandle<GVariant, g_variant_unref>;

// FALSE leaves out type annotations at the top level, so an empty string array prints as "[]" and
// a 64-bit zero as "0". GLib still annotates what sits inside a nested variant, which is why
// "objectpath" shows up in the expected metadata.
std::string print(GVariant* v) {
  gchar* text = g_variant_print(v, FALSE);
  std::string out{text};
  g_free(text);
  return out;
}

// Runs the default main context, where both the player and the client are served, until done().
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    // Does not block when nothing is pending, so the deadline above is still checked while the bus
    // is silent.
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

// The recorders are filled on the test's own thread: bus calls and signals are dispatched only
// while spin_until() turns the main context. A test must therefore wait for a reply, or call
// round_trip(), before it looks at changes_.
class Mpris : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    service_ = connect();
    client_ = connect();
    ASSERT_NE(service_, nullptr);
    ASSERT_NE(client_, nullptr);
    // The sender is left null, so the signal matches whichever connection emits it. The callback
    // is a plain C function pointer and cannot capture, so the fixture travels as user data.
    g_dbus_connection_signal_subscribe(
        client_, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", PATH, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters,
           gpointer data) { static_cast<Mpris*>(data)->changes_.push_back(print(parameters)); },
        this, nullptr);
  }

  void TearDown() override {
    // The session goes first, while the connection it was made on and the recorders its callbacks
    // write to still exist. The connections follow, and the bus that serves them comes last.
    session_.reset();
    g_object_unref(client_);
    g_object_unref(service_);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  GDBusConnection* connect() {
    // Opens a new connection each time, where g_bus_get_sync would return one shared by the
    // process and leave player and client on the same one. The message bus flag makes GLib
    // register with the daemon, which gives the connection its unique name. A failure yields null,
    // which SetUp checks.
    return g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  // A session on the bus whose name is taken; what the desktop side is asked is recorded.
  void open(MediaActions actions = {}) {
    MediaDesktop desktop{.raise = [this] { calls_.push_back("raise"); },
                         .quit = [this] { calls_.push_back("quit"); },
                         .playing = [this](bool on) { holds_.push_back(on); }};
    session_ = make_mpris_session(service_, {"Velmora Test", "org.velmora.Test", "velmoratest"},
                                  std::move(desktop));
    session_->offer(std::move(actions));
    // The name is requested asynchronously, so the main context has to turn before the daemon
    // reports an owner.
    ASSERT_TRUE(spin_until([&] { return owned(); })) << "the name was never taken";
    // Brings in whatever the setup above has signalled, so that clearing changes_ lets each test
    // count only its own changes.
    round_trip();
    changes_.clear();
  }

  bool owned() {
    // Asks the bus daemon rather than the player, so there is an answer with or without an owner.
    // That lets the same check serve for the name being taken and for its being given back.
    auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "NameHasOwner", g_variant_new("(s)", NAME));
    return reply && print(reply->get()) == "(true,)";
  }

  // The reply's body, or the D-Bus error's name.
  std::expected<Variant, std::string> call(const char* destination, const char* path,
                                           const char* interface, const char* method,
                                           GVariant* args = nullptr) {
    GAsyncResult* result = nullptr;
    // Has to be the asynchronous call: the player is served by this thread's main context, and a
    // synchronous call would block the thread that must answer it until the timeout. The result is
    // only borrowed during the callback, so the callback takes a reference, dropped after the
    // finish call below.
    g_dbus_connection_call(
        client_, destination, path, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr,
        [](GObject*, GAsyncResult* r, gpointer data) {
          *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(r));
        },
        &result);
    EXPECT_TRUE(spin_until([&] { return result != nullptr; }));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(client_, result, &error);
    g_object_unref(result);
    if (reply == nullptr) {
      // Null when the error did not come from the other side, such as a local timeout; the message
      // is then returned instead of a name.
      gchar* name = g_dbus_error_get_remote_error(error);
      std::string out = name != nullptr ? name : error->message;
      g_free(name);
      g_error_free(error);
      return std::unexpected{out};
    }
    // The finish call returned a reference the caller owns, and the handle takes it over and will
    // unref it.
    return Variant{reply};
  }
  std::expected<Variant, std::string> player(const char* interface, const char* method,
                                             GVariant* args = nullptr) {
    return call(NAME, PATH, interface, method, args);
  }
  // A property's value as GVariant text, or the error's name.
  std::string get(const char* interface, const char* property) {
    // Get wraps its value in a variant inside a tuple. Unpacking it first gives the bare value, so
    // tests compare with "true" rather than "(<true>,)".
    auto reply = player("org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", interface, property));
    if (!reply) {
      return reply.error();
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply->get(), "(v)", &boxed);
    std::string out = print(boxed);
    g_variant_unref(boxed);
    return out;
  }
  std::string set(const char* property, GVariant* value) {
    auto reply = player("org.freedesktop.DBus.Properties", "Set",
                        g_variant_new("(ssv)", PLAYER, property, value));
    return reply ? "ok" : reply.error();
  }
  // Signals sent before a reply arrive before it.
  void round_trip() { (void)get(ROOT, "Identity"); }

  GTestDBus* bus_ = nullptr;
  GDBusConnection* service_ = nullptr;
  GDBusConnection* client_ = nullptr;
  std::unique_ptr<MediaSession> session_;
  // Holds both the desktop's requests and the actions a test chooses to record, in the order they
  // ran.
  std::vector<std::string> calls_;
  std::vector<bool> holds_;
  // Each entry is a whole signal body as text: the interface, the changed properties with their
  // new values, and the list of invalidated names.
  std::vector<std::string> changes_;
};

MediaState playing_song() {
  return MediaState{.status = PlaybackStatus::playing,
                    .metadata = {.track_id = "/org/velmora/Test/Song7",
                                 .title = "Rainy Window",
                                 .artists = {"Tape Ghost"},
                                 .album = "Calm"}};
}

TEST_F(Mpris, NamesItselfAndOffersOnlyWhatItCanDo) {
  // No next, previous or seek action is offered and nothing is published, hence the false Can*
  // rows, the 'Stopped' status and the NoTrack path. Shuffle is not provided, and get() passes on
  // the error's name.
  open({.play = [] {}, .pause = [] {}, .play_pause = [] {}, .stop = [] {}});
  const struct {
    const char* interface;
    const char* property;
    std::string value;
  } cases[] = {
      {ROOT, "Identity", "'Velmora Test'"},
      {ROOT, "DesktopEntry", "'org.velmora.Test'"},
      {ROOT, "CanRaise", "true"},
      {ROOT, "CanQuit", "true"},
      {ROOT, "HasTrackList", "false"},
      {ROOT, "SupportedUriSchemes", "[]"},
      {PLAYER, "PlaybackStatus", "'Stopped'"},
      {PLAYER, "Metadata",
       "{'mpris:trackid': <objectpath '/org/mpris/MediaPlayer2/TrackList/NoTrack'>}"},
      {PLAYER, "CanControl", "true"},
      {PLAYER, "CanPlay", "true"},
      {PLAYER, "CanPause", "true"},
      {PLAYER, "CanGoNext", "false"},
      {PLAYER, "CanGoPrevious", "false"},
      {PLAYER, "CanSeek", "false"},
      {PLAYER, "Rate", "1.0"},
      {PLAYER, "Position", "0"},
      {PLAYER, "Shuffle", "org.freedesktop.DBus.Error.InvalidArgs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get(c.interface, c.property), c.value) << c.property;
  }
}

TEST_F(Mpris, MethodsRunTheOfferedActionsAndTheWindowsRequests) {
  open({.play = [this] { calls_.push_back("play"); },
        .pause = [this] { calls_.push_back("pause"); },
        .play_pause = [this] { calls_.push_back("play_pause"); },
        .stop = [this] { calls_.push_back("stop"); }});
  const struct {
    const char* interface;
    const char* method;
    // Arguments are floating variants that the call consumes, so each row can be used for one call
    // only.
    GVariant* args;
    const char* ran;  // null: nothing runs
  } cases[] = {
      {PLAYER, "PlayPause", nullptr, "play_pause"},
      {PLAYER, "Play", nullptr, "play"},
      {PLAYER, "Pause", nullptr, "pause"},
      {PLAYER, "Stop", nullptr, "stop"},
      {ROOT, "Raise", nullptr, "raise"},
      {ROOT, "Quit", nullptr, "quit"},
      {PLAYER, "Next", nullptr, nullptr},
      {PLAYER, "Previous", nullptr, nullptr},
      {PLAYER, "Seek", g_variant_new("(x)", gint64{5'000'000}), nullptr},
  };
  for (const auto& c : cases) {
    calls_.clear();
    const auto reply = player(c.interface, c.method, c.args);
    EXPECT_TRUE(reply.has_value()) << c.method << ": " << (reply ? "" : reply.error());
    // Checked straight after the reply, so an action must have run by the time its caller is
    // answered. Next, Previous and Seek succeed and run nothing, unlike OpenUri below, which is
    // refused with an error.
    EXPECT_EQ(calls_, c.ran ? std::vector<std::string>{c.ran} : std::vector<std::string>{})
        << c.method;
  }
  calls_.clear();
  const auto opened = player(PLAYER, "OpenUri", g_variant_new("(s)", "file:///tmp/song.mp3"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "org.freedesktop.DBus.Error.NotSupported");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(Mpris, AnActionMayWithdrawTheActionsWhileItRuns) {
  int ran = 0;
  MediaActions actions;
  actions.play_pause = [&] {
    ++ran;
    session_->offer({});  // destroys the function that is running, unless it was copied
  };
  open(std::move(actions));
  EXPECT_TRUE(player(PLAYER, "PlayPause").has_value());
  EXPECT_EQ(ran, 1);
  // With its action withdrawn the method still answers successfully, but the count stays at one.
  EXPECT_TRUE(player(PLAYER, "PlayPause").has_value());
  EXPECT_EQ(ran, 1) << "a withdrawn action still ran";
}

TEST_F(Mpris, EachChangeIsSignalledOnceWithItsNewValues) {
  // Offering just these two means the later offer({}) changes exactly CanPlay and CanPause.
  open({.play = [] {}, .pause = [] {}, .play_pause = {}, .stop = {}});
  session_->publish(playing_song());
  round_trip();
  // Status and metadata changed in one publish, so they share one signal instead of sending two.
  ASSERT_EQ(changes_.size(), 1U);
  EXPECT_EQ(changes_[0],
            "('org.mpris.MediaPlayer2.Player', {'PlaybackStatus': <'Playing'>, 'Metadata': "
            "<{'mpris:trackid': <objectpath '/org/velmora/Test/Song7'>, 'xesam:title': <'Rainy "
            "Window'>, 'xesam:artist': <['Tape Ghost']>, 'xesam:album': <'Calm'>}>}, [])");
  EXPECT_EQ(get(PLAYER, "PlaybackStatus"), "'Playing'");

  changes_.clear();
  session_->publish(playing_song());
  round_trip();
  EXPECT_TRUE(changes_.empty()) << "the same state was signalled again: " << changes_[0];

  MediaState paused = playing_song();
  paused.status = PlaybackStatus::paused;
  session_->publish(paused);
  MediaState other = paused;
  other.metadata = {
      .track_id = "/org/velmora/Test/Station1", .title = "Focus", .artists = {}, .album = {}};
  // Published before the main context turns again, yet the two publishes are not merged: pausing
  // signals the status alone, and this one the metadata alone. The empty artists and album are
  // left out of the map rather than sent as empty values.
  session_->publish(other);
  session_->offer({});
  round_trip();
  ASSERT_EQ(changes_.size(), 3U);
  EXPECT_EQ(changes_[0], "('org.mpris.MediaPlayer2.Player', {'PlaybackStatus': <'Paused'>}, [])");
  EXPECT_EQ(changes_[1],
            "('org.mpris.MediaPlayer2.Player', {'Metadata': <{'mpris:trackid': <objectpath "
            "'/org/velmora/Test/Station1'>, 'xesam:title': <'Focus'>}>}, [])");
  EXPECT_EQ(changes_[2],
            "('org.mpris.MediaPlayer2.Player', {'CanPlay': <false>, 'CanPause': <false>}, [])");
}

TEST_F(Mpris, TextsFromTheCatalogReachTheBusEvenWhenNotUtf8) {
  open();
  MediaState state = playing_song();
  // The byte ff never occurs in UTF-8, and c3 below is a lead byte without its follower. D-Bus
  // strings must be valid UTF-8, so each is replaced by U+FFFD, the bytes ef bf bd. A track id
  // that is no object path falls back to NoTrack.
  state.metadata.title = "Tape\xff hiss";
  state.metadata.artists = {"\xc3"};
  state.metadata.track_id = "not a path";
  session_->publish(state);
  EXPECT_EQ(get(PLAYER, "Metadata"),
            "{'mpris:trackid': <objectpath '/org/mpris/MediaPlayer2/TrackList/NoTrack'>, "
            "'xesam:title': <'Tape\xef\xbf\xbd hiss'>, 'xesam:artist': <['\xef\xbf\xbd']>, "
            "'xesam:album': <'Calm'>}");
}

TEST_F(Mpris, TheLevelsStayTheDecks) {
  open();
  EXPECT_EQ(set("Volume", g_variant_new_double(0.2)), "org.freedesktop.DBus.Error.NotSupported");
  EXPECT_EQ(get(PLAYER, "Volume"), "1.0");
  // Setting the rate it already has is accepted; another rate is refused.
  EXPECT_EQ(set("Rate", g_variant_new_double(1.0)), "ok");
  EXPECT_EQ(set("Rate", g_variant_new_double(2.0)), "org.freedesktop.DBus.Error.NotSupported");
}

TEST_F(Mpris, TheNameIsGivenBackWhenTheSessionEnds) {
  open();
  // The service connection stays open here, so the name must be released by the session itself and
  // not by a disconnect. The release reaches the daemon asynchronously, hence the wait.
  session_.reset();
  EXPECT_TRUE(spin_until([&] { return !owned(); }));
}

// Suspend is held from the start of playback to its end, whatever the bus.
TEST(MprisHold, HeldWhilePlayingOnlyAndGivenBackWithTheSession) {
  for (const bool with_bus : {false, true}) {
    SCOPED_TRACE(with_bus ? "on a bus" : "without a bus");
    GTestDBus* bus = nullptr;
    // Stays null in the first round: a session can be made without a connection, and it must
    // report playback all the same.
    GDBusConnection* connection = nullptr;
    if (with_bus) {
      bus = g_test_dbus_new(G_TEST_DBUS_NONE);
      g_test_dbus_up(bus);
      connection = g_dbus_connection_new_for_address_sync(
          g_test_dbus_get_bus_address(bus),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    }
    std::vector<bool> holds;
    auto session = make_mpris_session(
        connection, {"Velmora", "org.velmora.Velmora", "velmora"},
        {.raise = {}, .quit = {}, .playing = [&](bool on) { holds.push_back(on); }});
    MediaState state = playing_song();
    session->publish(state);
    state.metadata.title = "Another song";
    session->publish(state);  // still playing: no second hold
    state.status = PlaybackStatus::paused;
    session->publish(state);
    state.status = PlaybackStatus::stopped;
    session->publish(state);
    state.status = PlaybackStatus::playing;
    session->publish(state);
    // No main context is turned before this check, so publish() itself must call back. Only
    // crossings between playing and not playing count: playing gives true, the new title nothing,
    // paused false, stopped nothing, playing true.
    EXPECT_EQ(holds, (std::vector<bool>{true, false, true}));
    // Ending the session while a hold is open must send the closing false, or suspend would stay
    // blocked.
    session.reset();  // closed while playing
    EXPECT_EQ(holds, (std::vector<bool>{true, false, true, false}));
    if (with_bus) {
      g_object_unref(connection);
      g_test_dbus_down(bus);
      g_object_unref(bus);
    }
  }
}

}  // namespace
}  // namespace velmora::shell
