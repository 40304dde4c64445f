#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <velmora/shell/desktop.hpp>
#include <velmora/shell/page.hpp>

#include "gobject_ptr.hpp"
#include "motion_layer.hpp"

namespace velmora::shell {

namespace {

constexpr const char* SCHEME = "velmora";
constexpr const char* PAGE_URI = "velmora://app/";
constexpr const char* MESSAGE_HANDLER = "velmora";
constexpr const char* MOTION_HANDLER = "velmoraMotion";  // where the moving parts are
// How long a failed batch waits for the view to say the page's process ended: both come from the
// same closed connection, within milliseconds of each other.
constexpr guint FAILED_BATCH_GRACE_MS = 250;

// What GLib calls must not let an exception unwind through its frames, which ends the program:
// the handler's work is given up instead.
template <class F>
void guarded(F&& work) noexcept {
  try {
    std::forward<F>(work)();
  } catch (...) {  // NOLINT(bugprone-empty-catch): see above
  }
}

// The text of a page script's message, or nothing when it sent something else.
std::optional<std::string> message_text(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    return std::nullopt;
  }
  gchar* text = jsc_value_to_string(value);
  std::string out{text};
  g_free(text);
  return out;
}

void answer(WebKitURISchemeRequest* request, guint status, const char* reason,
            std::string_view content_type, GBytes* body) {
  GObjectPtr<GInputStream> stream{g_memory_input_stream_new_from_bytes(body)};
  GObjectPtr<WebKitURISchemeResponse> response{
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body)))};
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  const std::string type{content_type};
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The web view shows the app page and nothing else: a navigation anywhere else (a link, a form,
// a script setting location) and every new window are refused. Reloading the page is allowed.
bool is_page_uri(std::string_view uri) {
  return uri.substr(0, uri.find('#')) == PAGE_URI;
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_page_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;  // responses: WebKit's own choice
  }
}

// X11 carries the icon in one window property that GDK caps at 256 K pixels (less on some
// servers) and silently cuts, so a 1024 x 1024 image never arrives; worse, handing it over costs
// some 300 ms when the window is realised. GTK gets renditions from 256 down to 16 pixels, each
// scaled from the one before.
// Shrinks RGBA pixels by a whole factor, averaging each square weighted by its alpha so that
// transparent pixels lend no colour to the edges. Much cheaper than GDK's filters at 1024 pixels.
std::vector<std::uint8_t> shrink(const std::vector<std::uint8_t>& in, int width, int factor) {
  const int out_width = width / factor;
  const int out_height = static_cast<int>(in.size() / 4) / width / factor;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(out_width * out_height) * 4);
  const auto at = [](int x, int y, int w) { return static_cast<std::size_t>(y * w + x) * 4; };
  for (int y = 0; y < out_height; ++y) {
    for (int x = 0; x < out_width; ++x) {
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (int dy = 0; dy < factor; ++dy) {
        for (int dx = 0; dx < factor; ++dx) {
          const std::uint8_t* p = &in[at(x * factor + dx, y * factor + dy, width)];
          sum[0] += std::uint64_t{p[0]} * p[3];
          sum[1] += std::uint64_t{p[1]} * p[3];
          sum[2] += std::uint64_t{p[2]} * p[3];
          sum[3] += p[3];
        }
      }
      std::uint8_t* q = &out[at(x, y, out_width)];
      for (int c = 0; c < 3; ++c) {
        q[c] = static_cast<std::uint8_t>(sum[3] == 0 ? 0 : sum[c] / sum[3]);
      }
      q[3] = static_cast<std::uint8_t>(sum[3] / static_cast<std::uint64_t>(factor * factor));
    }
  }
  return out;
}

