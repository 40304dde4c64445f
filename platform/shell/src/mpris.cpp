// The media player object of the desktop's media controls (MPRIS 2): the media keys, the panel's
// player widget and tools such as playerctl all find players by their bus name and talk to this
// one object.

#include <gio/gio.h>

#include <string_view>
#include <utility>
#include <velmora/shell/media_session.hpp>

#include "gobject_ptr.hpp"

namespace velmora::shell {

namespace {

// Puts a media player on the session bus as one object with two interfaces and forwards what
// happens there to the callbacks the program supplied. The constructor registers the object and
// then asks for the bus name; the destructor undoes both in reverse. The program pushes changes in
// through publish and offer, which store them and signal the new property values. Calls from the
// bus arrive in static callbacks that find the session through their user data and read the same
// stored state and actions. No lock guards that state, so both sides have to run on one thread.
constexpr const char* OBJECT_PATH = "/org/mpris/MediaPlayer2";
constexpr const char* ROOT_INTERFACE = "org.mpris.MediaPlayer2";
constexpr const char* PLAYER_INTERFACE = "org.mpris.MediaPlayer2.Player";

// GDBus checks incoming calls against this text before the callbacks run: unknown members and
// wrong argument types are refused there. The callbacks lean on that, so a member added here needs
// a branch in them too.
constexpr const char* INTERFACES_XML = R"xml(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)xml";

// A value outside the enumerators also ends up as "Stopped". Without a default label the compiler
// can warn when a new status is not handled.
const char* status_name(PlaybackStatus status) {
  switch (status) {
    case PlaybackStatus::playing:
      return "Playing";
    case PlaybackStatus::paused:
      return "Paused";
    case PlaybackStatus::stopped:
      break;
  }
  return "Stopped";
}

// Returns a floating reference, which the builder or GDBus call that receives it takes over. Empty
// fields are left out rather than sent empty: with no title, two artists and no album, the result
// holds only the track id and the artists.
GVariant* metadata_variant(const MediaMetadata& metadata) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  // g_variant_new_object_path accepts only well-formed paths, which begin with a slash. An id such
  // as "42" is therefore replaced by the one a default MediaMetadata carries.
  const std::string& track_id = g_variant_is_object_path(metadata.track_id.c_str())
                                    ? metadata.track_id
                                    : MediaMetadata{}.track_id;
  g_variant_builder_add(&builder, "{sv}", "mpris:trackid",
                        g_variant_new_object_path(track_id.c_str()));
  if (!metadata.title.empty()) {
    g_variant_builder_add(&builder, "{sv}", "xesam:title",
                          g_variant_new_string(metadata.title.c_str()));
  }
  if (!metadata.artists.empty()) {
    GVariantBuilder artists;
    g_variant_builder_init(&artists, G_VARIANT_TYPE("as"));
    for (const std::string& artist : metadata.artists) {
      g_variant_builder_add(&artists, "s", artist.c_str());
    }
    g_variant_builder_add(&builder, "{sv}", "xesam:artist", g_variant_builder_end(&artists));
  }
  if (!metadata.album.empty()) {
    g_variant_builder_add(&builder, "{sv}", "xesam:album",
                          g_variant_new_string(metadata.album.c_str()));
  }
  return g_variant_builder_end(&builder);
}

// The length of 0 means the null pointer is not read; the result is an empty array that still has
// the type "as".
GVariant* no_strings() {
  return g_variant_new_strv(nullptr, 0);
}

// The texts are the catalog's, which may hold anything: D-Bus refuses strings that are not UTF-8,
// so those are mended rather than lost with the whole message.
std::string valid_utf8(const std::string& text) {
  // The size is passed along, so a NUL inside the text counts as invalid too instead of ending the
  // check early.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return text;
  }
  // Invalid bytes become U+FFFD: "a", 0xFF, "b" turns into "a", the replacement character, "b".
  // The result is a GLib allocation, copied out before it is freed.
  gchar* mended = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out{mended};
  g_free(mended);
  return out;
}

