/*
 * Implements the application handle, its builder and the permission-request wrapper over the web
 * engine. Builder records handlers into a shared Core, and build() initialises GTK. App then
 * reaches that Core from any thread, posting window and page work to the main thread through weak
 * references that skip the work once the Core is gone. Events go two ways: host listeners are
 * called at once on the emitting thread, and pages are reached later on the main thread through
 * Core::deliver.
 */
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "async/main_thread.hpp"
#include "shell/detail/core.hpp"
#include "shell/origin.hpp"
#include "util/log.hpp"

namespace tarn::shell {

namespace {

constexpr std::string_view kTarget = "shell";

// Asks the C++ ABI to demangle the type's name; on failure the mangled name is used, and the
// buffer the demangler allocated is freed either way.
std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : type.name();
  std::free(demangled);
  return name;
}

// Runs `fn` on the main thread with the window `label`, if both still exist.
void with_window(const std::shared_ptr<Core>& core, std::string label, std::function<void(detail::Window&)> fn) {
  async::post_main([weak = std::weak_ptr(core), label = std::move(label), fn = std::move(fn)] {
    const auto c = weak.lock();
    if (!c) return;
    // The label is looked up when the task runs, so a window closed in the meantime is skipped
    // without calling fn.
    if (auto* w = c->find(label)) fn(*w);
  });
}

// CSS alpha from 0 to 1 with three decimals, written without the locale.
std::string alpha_text(std::uint8_t a) {
  if (a == 255) return "1";
  // Integer arithmetic truncates and the result is padded to three digits: 128 gives 128000/255 =
  // 501, so "0.501"; 3 gives 11, so "0.011"; 0 gives "0.000".
  const std::string thousandths = std::to_string(a * 1000 / 255);
  return "0." + std::string(3 - thousandths.size(), '0') + thousandths;
}

}  // namespace

[[noreturn]] void state_missing(const std::type_info& type) {
  const std::string line = "state() called before manage() for " + type_name(type) + "\n";
  std::fputs(line.c_str(), stderr);
  std::abort();
}

// ---- Core ------------------------------------------------------------------

void Core::deliver(const std::optional<std::string>& label, const std::string& name, const std::string& payload_json) {
  // With no label every window is a candidate; in both cases only windows whose page has listened
  // for `name` get the payload.
  for (auto& [window_label, window] : windows) {
    if (label && *label != window_label) continue;
    if (!window->listened.contains(name)) continue;
    detail::deliver_to_page(*window, name, payload_json);
  }
}

void Core::notify_host_listeners(std::string_view name, const nlohmann::json& payload) {
  std::vector<EventListener> matching;
  {
    std::lock_guard lock(listeners_mutex);
    // Matching listeners are copied under the lock and called after it is released, so a listener
    // may itself call listen() or unlisten() without taking the mutex twice.
    for (const auto& [id, entry] : listeners) {
      if (entry.first == name) matching.push_back(entry.second);
    }
  }
  for (const auto& listener : matching) {
    try {
      listener(name, payload);
    } catch (const std::exception& e) {
      log::error(kTarget, std::string("an event listener threw: ") + e.what());
    }
  }
}

// ---- PermissionRequest -----------------------------------------------------

PermissionRequest::PermissionRequest(void* native, std::string_view label) : native_(native), label_(label) {}

PermissionRequest::Kind PermissionRequest::kind() const {
  // The kind comes from the GObject type of the engine's request, tested in this order; any other
  // type is Kind::other.
  auto* request = static_cast<GObject*>(native_);
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return Kind::user_media;
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return Kind::geolocation;
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return Kind::notification;
  return Kind::other;
}

bool PermissionRequest::for_audio_device() const {
  // The device properties exist only on user-media requests, so every other kind answers false
  // before reading them.
  if (kind() != Kind::user_media) return false;
  gboolean audio = FALSE;
  g_object_get(native_, "is-for-audio-device", &audio, nullptr);
  return audio;
}

