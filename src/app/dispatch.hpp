// The command dispatcher: the window shell's command handler. It routes each
// call to one of the contract's commands: sync bodies run in place and are
// answered before it returns; async bodies move with the whole call into a
// detached task on the shell runtime, which decodes, runs and answers. It
// holds no state of its own. The window shell has checked the calling
// window's grants before; the one check the dispatcher adds is the access
// check a row of the table asks for (CommandAccess), through the ports it is
// given, before the body runs. Bodies check their own arguments.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/permissions.hpp"
#include "async/mutex.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace tarn::app {

struct CommandBody;

// What the access check of a row asks of the running application. Both are
// called on the shell runtime, inside the call's task.
struct AccessPorts {
  // The command gate: nothing when the call may go on, else the one sentence
  // the page gets.
  std::function<asio::awaitable<std::optional<std::string>>(const shell::App&)> gate;
  // The account-operation lock, held by the guard until the answer is given.
  std::function<asio::awaitable<async::AsyncMutex::Guard>(const shell::App&)> lock_account;
};

// The program's ports: the account gate of the app's services and the lock of
// its session context.
AccessPorts program_access_ports();

class Dispatcher {
 public:
  // One entry per command, each with its body. Fails when a body names no
  // command, a command twice, has the other kind or is empty, when a command
  // has no body, and when a command asks for an access check and `access`
  // lacks a port it needs.
  static Result<Dispatcher> make(std::span<const CommandInfo> commands, std::vector<CommandBody> bodies,
                                 AccessPorts access = {});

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
