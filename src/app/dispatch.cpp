/*
 * Implements argument decoding, the command table and dispatch. Dispatcher::make copies the
 * contract rows into a shared Table, indexes them by name, attaches one body per row and checks
 * that every access need has a port. dispatch runs sync bodies inline and hands async calls to a
 * detached run_async_body task, which holds the call and a reference to the table. checked_body
 * applies a row's access check in this order: argument pre-decode, optional account lock, then the
 * gate. Every handled call ends in answer, which resolves or rejects the invocation once.
 */
#include "app/dispatch.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>
#include <type_traits>

#include "app/command.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "async/runtime.hpp"
#include "auth/gate.hpp"
#include "util/log.hpp"

namespace tarn::app {

namespace {

constexpr std::string_view kTarget = "app::dispatch";

// Produces, for example, "invalid type: null, expected a string".
std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + std::string(json_kind(value)) + ", expected " + std::string(expected);
}

// A body that threw: the page gets a plain sentence, the log the detail.
std::string threw(std::string_view command, std::string_view what) {
  // The exception's text reaches the log only; the page gets a sentence that names just the
  // command.
  log::error(kTarget, "command " + std::string(command) + " threw: " + std::string(what));
  return "Command " + std::string(command) + " failed unexpectedly.";
}

// A success resolves the invocation with its JSON value; a failure rejects it with the error text.
void answer(const shell::Invocation& invocation, const Answer& result) {
  if (result) {
    invocation.resolve(*result);
  } else {
    invocation.reject(result.error());
  }
}

}  // namespace

// ---- arguments -------------------------------------------------------------

std::string_view json_kind(const nlohmann::json& value) {
  // Signed, unsigned and floating-point numbers all read as "a number"; any other type, such as
  // binary, falls to the default.
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "a number";
    default: return "an unsupported value";
  }
}

// For example: invalid args `text` for command `x`: invalid type: null, expected a string.
std::string invalid_args(std::string_view argument, std::string_view command, std::string_view message) {
  return "invalid args `" + std::string(argument) + "` for command `" + std::string(command) +
         "`: " + std::string(message);
}

Answer null_or_text(Status done) {
  if (!done) return fail(std::move(done).error());
  return nlohmann::json(nullptr);
}

Result<std::string> ArgDecoder<std::string>::decode(const nlohmann::json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<bool> ArgDecoder<bool>::decode(const nlohmann::json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

// nlohmann's parser stores non-negative integers as unsigned and negative ones as signed. Testing
// unsigned first therefore lets the second test name the negative case. A value such as 1.0 is a
// float and is refused.
Result<std::uint64_t> ArgDecoder<std::uint64_t>::decode(const nlohmann::json& value) {
  constexpr std::string_view expected = "an unsigned 64-bit integer";
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return fail("invalid value: a negative number, expected " + std::string(expected));
  if (value.is_number_float()) return fail("invalid value: a floating-point number, expected " + std::string(expected));
  return fail(invalid_type(value, expected));
}

// Integers are accepted too and converted, so 3 decodes as 3.0.
Result<double> ArgDecoder<double>::decode(const nlohmann::json& value) {
  if (!value.is_number()) return fail(invalid_type(value, "a number"));
  return value.get<double>();
}

Result<std::vector<std::string>> ArgDecoder<std::vector<std::string>>::decode(const nlohmann::json& value) {
  if (!value.is_array()) return fail(invalid_type(value, "an array of strings"));
  std::vector<std::string> items;
  items.reserve(value.size());
  // The first non-string element fails the whole list and names its index. For example, ["a", 2]
  // gives "invalid type: a number at index 1, expected a string".
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string()) {
      return fail("invalid type: " + std::string(json_kind(value[i])) + " at index " + std::to_string(i) +
                  ", expected a string");
    }
    items.push_back(value[i].get<std::string>());
  }
  return items;
}

CommandCall::CommandCall(shell::App app, shell::Invocation invocation)
    : app_(std::move(app)), invocation_(std::move(invocation)) {}