void set_icon(GtkWindow* window, Icon icon) {
  int width = static_cast<int>(icon.width());
  int height = static_cast<int>(icon.height());
  auto* owned = new std::vector<std::uint8_t>(std::move(icon).release_pixels());
  if (width == height && width > 256 && width % 256 == 0) {
    const int factor = width / 256;
    *owned = shrink(*owned, width, factor);
    width /= factor;
    height /= factor;
  }
  GBytes* pixels = g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, owned);
  GdkPixbuf* larger =
      gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  g_bytes_unref(pixels);
  GList* list = nullptr;
  for (const int side : {256, 128, 64, 48, 32, 16}) {
    const int from_width = gdk_pixbuf_get_width(larger);
    const int from_height = gdk_pixbuf_get_height(larger);
    GdkPixbuf* smaller = nullptr;
    if (std::max(from_width, from_height) <= side) {
      smaller = GDK_PIXBUF(g_object_ref(larger));  // already this small
    } else {
      const double scale = static_cast<double>(side) / std::max(from_width, from_height);
      smaller = gdk_pixbuf_scale_simple(larger, std::max(1, static_cast<int>(from_width * scale)),
                                        std::max(1, static_cast<int>(from_height * scale)),
                                        GDK_INTERP_BILINEAR);
    }
    g_object_unref(larger);
    list = g_list_prepend(list, smaller);
    larger = GDK_PIXBUF(g_object_ref(smaller));
  }
  g_object_unref(larger);
  gtk_window_set_icon_list(window, list);
  g_list_free_full(list, g_object_unref);
}

// A Wayland compositor has no window icon: it shows the icon of the desktop entry that the
// toplevel's app id names. GTK 3 sends the program's file name there, which names no entry, so the
// shown window is given the application id (the entry's name). On X11 nothing changes: the icon
// travels with the window and WM_CLASS stays the program's name.
void name_toplevel_for_wayland(GtkWidget* window, const std::string& application_id) {
#ifdef GDK_WINDOWING_WAYLAND
  GdkWindow* shown = gtk_widget_get_window(window);
  if (!application_id.empty() && shown != nullptr &&
      GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(window))) {
    gdk_wayland_window_set_application_id(shown, application_id.c_str());
  }
#else
  (void)window;
  (void)application_id;
#endif
}

}  // namespace

bool ReloadBudget::allow(Clock::time_point now) {
  if (spent_) {
    return false;
  }
  while (!recent_.empty() && now - recent_.front() >= WITHIN) {
    recent_.pop_front();
  }
  recent_.push_back(now);
  spent_ = static_cast<int>(recent_.size()) >= FAILURES;
  return !spent_;
}

struct DesktopWindow::State {
  DesktopConfig config;
  WindowHandlers handlers;
  AssetStore store;

  GtkWidget* window = nullptr;  // owned by GTK's toplevel list until destroyed
  GtkWidget* stack = nullptr;   // the page, and the notice shown once the page is given up
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitUserContentManager> content;
  bool loaded = false;
  bool closed = false;
  bool ever_loaded = false;
  bool rebuilding = false;  // the page loading now is rebuilt from the whole document
  bool given_up = false;
  ReloadBudget budget;
  std::deque<std::string> pending;                  // batches sent before the page had loaded
  DesktopWindow** raised_by_application = nullptr;  // cleared when the window goes
  GtkApplication* application = nullptr;            // the window's, when it has one
  // Each load of the page; a batch that fails in a page since replaced tells nothing.
  std::uint64_t page_generation = 0;
  // A failed batch's page, checked again a moment later (see rebuild_if_page_stays).
  guint failed_batch_check = 0;
  std::uint64_t failed_batch_generation = 0;
  // Cancelled when the window goes, so no batch's completion reaches a freed state.
  GObjectPtr<GCancellable> batches{g_cancellable_new()};
  // Draws the page's moving parts while it can be seen; made with the view.
  std::optional<MotionLayer> motion;

  State(DesktopConfig c, WindowHandlers h)
      : config{std::move(c)}, handlers{std::move(h)}, store{config.assets, config.assets_folder} {}

