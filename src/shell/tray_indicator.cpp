// The indicator library, loaded with dlopen on the first tray: the desktop
// may not have it, and the program must run without it.
#include "shell/tray.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "shell/detail/tray.hpp"
#include "util/log.hpp"

namespace tarn::shell {

namespace {

// The outcome of loading the library: tried once, kept for the life of the
// process (the library is never unloaded).
struct LoadedApi {
  std::optional<detail::IndicatorApi> api;
  std::optional<TrayError> error;
};

std::mutex g_library_mutex;
std::vector<std::string> g_library_names = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
std::optional<LoadedApi> g_loaded;

LoadedApi load_indicator_api(const std::vector<std::string>& names) {
  void* library = nullptr;
  for (const auto& name : names) {
    library = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (library) break;
  }
  LoadedApi out;
  if (!library) {
    // The caller learns it from the answer and says it in its own words.
    log::debug(detail::kTrayTarget, "no appindicator library could be loaded");
    out.error = TrayError{TrayError::Kind::library_missing, "no appindicator library"};
    return out;
  }
  detail::IndicatorApi api;
  bool complete = true;
  auto resolve = [&](auto& fn, const char* symbol) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(library, symbol));
    complete = complete && fn != nullptr;
  };
  resolve(api.make, "app_indicator_new");
  resolve(api.set_status, "app_indicator_set_status");
  resolve(api.set_menu, "app_indicator_set_menu");
  resolve(api.set_title, "app_indicator_set_title");
  resolve(api.set_icon_theme_path, "app_indicator_set_icon_theme_path");
  resolve(api.set_icon_full, "app_indicator_set_icon_full");
  if (!complete) {
    log::debug(detail::kTrayTarget, "the appindicator library lacks a function");
    out.error = TrayError{TrayError::Kind::failed, "the appindicator library lacks a function"};
    return out;
  }
  out.api = api;
  return out;
}


}  // namespace

namespace detail {

Result<IndicatorApi, TrayError> indicator_api() {
  std::lock_guard lock(g_library_mutex);
  if (!g_loaded) g_loaded = load_indicator_api(g_library_names);
  if (!g_loaded->api) return Failure{*g_loaded->error};
  return *g_loaded->api;
}

}  // namespace detail

namespace testing {

void set_indicator_libraries(std::vector<std::string> names) {
  std::lock_guard lock(g_library_mutex);
  g_library_names = std::move(names);
  g_loaded.reset();
}

}  // namespace testing

}  // namespace tarn::shell