// The track id is not mended here, because metadata_variant replaces one that is not an object
// path.
MediaMetadata valid_metadata(MediaMetadata metadata) {
  metadata.title = valid_utf8(metadata.title);
  metadata.album = valid_utf8(metadata.album);
  for (std::string& artist : metadata.artists) {
    artist = valid_utf8(artist);
  }
  return metadata;
}

// GDBus holds a plain pointer to this object from registration to unregistration, so it must stay
// at one address; copying is deleted, which rules out moving as well.
class MprisSession final : public MediaSession {
 public:
  // Without a connection the session still works for the program: publish keeps calling
  // desktop_.playing, and announce returns early.
  MprisSession(GDBusConnection* connection, MediaIdentity identity, MediaDesktop desktop)
      : identity_{std::move(identity)}, desktop_{std::move(desktop)} {
    if (connection == nullptr) {
      return;  // no session bus: nobody to tell, and nothing is wrong
    }
    connection_.reset(G_DBUS_CONNECTION(g_object_ref(connection)));
    interfaces_ = g_dbus_node_info_new_for_xml(INTERFACES_XML, nullptr);
    if (interfaces_ == nullptr) {
      return;  // cannot happen with the text above; then there is simply no player on the bus
    }
    // One table serves both interfaces. The functions are static because GLib calls them as C
    // callbacks; the session comes back to them as the user data given below.
    static const GDBusInterfaceVTable vtable{.method_call = &MprisSession::on_method_call,
                                             .get_property = &MprisSession::on_get_property,
                                             .set_property = &MprisSession::on_set_property,
                                             .padding = {}};
    for (const char* name : {ROOT_INTERFACE, PLAYER_INTERFACE}) {
      GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(interfaces_, name);
      const guint id = g_dbus_connection_register_object(connection_.get(), OBJECT_PATH, info,
                                                         &vtable, this, nullptr, nullptr);
      // An id of 0 means the registration failed, for instance because the path already carries
      // that interface on this connection. The other interface is still tried.
      if (id != 0) {
        registrations_.push_back(id);
      }
    }
    // The object first, then the name: whoever sees the name finds the object behind it.
    const std::string bus_name = "org.mpris.MediaPlayer2." + identity_.bus_suffix;
    // g_bus_own_name_on_connection requires a valid name. An empty suffix would leave a trailing
    // dot, which is not one, and then no name is requested.
    if (g_dbus_is_name(bus_name.c_str()) && !registrations_.empty()) {
      // With DO_NOT_QUEUE a name that is already taken is not waited for. The handlers are null,
      // so the session does not learn whether it got the name.
      name_id_ = g_bus_own_name_on_connection(connection_.get(), bus_name.c_str(),
                                              G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr, nullptr,
                                              nullptr, nullptr);
    }
  }

  ~MprisSession() override {
    // The name goes before the object, so nobody can find the name with nothing behind it. Both go
    // before the members their callbacks read are destroyed.
    if (name_id_ != 0) {
      g_bus_unown_name(name_id_);
    }
    for (const guint id : registrations_) {
      g_dbus_connection_unregister_object(connection_.get(), id);
    }
    if (interfaces_ != nullptr) {
      g_dbus_node_info_unref(interfaces_);
    }
    if (state_.status == PlaybackStatus::playing && desktop_.playing) {
      desktop_.playing(false);  // the desktop may sleep again once the player is gone
    }
  }

  MprisSession(const MprisSession&) = delete;
  MprisSession& operator=(const MprisSession&) = delete;

  void publish(const MediaState& state) override {
    // Mended before the comparison, because state_ holds mended texts: a raw broken title would
    // differ from the stored one each time and be signalled again and again.
    MediaState next{.status = state.status, .metadata = valid_metadata(state.metadata)};
    if (next == state_) {
      return;
    }
    // These three compare against the old state, so they must be read before the move below
    // overwrites it.
    const bool status_changed = next.status != state_.status;
    const bool metadata_changed = next.metadata != state_.metadata;
    const bool was_playing = state_.status == PlaybackStatus::playing;
    // Stored before anything is told, since announce takes the values it sends from state_.
    state_ = std::move(next);
    const bool playing = state_.status == PlaybackStatus::playing;
    // Only crossing into or out of playing counts: playing to paused reports false, paused to
    // stopped reports nothing.
    if (playing != was_playing && desktop_.playing) {
      desktop_.playing(playing);
    }
    if (status_changed && metadata_changed) {
      announce({"PlaybackStatus", "Metadata"});
    } else if (status_changed) {
      // With the status unchanged, the difference that got past the equality check lies in the
      // metadata, which the last branch covers.
      announce({"PlaybackStatus"});
    } else {
      announce({"Metadata"});
    }
  }