  void serve(WebKitURISchemeRequest* request) {
    const std::string_view path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") {
      // What the tree has sent so far goes into the page itself, to be applied as it is parsed.
      // A rebuilt page gets the whole document once it has loaded instead.
      std::vector<std::string> initial;
      if (!rebuilding) {
        initial.assign(std::make_move_iterator(pending.begin()),
                       std::make_move_iterator(pending.end()));
      }
      pending.clear();
      const std::string page = default_page(Transport::webkit, initial);
      GBytes* body = g_bytes_new(page.data(), page.size());
      // Its policy travels in the page's <meta> element: WebKitGTK 2.50 ignores a
      // Content-Security-Policy header on a custom scheme's response (tried and measured).
      answer(request, 200, "OK", "text/html; charset=utf-8", body);
      g_bytes_unref(body);
      return;
    }
    if (path == BRIDGE_PATH) {
      const std::string_view script = bridge_script();
      GBytes* body = g_bytes_new_static(script.data(), script.size());
      answer(request, 200, "OK", "text/javascript; charset=utf-8", body);
      g_bytes_unref(body);
      return;
    }
    auto asset = store.fetch(path);
    if (!asset) {
      const bool missing = asset.error() == AssetError::not_found;
      static constexpr std::string_view NOT_FOUND = "not found";
      GBytes* body = g_bytes_new_static(NOT_FOUND.data(), NOT_FOUND.size());
      answer(request, missing ? 404 : 500, missing ? "Not Found" : "Internal Server Error",
             "text/plain", body);
      g_bytes_unref(body);
      return;
    }
    auto* bytes = new std::vector<std::uint8_t>(std::move(asset->bytes));
    GBytes* body = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(),
        [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, bytes);
    answer(request, 200, "OK", asset->content_type, body);
    g_bytes_unref(body);
  }

  // A batch that does not apply (the script throws, or WebKit refuses it) leaves the page out of
  // step with the tree, and every later batch refers to nodes the page may not have: the page is
  // rebuilt whole from the tree instead.
  void apply(const std::string& batch) {
    // A batch is a JSON array (see the wire format), which is also a JavaScript expression. The
    // script ends in a value WebKit can hand back, so only a real failure reports an error.
    const std::string script = "window.velmoraBridge.apply(" + batch + "); true";
    struct Sent {
      State* state;
      std::uint64_t generation;
    };
    webkit_web_view_evaluate_javascript(
        view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, batches.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          const std::unique_ptr<Sent> sent{static_cast<Sent*>(data)};
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) {
            g_object_unref(value);
            return;
          }
          // Cancelled: the window, and the state, are going or gone.
          const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          g_clear_error(&error);
          if (cancelled) {
            return;
          }
          State& self = *sent->state;
          if (self.loaded && sent->generation == self.page_generation) {
            self.rebuild_if_page_stays(sent->generation);
          }
        },
        new Sent{this, page_generation});
  }

  // Whether anybody can see the window, as the window system last said. Minimised, unmapped (as
  // on another workspace) or covered whole, it shows nothing, and the page stops its motion: a
  // repaint nobody sees costs as much as one that is seen.
  bool mapped = false;
  bool iconified = false;
  bool obscured = false;
  bool page_told_shown = true;  // the page starts out shown

  [[nodiscard]] bool shown() const { return mapped && !iconified && !obscured; }

  void tell_page_if_shown_changed() {
    if (motion) {
      motion->set_shown(shown());
    }
    if (!loaded || view == nullptr || shown() == page_told_shown) {
      return;
    }
    page_told_shown = shown();
    const std::string script = std::string{"window.velmoraBridge?.window_shown("} +
                               (page_told_shown ? "true" : "false") + ");";
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void watch_visibility() {
    gtk_widget_add_events(window, GDK_VISIBILITY_NOTIFY_MASK | GDK_STRUCTURE_MASK);
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                       auto* self = static_cast<State*>(data);
                       self->mapped = true;
                       self->tell_page_if_shown_changed();
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window, "unmap-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                       auto* self = static_cast<State*>(data);
                       self->mapped = false;
                       self->tell_page_if_shown_changed();
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) {
                       auto* self = static_cast<State*>(data);
                       // GDK also reports a window the window manager unmapped (another workspace)
                       // as iconified.
                       self->iconified =
                           (event->new_window_state &
                            (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) != 0;
                       self->tell_page_if_shown_changed();
                       return FALSE;
                     }),
                     this);
    // X11 only: other display servers never say, and the window counts as seen.
    g_signal_connect(window, "visibility-notify-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventVisibility* event, gpointer data) {
                       auto* self = static_cast<State*>(data);
                       self->obscured = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
                       self->tell_page_if_shown_changed();
                       return FALSE;
                     }),
                     this);
  }

  void on_load_started() {
    ++page_generation;
    loaded = false;
    if (motion) {
      motion->set_spots({});  // the new page reports its own
    }
    // Any load after the first starts from an empty page: a reload the view made by itself, too.
    if (ever_loaded) {
      rebuilding = true;
    }
  }

  void on_load_finished() {
    if (given_up) {
      return;
    }
    loaded = true;
    ever_loaded = true;
    if (rebuilding) {
      rebuilding = false;
      pending.clear();  // all of it is in the document
      apply(handlers.document ? handlers.document() : std::string{"[]"});
    }
    page_told_shown = true;  // a page (re)loaded starts out shown
    tell_page_if_shown_changed();
    while (!pending.empty()) {
      apply(pending.front());
      pending.pop_front();
    }
    if (handlers.on_loaded) {
      handlers.on_loaded();
    }
  }

  // A batch also fails when the page's web process has ended, which the view tells too
  // (web-process-terminated), and either may come first: one loss must count once against the
  // budget, or two crashes would read as three. So a failed batch rebuilds the page only if,
  // a moment later, that same page is still the one loaded.
  void rebuild_if_page_stays(std::uint64_t generation) {
    failed_batch_generation = generation;
    if (failed_batch_check != 0) {
      return;  // the check already waiting looks at this page, an older one's failure is moot
    }
    failed_batch_check = g_timeout_add(
        FAILED_BATCH_GRACE_MS,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<State*>(data);
          self->failed_batch_check = 0;
          guarded([self] {
            if (self->loaded && self->failed_batch_generation == self->page_generation) {
              self->rebuild();
            }
          });
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void rebuild() {
    if (view == nullptr || given_up) {
      return;
    }
    if (!budget.allow(ReloadBudget::Clock::now())) {
      give_up();
      return;
    }
    loaded = false;
    rebuilding = true;
    pending.clear();
    webkit_web_view_load_uri(view, PAGE_URI);
  }

  // The page stays away for good: a plain notice takes its place, drawn by GTK, so it needs no
  // web process. Batches are dropped from now on; the tree, and the sound, go on.
  void give_up() {
    given_up = true;
    loaded = false;
    rebuilding = false;
    pending.clear();
    if (motion) {
      motion->set_spots({});  // nothing of the page is shown any more
    }
    const std::string text{PAGE_GIVEN_UP_TEXT};
    GtkWidget* notice = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(notice), TRUE);
    gtk_label_set_justify(GTK_LABEL(notice), GTK_JUSTIFY_CENTER);
    gtk_label_set_max_width_chars(GTK_LABEL(notice), 48);
    gtk_widget_show(notice);
    gtk_stack_add_named(GTK_STACK(stack), notice, "notice");
    gtk_stack_set_visible_child(GTK_STACK(stack), notice);
  }

  // The objects that call back into this state may outlive it: GTK and WebKit keep references
  // of their own, and a message or a load can still be on its way. None of their handlers may run
  // once the state is being freed.
  void disconnect_handlers() {
    if (failed_batch_check != 0) {
      g_source_remove(failed_batch_check);
      failed_batch_check = 0;
    }
    if (content) {
      webkit_user_content_manager_unregister_script_message_handler(content.get(), MESSAGE_HANDLER);
      if (motion && motion->active()) {
        webkit_user_content_manager_unregister_script_message_handler(content.get(),
                                                                      MOTION_HANDLER);
      }
      if (motion) {
        motion->detach();
      }
      g_signal_handlers_disconnect_by_data(content.get(), this);
    }
    if (view != nullptr) {
      g_signal_handlers_disconnect_by_data(view, this);
    }
    if (window != nullptr) {
      g_signal_handlers_disconnect_by_data(window, this);
    }
  }

  void on_destroyed() {
    if (motion) {
      motion->detach();
    }
    window = nullptr;
    view = nullptr;
    stack = nullptr;
    if (!closed) {
      closed = true;
      if (handlers.on_closed) {
        handlers.on_closed();
      }
    }
  }
};