bool PermissionRequest::for_video_device() const {
  if (kind() != Kind::user_media) return false;
  gboolean video = FALSE;
  g_object_get(native_, "is-for-video-device", &video, nullptr);
  return video;
}

bool PermissionRequest::for_display_device() const {
  if (kind() != Kind::user_media) return false;
  return webkit_user_media_permission_is_for_display_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(native_));
}

void PermissionRequest::allow() {
  // decided_ lets only the first of allow() and deny() reach the engine; later calls do nothing.
  if (decided_) return;
  decided_ = true;
  webkit_permission_request_allow(WEBKIT_PERMISSION_REQUEST(native_));
}

void PermissionRequest::deny() {
  if (decided_) return;
  decided_ = true;
  webkit_permission_request_deny(WEBKIT_PERMISSION_REQUEST(native_));
}

// ---- App -------------------------------------------------------------------

App::App(std::shared_ptr<Core> core) : core_(std::move(core)) {}

ManagedState& App::state_store() const { return core_->state; }

Status App::launch() {
  detail::expect_main_thread();
  // launched is set before anything can fail, so a second call is refused even after a failed
  // first one.
  if (core_->launched) return fail("the application was launched already");
  core_->launched = true;
  for (const auto& config : core_->context.windows) {
    if (!config.create) continue;
    // The first window that cannot be made ends the launch with its error; later windows and the
    // setup hook are skipped.
    if (auto made = create_window(config); !made) return made;
  }
  if (core_->setup) {
    Status done = Ok{};
    // An exception from the hook becomes a failure, and both kinds of failure carry the "Failed to
    // setup app: " prefix.
    try {
      done = core_->setup(*this);
    } catch (const std::exception& e) {
      done = fail(e.what());
    }
    if (!done) return fail("Failed to setup app: " + done.error());
  }
  return Ok{};
}

void App::emit(std::string_view name, const nlohmann::json& payload) const {
  // Host listeners run now, on the calling thread; the page side is serialised here, with invalid
  // UTF-8 replaced, and delivered to every window later on the main thread.
  core_->notify_host_listeners(name, payload);
  async::post_main([weak = std::weak_ptr(core_), name = std::string(name),
                    text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)] {
    if (const auto c = weak.lock()) c->deliver(std::nullopt, name, text);
  });
}

void App::emit_to(std::string_view label, std::string_view name, const nlohmann::json& payload) const {
  core_->notify_host_listeners(name, payload);
  async::post_main([weak = std::weak_ptr(core_), label = std::string(label), name = std::string(name),
                    text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)] {
    if (const auto c = weak.lock()) c->deliver(label, name, text);
  });
}

void App::emit_json_to(std::string_view label, std::string_view name, std::string payload_json) const {
  // Text that is not JSON is dropped without notice for both sides; when it parses, pages get the
  // original text rather than a new dump, so member order is kept.
  nlohmann::json parsed = nlohmann::json::parse(payload_json, nullptr, false);
  if (parsed.is_discarded()) return;
  core_->notify_host_listeners(name, parsed);
  async::post_main([weak = std::weak_ptr(core_), label = std::string(label), name = std::string(name),
                    text = std::move(payload_json)] {
    if (const auto c = weak.lock()) c->deliver(label, name, text);
  });
}

ListenerId App::listen(std::string name, EventListener listener) const {
  std::lock_guard lock(core_->listeners_mutex);
  // Ids come from a counter advanced under the same lock, so concurrent calls get distinct ids;
  // unlisten() of an unknown id erases nothing.
  const ListenerId id = core_->next_listener++;
  core_->listeners.emplace(id, std::pair{std::move(name), std::move(listener)});
  return id;
}

void App::unlisten(ListenerId id) const {
  std::lock_guard lock(core_->listeners_mutex);
  core_->listeners.erase(id);
}

