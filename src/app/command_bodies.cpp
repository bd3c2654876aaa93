// The command bodies that exist. Each module adds its commands here as it
// arrives; a command without an entry answers "{command} is not available
// yet." after its arguments were checked against the contract.
#include "app/account_commands.hpp"
#include "app/command.hpp"
#include "app/menu.hpp"
#include "app/quit.hpp"
#include "app/relay_commands.hpp"

namespace tarn::app {

std::vector<CommandBody> built_command_bodies() {
  return {
      {"quit_app", AsyncBody(quit_app)},
      {"menu_state_set", SyncBody(menu_state_set)},
      {"tray_popover_fit", SyncBody(tray_popover_fit)},
      {"auth_state", AsyncBody(auth_state)},
      {"core_request", AsyncBody(core_request)},
      {"cancel_core_request", AsyncBody(cancel_core_request)},
  };
}

}  // namespace tarn::app