struct DesktopApplication::State {
  GtkApplication* gtk = nullptr;
  DesktopWindow* window = nullptr;
  const std::function<void(DesktopApplication&)>* body = nullptr;
  bool started = false;
};

DesktopWindow::DesktopWindow(DesktopConfig config, WindowHandlers handlers,
                             DesktopApplication* application)
    : state_{std::make_unique<State>(std::move(config), std::move(handlers))} {
  gtk_init(nullptr, nullptr);
  State& s = *state_;

  // Ephemeral: the program keeps nothing between runs, not even a web cache.
  s.context.reset(webkit_web_context_new_ephemeral());
  webkit_web_context_register_uri_scheme(
      s.context.get(), SCHEME,
      [](WebKitURISchemeRequest* request, gpointer data) {
        static_cast<State*>(data)->serve(request);
      },
      &s, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(s.context.get()), SCHEME);

  s.content.reset(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler(s.content.get(), MESSAGE_HANDLER);
  g_signal_connect(
      s.content.get(), "script-message-received::velmora",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<State*>(data);
        guarded([&] {
          if (auto text = message_text(result); text && self->handlers.on_message) {
            self->handlers.on_message(*text);
          }
        });
      }),
      &s);

  // The page is plain HTML: the GPU compositing path costs ~70 MB and ~150 ms at start-up for
  // nothing it needs.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context.get(),
                                        "user-content-manager", s.content.get(), "settings",
                                        settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  s.motion.emplace(GTK_WIDGET(s.view), std::move(s.config.motion));
  if (s.motion->active()) {
    // The page reports where its moving parts are whenever that changes; the bridge sees this
    // handler and leaves their animations to the window.
    webkit_user_content_manager_register_script_message_handler(s.content.get(), MOTION_HANDLER);
    g_signal_connect(
        s.content.get(), "script-message-received::velmoraMotion",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
          auto* self = static_cast<State*>(data);
          guarded([&] {
            const auto text = message_text(result);
            if (!text || !self->motion) {
              return;
            }
            if (auto spots = parse_motion_report(*text)) {
              self->motion->set_spots(std::move(*spots));
            } else {
              g_warning("velmora: a motion report the window cannot read");
            }
          });
        }),
        &s);
  }
  g_signal_connect(s.view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_STARTED) {
                       static_cast<State*>(data)->on_load_started();
                     } else if (event == WEBKIT_LOAD_FINISHED) {
                       guarded([data] { static_cast<State*>(data)->on_load_finished(); });
                     }
                   }),
                   &s);
  // The page's web process can end under us (a crash, the memory limit, killed): the view then
  // keeps its last picture and takes no more batches. The tree still holds the whole document,
  // so a new page is built from it; the sound lives in this process and never notices.
  g_signal_connect(
      s.view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        guarded([data] { static_cast<State*>(data)->rebuild(); });
      }),
      &s);

  // Loading first starts the web process, which then comes up while the window is being built.
  webkit_web_view_load_uri(s.view, PAGE_URI);

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(s.window);
  gtk_window_set_title(window, s.config.window.title.c_str());
  const LogicalSize size = s.config.window.inner_size;
  if (s.config.window.resizable) {
    gtk_window_set_default_size(window, size.width, size.height);
  } else {
    // GTK sizes a fixed window from its content's request and sets min = max size hints.
    gtk_widget_set_size_request(GTK_WIDGET(s.view), size.width, size.height);
    gtk_window_set_resizable(window, FALSE);
  }
  if (auto& icon = s.config.window.icon) {
    set_icon(window, std::move(*icon));
    icon.reset();
  }
  // A stack of one for now: it sizes itself by the view, so a notice put in its place later
  // keeps the window as it was.
  s.stack = gtk_stack_new();
  gtk_stack_set_homogeneous(GTK_STACK(s.stack), TRUE);
  gtk_stack_add_named(GTK_STACK(s.stack), GTK_WIDGET(s.view), "page");
  gtk_container_add(GTK_CONTAINER(window), s.stack);
  if (application != nullptr) {
    // Before the window is shown, so the desktop learns the application id with it.
    gtk_window_set_application(window, application->state_->gtk);
    s.application = application->state_->gtk;
    application->state_->window = this;
    s.raised_by_application = &application->state_->window;
  }
  s.watch_visibility();
  g_signal_connect(s.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     guarded([data] { static_cast<State*>(data)->on_destroyed(); });
                   }),
                   &s);
  gtk_widget_show_all(s.window);
  name_toplevel_for_wayland(s.window, s.config.application_id);
}

