// The shell's inside, shared by its sources. Includes GTK and WebKit: never
// include it from a public header.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "shell/shell.hpp"

namespace tarn::shell {

// The name under which pages reach the channel: window.webkit.messageHandlers.<name>.
inline constexpr const char* kMessageHandler = "tarn";

namespace detail {

// One window and its web view. Owned by its GtkWindow (freed when the widget
// is destroyed); main thread only.
struct Window {
  std::weak_ptr<Core> core;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  gulong message_signal = 0;
  // Event names the current page listens to; cleared on every new page.
  std::set<std::string, std::less<>> listened;
  GtkCssProvider* background = nullptr;

  ~Window();
};

// The per-process secret that the bridge script holds; pages that the shell
// did not set up do not know it.
const std::string& bridge_key();
std::string bridge_script(std::string_view key);

// Creates the window and its view and starts loading its address.
Result<Window*> make_window(Core& core, const WindowConfig& config);

// Registers the app scheme on a new web context (see scheme.cpp).
void register_app_scheme(WebKitWebContext* context, std::shared_ptr<const AssetSource> assets);

// The script-message handler of a window's content manager (channel.cpp).
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer window);

// Calls the page's event dispatcher with the name and JSON text as arguments.
void deliver_to_page(Window& window, std::string_view name, std::string_view payload_json);

}  // namespace detail

struct Core : std::enable_shared_from_this<Core> {
  ManagedState state;
  std::vector<Plugin> plugins;
  CommandHandler command;
  SetupHook setup;
  WindowEventHandler window_event;
  PermissionHook permission;
  Context context;
  bool built = false;
  bool launched = false;

  // Host listeners; any thread.
  std::mutex listeners_mutex;
  std::map<ListenerId, std::pair<std::string, EventListener>> listeners;
  ListenerId next_listener = 1;

  // Main thread only.
  std::map<std::string, detail::Window*, std::less<>> windows;
  std::map<std::string, WebKitWebContext*> web_contexts;  // by data settings

  App handle() { return App(shared_from_this()); }
  detail::Window* find(std::string_view label) const {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }
  // Page delivery on the main thread: every window, or those of `label`.
  void deliver(const std::optional<std::string>& label, const std::string& name, const std::string& payload_json);
  void notify_host_listeners(std::string_view name, const nlohmann::json& payload);
};

}  // namespace tarn::shell
