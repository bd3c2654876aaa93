// What a command body is and what it gets. Every body takes what it needs of
// the call (named arguments, the application handle, the calling window) and
// gives a JSON value, which the page receives, or an error text, with which
// the page's call is rejected. Sync bodies run on the thread that delivers
// commands (the GTK thread) and must finish at once, taking only locks that
// nobody holds across I/O; async bodies run as tasks on the shell runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/permissions.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace tarn::app {

using Answer = Result<nlohmann::json>;

// The answer of a command whose work yields nothing: null when it succeeded,
// its sentence when it failed.
Answer null_or_text(Status done);

// "invalid args `{argument}` for command `{command}`: {message}"
std::string invalid_args(std::string_view argument, std::string_view command, std::string_view message);

// The JSON type of `value` as the decoders' messages name it: "null",
// "a boolean", "a string", "a number", "an array", "an object".
std::string_view json_kind(const nlohmann::json& value);

// Converts one argument value; the error is the decoder's message, which
// names JSON types only, never the value.
template <class T>
struct ArgDecoder;

template <>
struct ArgDecoder<std::string> {
  static Result<std::string> decode(const nlohmann::json& value);
};
template <>
struct ArgDecoder<bool> {
  static Result<bool> decode(const nlohmann::json& value);
};
template <>
struct ArgDecoder<std::uint64_t> {
  static Result<std::uint64_t> decode(const nlohmann::json& value);
};
template <>
struct ArgDecoder<double> {
  static Result<double> decode(const nlohmann::json& value);
};
template <>
struct ArgDecoder<std::vector<std::string>> {
  static Result<std::vector<std::string>> decode(const nlohmann::json& value);
};
template <>
struct ArgDecoder<nlohmann::json> {
  static Result<nlohmann::json> decode(const nlohmann::json& value) { return value; }
};

class CommandCall {
 public:
  CommandCall(shell::App app, shell::Invocation invocation);

  const std::string& command() const { return invocation_.name(); }
  const std::string& label() const { return invocation_.label(); }  // the calling window
  const shell::App& app() const { return app_; }
  shell::App& app() { return app_; }
  const nlohmann::json& args() const { return invocation_.args(); }
  const shell::Invocation& invocation() const { return invocation_; }

  // A required argument; missing (or null) and ill-typed values give the
  // full "invalid args …" text.
  template <class T>
  Result<T> arg(std::string_view name) const {
    const nlohmann::json* value = find(name);
    if (!value || value->is_null()) return fail(invalid_args(name, command(), "missing required argument"));
    auto decoded = ArgDecoder<T>::decode(*value);
    if (!decoded.ok()) return fail(invalid_args(name, command(), decoded.error()));
    return std::move(decoded).value();
  }

  // An optional argument: absent or null means none.
  template <class T>
  Result<std::optional<T>> optional_arg(std::string_view name) const {
    const nlohmann::json* value = find(name);
    if (!value || value->is_null()) return std::optional<T>();
    auto decoded = ArgDecoder<T>::decode(*value);
    if (!decoded.ok()) return fail(invalid_args(name, command(), decoded.error()));
    return std::optional<T>(std::move(decoded).value());
  }

 private:
  const nlohmann::json* find(std::string_view name) const;

  shell::App app_;
  shell::Invocation invocation_;
};

using SyncBody = std::function<Answer(CommandCall&)>;
// Called once per call; the returned task owns the call. Write bodies as
// named coroutine functions taking the call by value, not as coroutine
// lambdas with captures (the captures would not outlive the call).
using AsyncBody = std::function<asio::awaitable<Answer>(CommandCall)>;

struct CommandBody {
  std::string_view name;
  std::variant<SyncBody, AsyncBody> run;
};

// The program's bodies, one for every command of the contract, each
// registered under its command's name.
std::vector<CommandBody> built_command_bodies();

}  // namespace tarn::app