DesktopWindow::~DesktopWindow() {
  State& s = *state_;
  s.closed = true;  // tearing down: no handler runs any more
  if (s.raised_by_application != nullptr) {
    *s.raised_by_application = nullptr;
  }
  s.disconnect_handlers();
  g_cancellable_cancel(s.batches.get());
  if (s.window != nullptr) {
    gtk_widget_destroy(s.window);
  }
}

void DesktopWindow::send_batch(std::string batch) {
  State& s = *state_;
  if (s.view == nullptr || s.given_up) {
    return;
  }
  if (s.loaded) {
    s.apply(batch);
  } else {
    s.pending.push_back(std::move(batch));
  }
}

void DesktopWindow::evaluate(std::string script,
                             std::function<void(std::expected<std::string, std::string>)> done) {
  State& s = *state_;
  if (s.view == nullptr) {
    done(std::unexpected{std::string{"the window is closed"}});
    return;
  }
  using Done = std::function<void(std::expected<std::string, std::string>)>;
  webkit_web_view_evaluate_javascript(
      s.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> callback{static_cast<Done*>(data)};
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string message = error != nullptr ? error->message : "script failed";
          g_clear_error(&error);
          (*callback)(std::unexpected{std::move(message)});
          return;
        }
        gchar* text = jsc_value_to_string(value);
        std::string out = text != nullptr ? text : "";
        g_free(text);
        g_object_unref(value);
        (*callback)(std::move(out));
      },
      new Done{std::move(done)});
}