  void offer(MediaActions actions) override {
    // CanPlay and CanPause depend only on whether a callback is set, so swapping one play action
    // for another sends no signal.
    const bool could_play = static_cast<bool>(actions_.play);
    const bool could_pause = static_cast<bool>(actions_.pause);
    actions_ = std::move(actions);
    if (static_cast<bool>(actions_.play) != could_play ||
        static_cast<bool>(actions_.pause) != could_pause) {
      announce({"CanPlay", "CanPause"});
    }
  }

 private:
  // Tells every listener the new values of these Player properties.
  void announce(std::initializer_list<const char*> names) {
    if (!connection_) {
      return;
    }
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    for (const char* name : names) {
      // Each name must be one player_property knows, as a null value cannot go into the
      // dictionary.
      g_variant_builder_add(&changed, "{sv}", name, player_property(name));
    }
    // The null destination makes this a broadcast. g_variant_new consumes the builder, and the
    // null for "as" becomes an empty list of invalidated properties.
    g_dbus_connection_emit_signal(connection_.get(), nullptr, OBJECT_PATH,
                                  "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", PLAYER_INTERFACE, &changed, nullptr),
                                  nullptr);
  }

  // Gives a floating value, or null for a name it does not know, which on_get_property turns into
  // a D-Bus error.
  [[nodiscard]] GVariant* root_property(std::string_view name) const {
    if (name == "CanQuit") {
      return g_variant_new_boolean(static_cast<gboolean>(static_cast<bool>(desktop_.quit)));
    }
    if (name == "CanRaise") {
      return g_variant_new_boolean(static_cast<gboolean>(static_cast<bool>(desktop_.raise)));
    }
    if (name == "HasTrackList") {
      return g_variant_new_boolean(FALSE);
    }
    if (name == "Identity") {
      // identity_ is kept as it was given, so its texts are mended at each read.
      return g_variant_new_string(valid_utf8(identity_.name).c_str());
    }
    if (name == "DesktopEntry") {
      return g_variant_new_string(valid_utf8(identity_.desktop_entry).c_str());
    }
    if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes") {
      return no_strings();
    }
    return nullptr;
  }

  // Serves both property reads and announce, so a signal and a later read draw on the same state.
  [[nodiscard]] GVariant* player_property(std::string_view name) const {
    if (name == "PlaybackStatus") {
      return g_variant_new_string(status_name(state_.status));
    }
    if (name == "Metadata") {
      return metadata_variant(state_.metadata);
    }
    // Minimum, maximum and current rate are all 1.0, which tells clients there is a single speed.
    if (name == "Rate" || name == "MinimumRate" || name == "MaximumRate" || name == "Volume") {
      return g_variant_new_double(1.0);
    }
    if (name == "Position") {
      return g_variant_new_int64(0);
    }
    if (name == "CanPlay") {
      return g_variant_new_boolean(static_cast<gboolean>(static_cast<bool>(actions_.play)));
    }
    if (name == "CanPause") {
      return g_variant_new_boolean(static_cast<gboolean>(static_cast<bool>(actions_.pause)));
    }
    if (name == "CanControl") {
      return g_variant_new_boolean(TRUE);
    }
    if (name == "CanGoNext" || name == "CanGoPrevious" || name == "CanSeek") {
      return g_variant_new_boolean(FALSE);
    }
    return nullptr;
  }

  // The action for a Player method; null for the methods this player answers without acting.
  [[nodiscard]] const std::function<void()>* action_of(std::string_view method) const {
    // The pointer leads into actions_, whose contents offer replaces, so the caller copies the
    // function before running it. A non-null result may still be an empty function when that
    // action was not offered.
    if (method == "Play") {
      return &actions_.play;
    }
    if (method == "Pause") {
      return &actions_.pause;
    }
    if (method == "PlayPause") {
      return &actions_.play_pause;
    }
    if (method == "Stop") {
      return &actions_.stop;
    }
    return nullptr;
  }

  // Each path answers the invocation exactly once, which is why both error branches return at
  // once.
  static void on_method_call(GDBusConnection*, const gchar*, const gchar*,
                             const gchar* interface_name, const gchar* method_name, GVariant*,
                             GDBusMethodInvocation* invocation, gpointer data) {
    auto& self = *static_cast<MprisSession*>(data);
    const std::string_view interface { interface_name };
    const std::string_view method{method_name};
    // A copy: the action may offer new actions while it runs.
    std::function<void()> action;
    if (interface == ROOT_INTERFACE) {
      // Raise and Quit are the only methods the root interface declares, so whatever is not Raise
      // is Quit.
      action = method == "Raise" ? self.desktop_.raise : self.desktop_.quit;
    } else if (method == "OpenUri") {
      g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR,
                                                    G_DBUS_ERROR_NOT_SUPPORTED,
                                                    "Velmora plays its own catalog only");
      return;
    } else if (const std::function<void()>* found = self.action_of(method); found != nullptr) {
      action = *found;
    }
    // Next, Previous, Seek and SetPosition are not offered (the Can... properties say so), and
    // then have no effect.
    // An exception must not unwind through GLib's frames, which ends the program: the action is
    // given up, and the caller told so.
    try {
      // An empty action is skipped and still answered as a success: Pause with no pause action
      // offered does nothing and reports no error.
      if (action) {
        action();
      }
    } catch (...) {
      g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                                    "The action failed");
      return;
    }
    // The null stands for an empty reply, as none of the declared methods has an out argument. It
    // goes out only after the action has returned, so a slow action keeps the caller waiting.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*,
                                   const gchar* interface_name, const gchar* property_name,
                                   GError** error, gpointer data) {
    const auto& self = *static_cast<const MprisSession*>(data);
    GVariant* value = std::string_view{interface_name} == ROOT_INTERFACE
                          ? self.root_property(property_name)
                          : self.player_property(property_name);
    // GDBus expects the error to be set whenever null is returned.
    if (value == nullptr) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s",
                  property_name);
    }
    return value;
  }

  // Rate and Volume are writable in the protocol, but the levels are the deck's: only the one
  // rate there is may be written.
  static gboolean on_set_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* property_name, GVariant* value, GError** error,
                                  gpointer) {
    // Rate is declared as "d", so GDBus has already checked that the value is a double. Writing
    // 1.0 succeeds without storing anything; 1.5 is refused, and so is any Volume, even 1.0.
    if (std::string_view{property_name} == "Rate" && g_variant_get_double(value) == 1.0) {
      return TRUE;
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED,
                "%s is set on the deck in the window", property_name);
    return FALSE;
  }

  MediaIdentity identity_;
  MediaDesktop desktop_;
  MediaActions actions_;
  // The last published state with its texts mended. It starts as the default, so a first publish
  // equal to that sends nothing.
  MediaState state_;
  GObjectPtr<GDBusConnection> connection_;
  GDBusNodeInfo* interfaces_ = nullptr;
  // Holds only the ids of registrations that succeeded; the destructor unregisters exactly these.
  std::vector<guint> registrations_;
  // Stays 0 when no name was requested, and the destructor then has none to give up.
  guint name_id_ = 0;
};

}  // namespace

// Returns a session even for a null connection, so callers need no separate case for a missing
// bus. The session takes its own reference to the connection; the caller keeps theirs.
std::unique_ptr<MediaSession> make_mpris_session(GDBusConnection* connection,
                                                 MediaIdentity identity, MediaDesktop desktop) {
  return std::make_unique<MprisSession>(connection, std::move(identity), std::move(desktop));
}

}  // namespace velmora::shell
