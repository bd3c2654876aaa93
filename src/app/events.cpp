#include "app/events.hpp"

#include <mutex>

namespace tarn::app {

namespace {

struct Slot {
  std::mutex mutex;
  std::optional<shell::App> app;
};

Slot& slot() {
  static Slot* s = new Slot;  // lives for the process, past static destructors
  return *s;
}

}  // namespace

void fill_app_handle_slot(const shell::App& app) {
  std::lock_guard lock(slot().mutex);
  slot().app = app;
}

std::optional<shell::App> app_handle() {
  std::lock_guard lock(slot().mutex);
  return slot().app;
}

void emit_app_event(std::string_view name, const nlohmann::json& payload) {
  if (const auto app = app_handle()) app->emit(name, payload);
}

}  // namespace tarn::app