void DesktopWindow::rebuild_page() {
  state_->rebuild();
}

std::uint64_t DesktopWindow::motion_steps() const {
  const std::optional<MotionLayer>& motion = state_->motion;
  return motion ? motion->steps() : 0;
}

bool DesktopWindow::page_given_up() const {
  return state_->given_up;
}

void DesktopWindow::close() {
  if (state_->window != nullptr) {
    gtk_window_close(GTK_WINDOW(state_->window));
  }
}

bool DesktopWindow::is_open() const {
  return state_->window != nullptr;
}

void DesktopWindow::present() {
  if (state_->window != nullptr) {
    gtk_window_present(GTK_WINDOW(state_->window));
  }
}

std::unique_ptr<MediaSession> DesktopWindow::open_media_session(MediaIdentity identity) {
  GtkApplication* application = state_->application;
  MediaDesktop desktop{.raise = [this] { present(); }, .quit = [this] { close(); }, .playing = {}};
  if (application != nullptr) {
    desktop.playing = [this, application, cookie = std::make_shared<guint>(0)](bool playing) {
      if (playing && *cookie == 0) {
        GtkWindow* window = state_->window != nullptr ? GTK_WINDOW(state_->window) : nullptr;
        // 0 when the desktop has no session manager to ask: nothing to release later either.
        *cookie = gtk_application_inhibit(application, window, GTK_APPLICATION_INHIBIT_SUSPEND,
                                          "Playing sound");
      } else if (!playing && *cookie != 0) {
        gtk_application_uninhibit(application, *cookie);
        *cookie = 0;
      }
    };
  }
  GDBusConnection* bus = application != nullptr
                             ? g_application_get_dbus_connection(G_APPLICATION(application))
                             : nullptr;
  return make_mpris_session(bus, std::move(identity), std::move(desktop));
}

void DesktopApplication::run(const std::string& id,
                             const std::function<void(DesktopApplication&)>& body) {
  State state{.body = &body};
  DesktopApplication application{state};
  if (!g_application_id_is_valid(id.c_str())) {
    body(application);  // no name to be known by: a program on its own
    return;
  }
  GObjectPtr<GtkApplication> gtk{gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS)};
  // The first activation runs the program, a loop of its own included; every later one (another
  // start of the program, forwarded over the bus) arrives inside that loop and raises the window.
  g_signal_connect(gtk.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* self = static_cast<DesktopApplication*>(data);
                     State& s = *self->state_;
                     if (!s.started) {
                       s.started = true;
                       (*s.body)(*self);
                     } else if (s.window != nullptr) {
                       s.window->present();
                     }
                   }),
                   &application);
  state.gtk = gtk.get();
  // g_application_run registers on the bus (or locally without one), activates here or in the
  // running process, and unregisters cleanly at the end.
  g_application_run(G_APPLICATION(gtk.get()), 0, nullptr);
}

}  // namespace velmora::shell
