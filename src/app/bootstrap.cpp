/*
 * Builds the bootstrap answer. Each helper reads one host fact with a fallback, and bootstrap_info
 * assembles them. bootstrap reads the core status in the calling coroutine, runs the rest on the
 * blocking pool, and resolves the invocation with the dumped text. Member order comes from
 * building a sorted json first, converting it to ordered_json, then overwriting the core, account
 * and auth slots with values that keep their own member order.
 */
#include "app/bootstrap.hpp"

#include <utility>

#include "app/build_config.hpp"
#include "app/context.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "app/tray.hpp"
#include "async/blocking.hpp"
#include "auth/session_answers.hpp"
#include "core/link.hpp"
#include "logs/redact.hpp"
#include "paths/paths.hpp"
#include "secrets/backend_choice.hpp"
#include "util/numbers.hpp"

namespace tarn::app {

namespace {

using nlohmann::json;

// This build's platform.
constexpr std::string_view kOs = "linux";
constexpr std::string_view kArch = "x86_64";
constexpr std::string_view kRevealSupport = "polkit";

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// ---- the parts of the answer ----

nlohmann::ordered_json core_part(core::CoreStatus status) {
  // The launch error goes to the page, so secrets are redacted from it first.
  if (status.launch_error) status.launch_error = logs::redact_secrets(*status.launch_error);
  // The tail may hold anything the core printed; the page never needs it.
  status.stderr_tail.clear();
  return core::write_core_status(status);
}

json app_part(const shell::App& app) {
  // The build is whatever build_number makes of the configured text, 0 when that text is not plain
  // digits.
  return {{"version", app.state<ManagedContext>().context->version_text},
          {"build", build_number(build_config::kBuildNumber)}};
}

json credentials_file_part(const std::optional<secrets::CredentialsFileState>& state) {
  // Null when no credentials file is in use; set_aside is null unless the file was moved aside.
  if (!state) return nullptr;
  return {{"path", state->path.string()},
          {"set_aside", state->moved_aside ? json(state->moved_aside->string()) : json(nullptr)}};
}

json linux_install_part(const FactSources& sources) {
  // Null unless a shipped runtime is present; the facts are then read relative to the core source
  // root.
  if (!paths::has_shipped_runtime()) return nullptr;
  const InstallFacts facts = install_facts(paths::core_source_root(), sources);
  return {{"mode", facts.mode},
          {"fusermount", facts.fusermount},
          {"dev_fuse", facts.dev_fuse},
          {"distro", facts.distro ? json(*facts.distro) : json(nullptr)},
          {"appimage", optional_text(facts.appimage)},
          {"appdir", optional_text(facts.appdir)}};
}

json platform_part(const shell::App& app, const FactSources& sources) {
  // One read feeds both the vault word and the credentials_file part, so the two always agree.
  const auto file_state = secrets::credentials_file_state();
  return {{"os", kOs},
          {"arch", kArch},
          {"vault", file_state ? kVaultWordFile : kVaultWordSecretService},
          {"tray_available", tray_available(app)},
          {"reveal_support", kRevealSupport},
          {"data_root", paths::resolve_data_dir().string()},
          {"hostname", host_name()},
          {"credentials_file", credentials_file_part(file_state)},
          {"linux_install", linux_install_part(sources)}};
}

nlohmann::ordered_json account_part(const std::optional<auth::AccountRecord>& record) {
  if (!record) return nullptr;
  return auth::account_record_json(*record);
}

json auth_config_part() {
  // Apple is reported as false in this build.
  return {{"google", build_config::kGoogleClientId}, {"apple", false}, {"api_base", build_config::kAccountApiBase}};
}

}  // namespace

std::uint64_t build_number(std::string_view text) {
  // Digits only, so "12" gives 12, while "", "1a" and "-1" give 0. A failed parse, such as a value
  // too large for 64 bits, also gives 0.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  return parse_int<std::uint64_t>(text).value_or(0);
}

nlohmann::ordered_json bootstrap_info(const shell::App& app, core::CoreStatus core) {
  const FactSources sources = current_fact_sources();
  auth::AccountServices& account = *app_services(app).account;
  json sorted = json::object();
  // The null placeholders reserve the core, account and auth keys in sorted position. Assigning to
  // an existing ordered_json key later keeps that position.
  sorted["core"] = nullptr;
  sorted["app"] = app_part(app);
  sorted["platform"] = platform_part(app, sources);
  sorted["account"] = nullptr;
  sorted["auth"] = nullptr;
  sorted["auth_config"] = auth_config_part();
  sorted["local_speech"] = true;
  // Byte order everywhere, taken over from the sorted value; the core's
  // status and the two account records then go into their places with
  // their own member order.
  nlohmann::ordered_json answer = sorted;
  answer["core"] = core_part(std::move(core));
  answer["account"] = account_part(account.read_account_record(app));
  answer["auth"] = auth::auth_state_json(account.read_auth_state(app));
  return answer;
}

asio::awaitable<Answer> bootstrap(CommandCall call) {
  // Read before the hop to the pool, then moved into the lambda so the pool thread owns its own
  // copy.
  core::CoreStatus core = core::read_core_status(*app_state(call.app()).supervisor);
  auto gather = [app = call.app(), core = std::move(core)]() mutable {
    // As every answer is written: a text that is not UTF-8 is replaced, never thrown.
    return bootstrap_info(app, std::move(core)).dump(-1, ' ', false, json::error_handler_t::replace);
  };
  auto answer = co_await async::run_blocking(std::move(gather));
  // Only a failure of the blocking run itself reaches here.
  if (!answer) co_return fail(std::move(answer).error());
  // Written out here: a generic value would sort the records' members.
  call.invocation().resolve_json_text(*answer);
  co_return json(nullptr);
}

}  // namespace tarn::app
