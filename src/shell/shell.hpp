// The window shell: windows with labels over GTK 3 + WebKitGTK 4.1, the app
// scheme "mantle", the page-to-host command channel with per-window grants,
// events to pages, and the navigation and permission hooks.
//
//   auto app = shell::Builder()
//                  .manage(std::make_shared<HostRuntime>(...))
//                  .plugin({"navigation-guard", allow_navigation})
//                  .on_command(dispatch_command)
//                  .setup(setup_app)
//                  .build(std::move(context));
//   app->launch();   // windows of the context, then the setup hook
//
// Threads: the command handler, the setup hook, the window-event, navigation
// and permission hooks all run on the GTK main thread. emit(), emit_to(),
// the window operations and Invocation answers may be used from any thread.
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
};

// What an application is built from.
struct Context {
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

class App;

// Answers true when it took the call (and then answers the invocation, now or
// later, from any thread); false when it does not know the command.
using CommandHandler = std::function<bool(App&, Invocation)>;
using SetupHook = std::function<Status(App&)>;
// For close_requested: answering true keeps the window open.
using WindowEventHandler = std::function<bool(App&, const WindowEvent&)>;
using PermissionHook = std::function<void(App&, PermissionRequest&)>;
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

  // Events from the host: to every web view (emit) or to the views of one
  // window (emit_to), and to the host's own listeners of that name. Any
  // thread; fire and forget. A page receives only names it listens to.
  void emit(std::string_view name, const nlohmann::json& payload) const;
  void emit_to(std::string_view label, std::string_view name, const nlohmann::json& payload) const;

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

  // Initialises GTK (fails without a display or without an asset source)
  // and makes the application. Main thread.
  Result<App> build(Context context);

 private:
  ManagedState& state_store();
  std::shared_ptr<Core> core_;
};

}  // namespace tarn::shell
