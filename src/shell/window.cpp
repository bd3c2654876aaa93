// Windows and their web views: creation, the page policies (navigation, new
// windows, permissions) and the window events.
#include <nlohmann/json.hpp>

#include "shell/detail/core.hpp"
#include "shell/native.hpp"
#include "shell/origin.hpp"
#include "util/glib.hpp"
#include "util/log.hpp"

namespace tarn::shell::detail {

namespace {

constexpr std::string_view kTarget = "shell::window";

Window* window_of(gpointer data) { return static_cast<Window*>(data); }

// Every plugin's hook is asked in order; one refusal is enough. Without any
// hook only the app's own pages may load.
bool allow_navigation(Core& core, const Window& window, std::string_view uri) {
  bool asked = false;
  for (const auto& plugin : core.plugins) {
    if (!plugin.on_navigation) continue;
    asked = true;
    try {
      if (!plugin.on_navigation(NavigationRequest{uri, window.label})) return false;
    } catch (const std::exception& e) {
      log::error(kTarget, "navigation hook of " + plugin.name + " threw: " + e.what());
      return false;
    }
  }
  return asked || is_app_uri(uri);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  Window* window = window_of(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const auto core = window->core.lock();
      if (core && uri && allow_navigation(*core, *window, uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    default:
      return FALSE;  // responses: the engine's own decision
  }
}

// window.open and target=_blank never make a view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* native, gpointer data) {
  Window* window = window_of(data);
  PermissionRequest request(native, window->label);
  if (const auto core = window->core.lock(); core && core->permission) {
    try {
      App app = core->handle();
      core->permission(app, request);
    } catch (const std::exception& e) {
      log::error(kTarget, std::string("permission hook threw: ") + e.what());
    }
  }
  if (!request.decided()) request.deny();
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document starts with no listeners.
  if (event == WEBKIT_LOAD_COMMITTED) window_of(data)->listened.clear();
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  Window* window = window_of(data);
  const auto core = window->core.lock();
  if (!core || !core->window_event) return FALSE;
  App app = core->handle();
  return core->window_event(app, WindowEvent{WindowEvent::Kind::close_requested, window->label}) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  Window* window = window_of(data);
  const auto core = window->core.lock();
  if (!core) return;
  const auto it = core->windows.find(window->label);
  if (it != core->windows.end() && it->second == window) core->windows.erase(it);
  if (core->window_event) {
    App app = core->handle();
    core->window_event(app, WindowEvent{WindowEvent::Kind::destroyed, window->label});
  }
}

// Ctrl with "+", "-" or "0" zooms the view, for windows that ask for it.
gboolean on_zoom_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
  if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
  WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
  const double level = webkit_web_view_get_zoom_level(view);
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      webkit_web_view_set_zoom_level(view, level * 1.1);
      return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      webkit_web_view_set_zoom_level(view, level / 1.1);
      return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      webkit_web_view_set_zoom_level(view, 1.0);
      return TRUE;
    default:
      return FALSE;
  }
}

void set_icon(GtkWindow* window, const WindowIcon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    log::warn(kTarget, "a window icon whose size does not match its pixels was left out");
    return;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

// Windows with the same data settings share one web context (and so one web
// process); each context serves the app scheme.
WebKitWebContext* web_context_for(Core& core, const WindowConfig& config) {
  std::string key = "default";
  if (config.incognito) {
    key = "incognito";
  } else if (config.data_directory) {
    key = "dir:" + config.data_directory->string();
  }
  if (const auto it = core.web_contexts.find(key); it != core.web_contexts.end()) return it->second;

  glib::ObjectPtr<WebKitWebsiteDataManager> data;
  if (config.incognito) {
    data.reset(webkit_website_data_manager_new_ephemeral());
  } else if (config.data_directory) {
    const std::string base = config.data_directory->string();
    const std::string cache = (*config.data_directory / "cache").string();
    data.reset(webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr));
  }
  WebKitWebContext* context =
      data ? webkit_web_context_new_with_website_data_manager(data.get()) : webkit_web_context_new();
  register_app_scheme(context, core.context.assets);
  core.web_contexts.emplace(std::move(key), context);  // kept for the process's life
  return context;
}

}  // namespace

Window::~Window() {
  if (content && message_signal) g_signal_handler_disconnect(content, message_signal);
  if (content) g_object_unref(content);
  if (background) g_object_unref(background);
}

Result<Window*> make_window(Core& core, const WindowConfig& config) {
  auto* window = new Window;
  window->core = core.weak_from_this();
  window->label = config.label;

  window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The Window lives exactly as long as its widget.
  g_object_set_data_full(G_OBJECT(window->window), "tarn-window", window,
                         [](gpointer w) { delete static_cast<Window*>(w); });
  gtk_window_set_title(GTK_WINDOW(window->window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window->window), config.width, config.height);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.centered) gtk_window_set_position(GTK_WINDOW(window->window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window->window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window->window), config.decorations);
  if (config.icon) set_icon(GTK_WINDOW(window->window), *config.icon);

  // One content manager per window: the reply signal does not name the view,
  // so the manager is what tells us the calling window.
  window->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(window->content, kMessageHandler, nullptr);
  window->message_signal =
      g_signal_connect(window->content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                       G_CALLBACK(on_script_message), window);
  const char* allow[] = {"mantle://localhost/*", nullptr};
  const std::string source = bridge_script(bridge_key());
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(window->content, script);
  webkit_user_script_unref(script);

  window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_for(core, config),
                                              "user-content-manager", window->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(window->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // Compositing through GL gives the web process frame buffers of its own,
  // tens of megabytes of anonymous memory with a software renderer, and the
  // interface needs none of it: no 3D transforms, backdrop filters, canvas or
  // video. Painting without it looks the same.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window);
  g_signal_connect(window->view, "create", G_CALLBACK(on_create), window);
  g_signal_connect(window->view, "permission-request", G_CALLBACK(on_permission_request), window);
  g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), window);
  if (config.zoom_hotkeys) g_signal_connect(window->view, "key-press-event", G_CALLBACK(on_zoom_key), nullptr);
  // The engine takes drops itself (a drop that would navigate meets the
  // navigation guard); without file drop the view is no drop target at all.
  if (!config.file_drop) gtk_drag_dest_unset(GTK_WIDGET(window->view));
  g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete), window);
  g_signal_connect(window->window, "destroy", G_CALLBACK(on_destroy), window);

  gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
  gtk_widget_show(GTK_WIDGET(window->view));
  if (config.visible) gtk_widget_show(window->window);

  core.windows.emplace(config.label, window);
  webkit_web_view_load_uri(window->view, config.url.c_str());
  return window;
}

}  // namespace tarn::shell::detail

namespace tarn::shell {

WebKitWebView* native_web_view(const App& app, std::string_view label) {
  detail::expect_main_thread();
  auto* window = app.core().find(label);
  return window ? window->view : nullptr;
}

}  // namespace tarn::shell
