#include "app/events.hpp"

#include <exception>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/policies.hpp"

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
  const auto app = app_handle();  // the slot's lock is held only for the copy
  if (!app || !is_event_name(name)) return;
  try {
    (void)payload.dump();  // a payload that cannot be written is not sent
    app->emit(name, payload);
  } catch (const std::exception&) {
    // Silent by design: the caller never learns of a failed emission.
  }
}

}  // namespace tarn::app