// Args that are not an object count as having no arguments. The returned pointer points into the
// invocation's args and lives only as long as the invocation.
const nlohmann::json* CommandCall::find(std::string_view name) const {
  const nlohmann::json& args = invocation_.args();
  if (!args.is_object()) return nullptr;
  const auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

// ---- the table -------------------------------------------------------------

struct Dispatcher::Table {
  // info points into Table::commands; body holds the row's sync or async function object.
  struct Entry {
    const CommandInfo* info;
    std::variant<SyncBody, AsyncBody> body;
  };
  // Filled once before any pointer is taken and never resized afterwards, so the entries' pointers
  // stay valid.
  std::vector<CommandInfo> commands;  // copies: the entries point here
  std::vector<Entry> entries;         // contract order
  // Maps a name to its index in both commands and entries, which share the contract order.
  std::map<std::string, std::size_t, std::less<>> by_name;
  AccessPorts access;
};

namespace {

// The row's declared arguments, decoded as the body will decode them, so
// that an argument error answers before the gate as it did when bodies
// asked the gate themselves.
Status check_declared_args(const CommandInfo& info, const CommandCall& call) {
  // Arguments are decoded in declared order, and the first one that fails ends the check. Decoded
  // values are thrown away; only the error matters.
  for (const ArgInfo& arg : info.args) {
    Status decoded = Ok{};
    // Picks arg or optional_arg by the row's flag, so an optional argument that is absent still
    // passes.
    const auto check = [&]<class T>(std::type_identity<T>) -> Status {
      if (arg.optional) {
        auto value = call.optional_arg<T>(arg.name);
        if (!value.ok()) return fail(std::move(value).error());
      } else {
        auto value = call.arg<T>(arg.name);
        if (!value.ok()) return fail(std::move(value).error());
      }
      return Ok{};
    };
    switch (arg.type) {
      case ArgType::string: decoded = check(std::type_identity<std::string>{}); break;
      case ArgType::number: decoded = check(std::type_identity<double>{}); break;
      case ArgType::u64: decoded = check(std::type_identity<std::uint64_t>{}); break;
      case ArgType::boolean: decoded = check(std::type_identity<bool>{}); break;
      case ArgType::json: decoded = check(std::type_identity<nlohmann::json>{}); break;
      case ArgType::string_list: decoded = check(std::type_identity<std::vector<std::string>>{}); break;
    }
    if (!decoded) return decoded;
  }
  return Ok{};
}

// The body of one async call behind its row's access check. The guard of a
// locked row lives in this frame, so the lock is held until the caller has
// the answer in hand.
asio::awaitable<Answer> checked_body(const Dispatcher::Table& table, std::size_t index, CommandCall call,
                                     std::optional<async::AsyncMutex::Guard>& held) {
  // Rows with CommandAccess::none go straight to the body, so they get no pre-decode, lock or
  // gate.
  const auto& entry = table.entries[index];
  const CommandAccess access = entry.info->access;
  if (access != CommandAccess::none) {
    // Arguments are checked first, so a malformed call fails without waiting for the lock or
    // asking the gate.
    if (Status decoded = check_declared_args(*entry.info, call); !decoded) co_return fail(std::move(decoded).error());
    if (access == CommandAccess::core_locked) {
      auto locking = table.access.lock_account(call.app());
      // The guard is stored in `held`, which run_async_body owns. The lock therefore stays held
      // through the gate, the body and the answer.
      held.emplace(co_await std::move(locking));
    }
    auto gate = table.access.gate(call.app());
    // The gate runs after the lock is taken, so a core_locked call waits for the lock before it is
    // gated. A refusal becomes the rejection text.
    if (auto refused = co_await std::move(gate)) co_return fail(std::move(*refused));
  }
  // The call moves into the body, so `call` must not be used after this line.
  auto task = std::get<AsyncBody>(entry.body)(std::move(call));
  co_return co_await std::move(task);
}

// The task of one async call: it owns the call and keeps the table (and so
// the body's function object) alive until the answer is given.
asio::awaitable<void> run_async_body(std::shared_ptr<const Dispatcher::Table> table, std::size_t index,
                                     CommandCall call) {
  // The invocation and the command name are copied before `call` moves away, because answer and
  // threw need them afterwards.
  const shell::Invocation invocation = call.invocation();
  const std::string command = call.command();
  // A placeholder only: each path below assigns the real result.
  Answer result = fail(std::string());
  std::optional<async::AsyncMutex::Guard> held;
  try {
    // Exceptions thrown by the lock, the gate or the body all land in the catches below, so the
    // call is still answered.
    auto task = checked_body(*table, index, std::move(call), held);
    result = co_await std::move(task);
  } catch (const std::exception& e) {
    result = fail(threw(command, e.what()));
  } catch (...) {
    result = fail(threw(command, "an unknown exception"));
  }
  answer(invocation, result);
  // The lock is released only after the answer is given, so the next locked call cannot start
  // before this one's caller is answered.
  held.reset();
}

}  // namespace

Result<Dispatcher> Dispatcher::make(std::span<const CommandInfo> commands, std::vector<CommandBody> bodies,
                                    AccessPorts access) {
  // Shared so that detached tasks keep the table, and with it each body's function object, alive
  // after dispatch returns.
  auto table = std::make_shared<Table>();
  table->access = std::move(access);
  table->commands.assign(commands.begin(), commands.end());
  for (std::size_t i = 0; i < table->commands.size(); ++i) {
    const CommandInfo& info = table->commands[i];
    // Rejecting duplicates keeps by_name one-to-one with entries, whose index i matches the row
    // index.
    if (!table->by_name.emplace(std::string(info.name), i).second) {
      return fail("command " + std::string(info.name) + " is listed twice");
    }
    // An empty SyncBody marks the row until its body arrives; the check below reports rows that
    // never get one.
    table->entries.push_back(Table::Entry{&info, SyncBody{}});
  }

  std::set<std::string_view> seen;
  for (auto& body : bodies) {
    const auto it = table->by_name.find(body.name);
    if (it == table->by_name.end()) return fail("a body for the unknown command " + std::string(body.name));
    if (!seen.insert(body.name).second) return fail("two bodies for command " + std::string(body.name));
    auto& entry = table->entries[it->second];
    const bool sync = std::holds_alternative<SyncBody>(body.run);
    // A mismatch fails, for example, as "the body of x is sync, the command is not".
    if (sync != (entry.info->kind == CommandKind::sync)) {
      return fail("the body of " + std::string(body.name) + " is " + (sync ? "sync" : "async") +
                  ", the command is not");
    }
    // Empty function objects are rejected here, so dispatch never calls an empty std::function.
    const bool empty = sync ? !std::get<SyncBody>(body.run) : !std::get<AsyncBody>(body.run);
    if (empty) return fail("the body of " + std::string(body.name) + " is empty");
    entry.body = std::move(body.run);
  }
  for (const auto& entry : table->entries) {
    if (!seen.contains(entry.info->name)) return fail("command " + std::string(entry.info->name) + " has no body");
  }
  // An access check needs an async row, because the gate and the lock are awaited. Every checked
  // row needs the gate port, and core_locked rows also need the lock port.
  for (const auto& entry : table->entries) {
    const CommandAccess access = entry.info->access;
    if (access == CommandAccess::none) continue;
    if (entry.info->kind != CommandKind::async) {
      return fail("command " + std::string(entry.info->name) + " asks for an access check but is not async");
    }
    if (!table->access.gate) {
      return fail("command " + std::string(entry.info->name) + " needs the command gate, and no port gives it");
    }
    if (access == CommandAccess::core_locked && !table->access.lock_account) {
      return fail("command " + std::string(entry.info->name) + " needs the account lock, and no port gives it");
    }
  }
  return Dispatcher(std::move(table));
}

bool Dispatcher::dispatch(const shell::App& app, shell::Invocation invocation) const {
  // A name not in the table returns false with no answer, leaving the call to the caller.
  const auto it = table_->by_name.find(std::string_view(invocation.name()));
  if (it == table_->by_name.end()) return false;
  const auto& entry = table_->entries[it->second];

  // Returns at once; the detached task gives the answer later on the shell runtime.
  if (entry.info->kind == CommandKind::async) {
    async::spawn_detached(async::shell_runtime().executor(),
                          run_async_body(table_, it->second, CommandCall(app, std::move(invocation))),
                          std::string(kTarget));
    return true;
  }

  // The invocation is copied into the call, so it stays available here for the answer below.
  CommandCall call(app, invocation);
  Answer result = fail(std::string());
  try {
    // Sync bodies skip access checks; make refuses any sync row that asks for one.
    result = std::get<SyncBody>(entry.body)(call);
  } catch (const std::exception& e) {
    result = fail(threw(invocation.name(), e.what()));
  } catch (...) {
    result = fail(threw(invocation.name(), "an unknown exception"));
  }
  answer(invocation, result);
  return true;
}

AccessPorts program_access_ports() {
  return AccessPorts{
      [](const shell::App& app) { return auth::await_core_access(app_services(app).account, app); },
      [](const shell::App& app) { return app_state(app).session->account_operation.lock(); },
  };
}

const Dispatcher& command_dispatcher() {
  // Built once, on the first call; an inconsistent table prints its reason to stderr and aborts
  // the process.
  static const Dispatcher dispatcher = [] {
    auto made = Dispatcher::make(generated::commands(), built_command_bodies(), program_access_ports());
    if (!made) {
      std::fprintf(stderr, "the command table is inconsistent: %s\n", made.error().c_str());
      std::abort();
    }
    return std::move(made).value();
  }();
  return dispatcher;
}

bool dispatch_command(shell::App& app, shell::Invocation invocation) {
  return command_dispatcher().dispatch(app, std::move(invocation));
}

}  // namespace tarn::app
