// The shell's inside, shared by its sources. Includes GTK and WebKit: never
// include it from a public header.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "shell/detail/main_thread.hpp"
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

// Runs `fn` now when called on the main thread, else queues it there.
void run_on_main(std::function<void()> fn);

// Single instance (single_instance.cpp). Returns when this process is the
// instance, or runs without one; ends the process after a hand-off.
void claim_single_instance(Core& core);
// Gives the bus name up at once, so that a restarted program can own it.
void release_single_instance(Core& core);

struct Indicator;  // a tray icon of the indicator library (tray.cpp)

// Flushes the logs and standard streams and ends the process; no static
// destructors run (run.cpp).
[[noreturn]] void end_process(int status);
// The command line this process was started with, as the kernel keeps it.
std::vector<std::string> own_command_line();

}  // namespace detail

struct Core : std::enable_shared_from_this<Core> {
  ManagedState state;
  std::vector<Plugin> plugins;
  CommandHandler command;
  SetupHook setup;
  WindowEventHandler window_event;
  PermissionHook permission;
  MenuEventHandler menu_event;
  SingleInstanceHandler single_instance;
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

  // The run loop (run.cpp). `phase` moves from idle to running to ended;
  // once ended, an exit() ends the process at once.
  enum Phase { idle, running, ended };
  std::atomic<int> phase{idle};
  std::atomic<bool> restart_requested{false};
  // The program a restart executes; empty: /proc/self/exe.
  std::mutex restart_program_mutex;
  std::string restart_program;
  RunEventHandler run_event;  // main thread
  int exit_status = 0;        // main thread
  GMainLoop* loop = nullptr;

  // The single-instance owner's bus connection and registration (main thread).
  GDBusConnection* instance_bus = nullptr;
  guint instance_object = 0;

  // Trays by id (tray.cpp); kept for the life of the process.
  mutable std::mutex trays_mutex;
  std::map<std::string, std::shared_ptr<detail::Indicator>, std::less<>> trays;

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