Status App::create_window(const WindowConfig& config) {
  detail::expect_main_thread();
  // Both checks run before make_window, so an empty or duplicate label creates no widgets.
  if (config.label.empty()) return fail("a window needs a label");
  if (core_->find(config.label)) return fail("a window labelled " + config.label + " exists already");
  auto made = detail::make_window(*core_, config);
  if (!made) return fail(made.error());
  return Ok{};
}

bool App::has_window(std::string_view label) const {
  detail::expect_main_thread();
  return core_->find(label) != nullptr;
}

std::vector<std::string> App::window_labels() const {
  detail::expect_main_thread();
  std::vector<std::string> labels;
  for (const auto& [label, window] : core_->windows) labels.push_back(label);
  return labels;
}

void App::show(std::string label) const {
  with_window(core_, std::move(label), [](detail::Window& w) { gtk_widget_show(w.window); });
}

void App::hide(std::string label) const {
  with_window(core_, std::move(label), [](detail::Window& w) { gtk_widget_hide(w.window); });
}

void App::focus(std::string label) const {
  with_window(core_, std::move(label), [](detail::Window& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}

void App::unminimize(std::string label) const {
  with_window(core_, std::move(label), [](detail::Window& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

void App::set_background(std::string label, Rgba colour) const {
  with_window(core_, std::move(label), [colour](detail::Window& w) {
    auto channel = [](std::uint8_t v) { return std::to_string(v); };  // integers: no locale involved
    const std::string css = "window { background-color: rgba(" + channel(colour.r) + "," + channel(colour.g) + "," +
                            channel(colour.b) + "," + alpha_text(colour.a) + "); }";
    // The CSS provider is made and attached once per window; later calls only reload its data, so
    // colours never pile up as separate providers.
    if (!w.background) {
      w.background = gtk_css_provider_new();
      gtk_style_context_add_provider(gtk_widget_get_style_context(w.window), GTK_STYLE_PROVIDER(w.background),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_css_provider_load_from_data(w.background, css.c_str(), -1, nullptr);
    // The engine takes channels from 0 to 1, so each byte is divided by 255: alpha 128 becomes
    // about 0.502.
    const GdkRGBA rgba{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, colour.a / 255.0};
    webkit_web_view_set_background_color(w.view, &rgba);
  });
}

// ---- Builder ---------------------------------------------------------------

Builder::Builder() : core_(std::make_shared<Core>()) {}

ManagedState& Builder::state_store() { return core_->state; }

// Plugins accumulate in call order, unlike the handler setters below, each of which replaces any
// earlier handler of its kind.
Builder& Builder::plugin(Plugin plugin) {
  core_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::on_command(CommandHandler handler) {
  core_->command = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  core_->setup = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  core_->window_event = std::move(handler);
  return *this;
}

Builder& Builder::on_permission_request(PermissionHook hook) {
  core_->permission = std::move(hook);
  return *this;
}

Builder& Builder::on_menu_event(MenuEventHandler handler) {
  core_->menu_event = std::move(handler);
  return *this;
}

Builder& Builder::single_instance(SingleInstanceHandler handler) {
  core_->single_instance = std::move(handler);
  return *this;
}

Result<App> Builder::build(Context context) {
  if (core_->built) return fail("the application was built already");
  if (!context.assets) return fail("the application has no asset source");
  core_->context = std::move(context);
  // The calling thread becomes the main thread that expect_main_thread() and run_on_main() compare
  // against.
  detail::note_main_thread();
  // A later launch ends here, before GTK and before any window.
  if (core_->single_instance) detail::claim_single_instance(*core_);
  if (!gtk_init_check(nullptr, nullptr)) return fail("GTK could not be initialised (no display?)");
  // built is set only once GTK is up, so a failed build leaves the flag clear.
  core_->built = true;
  return App(core_);
}

}  // namespace tarn::shell
