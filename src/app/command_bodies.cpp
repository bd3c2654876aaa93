// The command bodies that exist. Each module adds its commands here as it
// arrives; a command without an entry answers "{command} is not available
// yet." after its arguments were checked against the contract.
#include "app/command.hpp"
#include "app/menu.hpp"
#include "app/provider_commands.hpp"
#include "app/quit.hpp"

namespace tarn::app {

std::vector<CommandBody> built_command_bodies() {
  return {
      {"quit_app", AsyncBody(quit_app)},
      {"menu_state_set", SyncBody(menu_state_set)},
      {"tray_popover_fit", SyncBody(tray_popover_fit)},
      {"llm_provider_key_set", AsyncBody(llm_provider_key_set)},
      {"llm_provider_remove", AsyncBody(llm_provider_remove)},
      {"llm_provider_activate", AsyncBody(llm_provider_activate)},
      {"llm_provider_keys", AsyncBody(llm_provider_keys)},
      {"codex_auth_status", AsyncBody(codex_auth_status)},
  };
}

}  // namespace tarn::app
