// The window shell: windows with labels over GTK 3 + WebKitGTK 4.1, the app
// scheme "mantle", the page-to-host command channel with per-window grants,
// events to pages, and the navigation and permission hooks; the run loop
// with its exit requests, and single-instance hand-off over the session bus.
// The tray and its menus are in shell/tray.hpp, the clipboard, file dialogs,
// opener and file-manager reveal in shell/desktop.hpp.
//
//   auto app = shell::Builder()
//                  .manage(std::make_shared<HostRuntime>(...))
//                  .plugin({"navigation-guard", allow_navigation})
//                  .on_command(dispatch_command)
//                  .setup(setup_app)
//                  .build(std::move(context));
//   app->run(handle_run_event);  // windows, setup hook, then the event loop
//
// Threads: the command handler, the setup hook, the window-event, run-event,
// menu-event, single-instance, navigation and permission hooks all run on the
// GTK main thread. emit(), emit_to(), exit(), restart(), the window
// operations and Invocation answers may be used from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shell/assets.hpp"
#include "shell/grants.hpp"
#include "shell/invocation.hpp"
#include "shell/state.hpp"
#include "util/result.hpp"

namespace tarn::shell {

// A window icon: RGBA pixels, 8 bits a channel, rows top to bottom.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes
};

struct WindowConfig {
  std::string label;
  std::string title = "Tarn Agent";
  int width = 1320;
  int height = 840;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool centered = true;
  std::string url = "mantle://localhost/index.html";
  bool incognito = false;                              // keep no cookies, storage or cache
  std::optional<std::filesystem::path> data_directory; // web data; ignored when incognito
  bool create = true;                                  // created by launch()
  bool visible = true;
  bool resizable = true;
  bool decorations = true;       // the window manager's title bar and borders
  bool file_drop = true;         // the engine's own drop handling; off: drops are not taken
  bool zoom_hotkeys = false;     // Ctrl with "+", "-" and "0" zoom the view
  std::optional<WindowIcon> icon;  // none: the desktop's default
};

// The bus name of the single-instance hand-off, unless the context names
// another (tests do).
inline constexpr std::string_view kAppIdentifier = "com.tarnagent.desktop";

// What an application is built from.
struct Context {
  std::string identifier = std::string(kAppIdentifier);
  std::vector<WindowConfig> windows;
  Grants grants;
  std::shared_ptr<const AssetSource> assets;  // required
};

// A navigation about to happen in a web view. `uri` is the target address as
// the engine gives it; parsing it is the hook's business.
struct NavigationRequest {
  std::string_view uri;
  std::string_view label;  // the window whose view navigates
};

// A facility registered in order. Its navigation hook (optional) is asked
// before any web view navigates; one refusal cancels the navigation.
struct Plugin {
  std::string name;
  std::function<bool(const NavigationRequest&)> on_navigation;
};

// A page's request for a permission. The hook decides with allow() or deny();
// a request the hook leaves undecided is denied. Valid only during the hook.
class PermissionRequest {
 public:
  enum class Kind { user_media, geolocation, notification, other };

  PermissionRequest(void* native, std::string_view label);
  Kind kind() const;
  bool for_audio_device() const;  // user media only
  bool for_video_device() const;  // user media only
  bool for_display_device() const;  // user media only: screen or window capture
  std::string_view label() const { return label_; }
  void allow();
  void deny();
  bool decided() const { return decided_; }

 private:
  void* native_;  // WebKitPermissionRequest*
  std::string_view label_;
  bool decided_ = false;
};

struct WindowEvent {
  enum class Kind { close_requested, destroyed };
  Kind kind;
  std::string label;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// A run event of the event loop, given to the run-event handler.
//  - exit_requested: someone asked the application to end. `status` is the
//    status asked for, or none for requests from outside the program
//    (SIGINT, SIGTERM, SIGHUP). hold_back() keeps the application running.
//  - exit: the event loop has ended; `status` is the status the process ends
//    with. The process ends when the handler returns.
class RunEvent {
 public:
  enum class Kind { exit_requested, exit };

  RunEvent(Kind kind, std::optional<int> status) : kind_(kind), status_(status) {}
  Kind kind() const { return kind_; }
  std::optional<int> status() const { return status_; }
  void hold_back() { held_back_ = kind_ == Kind::exit_requested; }
  bool held_back() const { return held_back_; }

