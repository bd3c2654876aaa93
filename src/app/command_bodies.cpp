// The command bodies that exist. Each module adds its commands here as it
// arrives; a command without an entry answers "{command} is not available
// yet." after its arguments were checked against the contract.
#include "app/command.hpp"

namespace tarn::app {

std::vector<CommandBody> built_command_bodies() { return {}; }

}  // namespace tarn::app
