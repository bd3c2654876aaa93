// The command dispatcher: the window shell's command handler. It routes each
// call to one of the contract's commands: sync bodies run in place and are
// answered before it returns; async bodies move with the whole call into a
// detached task on the shell runtime, which decodes, runs and answers. It
// holds no state of its own and adds no checks: the window shell has checked
// the calling window's grants before, the bodies check their arguments.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "app/permissions.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace tarn::app {

struct CommandBody;

class Dispatcher {
 public:
  // One entry per command, each with its body. Fails when a body names no
  // command, a command twice, has the other kind or is empty, and when a
  // command has no body.
  static Result<Dispatcher> make(std::span<const CommandInfo> commands, std::vector<CommandBody> bodies);

  // True when `name` is one of the commands (the call is then answered, or
  // handed to a task that answers it); false and no answer otherwise. Names
  // match exactly, byte for byte. Every handled call is answered exactly
  // once, also when its body throws.
  bool dispatch(const shell::App& app, shell::Invocation invocation) const;

  struct Table;

 private:
  explicit Dispatcher(std::shared_ptr<const Table> table) : table_(std::move(table)) {}
  std::shared_ptr<const Table> table_;
};

// The build's dispatcher: the generated command table with the built bodies.
const Dispatcher& command_dispatcher();

// The command handler that run() installs.
bool dispatch_command(shell::App& app, shell::Invocation invocation);

}  // namespace tarn::app