 private:
  Kind kind_;
  std::optional<int> status_;
  bool held_back_ = false;
};

// A click in a menu, by the item's id. The application menu of this platform
// sends none; tray menus send theirs (shell/tray.hpp).
struct MenuEvent {
  std::string id;
};

// What a later launch of the program handed over: its whole command line
// (argv[0] first) and its working directory.
struct Handoff {
  std::vector<std::string> argv;
  std::string cwd;
};

class App;

// Answers true when it took the call (and then answers the invocation, now or
// later, from any thread); false when it does not know the command.
using CommandHandler = std::function<bool(App&, Invocation)>;
using SetupHook = std::function<Status(App&)>;
// For close_requested: answering true keeps the window open.
using WindowEventHandler = std::function<bool(App&, const WindowEvent&)>;
using PermissionHook = std::function<void(App&, PermissionRequest&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;
using MenuEventHandler = std::function<void(App&, const MenuEvent&)>;
using SingleInstanceHandler = std::function<void(App&, const Handoff&)>;
// A host-side event listener; runs on the emitting thread.
using EventListener = std::function<void(std::string_view name, const nlohmann::json& payload)>;
using ListenerId = std::uint64_t;

struct Core;

// The application handle: cheap to copy, usable from any thread.
class App {
 public:
  explicit App(std::shared_ptr<Core> core);

  // Managed state (first manage wins).
  template <class T>
  bool manage(std::shared_ptr<T> value) { return state_store().manage(std::move(value)); }
  template <class T>
  bool manage(T value) { return manage(std::make_shared<T>(std::move(value))); }
  template <class T>
  std::shared_ptr<T> try_state() const { return state_store().try_get<T>(); }
  template <class T>
  T& state() const { return state_store().get<T>(); }

  // Creates the windows that the context marks for creation, then runs the
  // setup hook. Main thread, once. Fails with "Failed to setup app: {}".
  Status launch();

  // Launches the application unless launch() ran already, then runs the
  // event loop on this (the main) thread until an exit request passes. The
  // run-event handler sees every exit request and the final exit; then the
  // process ends with the remembered status (after a restart(): the program
  // starts again instead). A failed launch prints "Failed to setup app: {}"
  // on standard error and ends the process with status 1.
  [[noreturn]] void run(RunEventHandler handler);

  // Raises an exit request with `status`. Any thread. Once the event loop has
  // ended, the process ends at once with `status`.
  void exit(int status) const;
  // An exit request with status 0; after the final exit the program is
  // executed again (/proc/self/exe) with the same command line.
  void restart() const;
  // As restart(), but the program executed again is `program` (with the
  // same command line): after an update has replaced the installed files,
  // /proc/self/exe would still name the old, replaced image.
  void restart_into(std::filesystem::path program) const;

  // Events from the host: to every web view (emit) or to the views of one
  // window (emit_to), and to the host's own listeners of that name. Any
  // thread; fire and forget. A page receives only names it listens to.
  void emit(std::string_view name, const nlohmann::json& payload) const;
  void emit_to(std::string_view label, std::string_view name, const nlohmann::json& payload) const;
  // As emit_to, with the payload already written as JSON text, which pages
  // receive as written (members in their order); host listeners get it
  // parsed. Text that does not parse is not sent at all.
  void emit_json_to(std::string_view label, std::string_view name, std::string payload_json) const;

  ListenerId listen(std::string name, EventListener listener) const;
  void unlisten(ListenerId id) const;

  // Windows. create_window and the queries run on the main thread only; the
  // operations below them may be called from any thread.
  Status create_window(const WindowConfig& config);
  bool has_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  void show(std::string label) const;
  void hide(std::string label) const;
  void focus(std::string label) const;
  void unminimize(std::string label) const;
  void set_background(std::string label, Rgba colour) const;

  Core& core() const { return *core_; }

 private:
  ManagedState& state_store() const;
  std::shared_ptr<Core> core_;
};

class Builder {
 public:
  Builder();

  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    state_store().manage(std::move(value));
    return *this;
  }
  template <class T>
  Builder& manage(T value) { return manage(std::make_shared<T>(std::move(value))); }

  Builder& plugin(Plugin plugin);
  Builder& on_command(CommandHandler handler);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& on_permission_request(PermissionHook hook);
  // Registered for completeness: this platform has no application menu, so
  // the handler receives nothing.
  Builder& on_menu_event(MenuEventHandler handler);
  // Makes the application single-instance on the session bus under the
  // context's identifier. A later launch hands its command line and working
  // directory to `handler` of the running instance (on its main thread, once
  // its event loop runs) and ends with status 0 inside build(), before GTK
  // or any window exists. Without a session bus, one log line, and the
  // application runs without it.
  Builder& single_instance(SingleInstanceHandler handler);

  // Claims the single instance (when asked for), initialises GTK (fails
  // without a display or without an asset source) and makes the
  // application. Main thread.
  Result<App> build(Context context);

 private:
  ManagedState& state_store();
  std::shared_ptr<Core> core_;
};

}  // namespace tarn::shell
