#pragma once
// The program as the desktop's media player: what it plays, shown in the panel's media controls,
// and the media keys and those controls' buttons handed back to it. While it plays, the desktop
// is asked not to suspend.
//
// The views publish their state and offer their own transport actions; the desktop's requests run
// those actions on the UI thread, so the deck and the desktop can never disagree.

#include <functional>
#include <memory>
#include <string>
#include <vector>

// GLib's own tag for the connection, declared here so this header does not pull in GIO.
using GDBusConnection = struct _GDBusConnection;  // NOLINT(bugprone-reserved-identifier)

namespace velmora::shell {

enum class PlaybackStatus { stopped, paused, playing };

struct MediaMetadata {
  // Names what plays, as a D-Bus object path; changes whenever the rest changes meaning.
  std::string track_id = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
  std::string title;
  std::vector<std::string> artists;
  std::string album;

  friend bool operator==(const MediaMetadata&, const MediaMetadata&) = default;
};

struct MediaState {
  PlaybackStatus status = PlaybackStatus::stopped;
  MediaMetadata metadata;

  friend bool operator==(const MediaState&, const MediaState&) = default;
};

// What the desktop may ask for. An empty action is not offered.
struct MediaActions {
  std::function<void()> play;
  std::function<void()> pause;
  std::function<void()> play_pause;
  std::function<void()> stop;
};

class MediaSession {
 public:
  virtual ~MediaSession() = default;
  // Tells the desktop what plays now; the same state again tells it nothing.
  virtual void publish(const MediaState& state) = 0;
  // Replaces the actions the desktop's requests run; no actions, none are offered.
  virtual void offer(MediaActions actions) = 0;
};

// What a component tree is mounted with when its window has a media session.
struct MediaSessionLink {
  std::shared_ptr<MediaSession> session;
};

// The player's name on the desktop, for the media controls.
struct MediaIdentity {
  std::string name;           // shown to the person, e.g. "Velmora"
  std::string desktop_entry;  // the desktop entry's file name without ".desktop"
  std::string bus_suffix;     // the player's bus name is org.mpris.MediaPlayer2.<bus_suffix>
};

// The desktop's side of a session: `raise` and `quit` answer the desktop's requests for the
// window, and `playing` runs with true when playback starts and false when it ends (the suspend
// inhibit hangs on it).
struct MediaDesktop {
  std::function<void()> raise;
  std::function<void()> quit;
  std::function<void(bool playing)> playing;
};

// A session that speaks the MPRIS 2 protocol on `connection`, which it keeps a reference to; with
// no connection it only tells `desktop` when playback starts and ends. Requests are served on the
// thread-default main context of the caller.
std::unique_ptr<MediaSession> make_mpris_session(GDBusConnection* connection,
                                                 MediaIdentity identity, MediaDesktop desktop);

}  // namespace velmora::shell
