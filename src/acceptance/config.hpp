// The acceptance configuration: whether this process is a normal run, an
// accepted acceptance run or a refused one. Decided once, from the command
// line, three environment variables and the harness's isolated data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "paths/run_profile.hpp"

namespace tarn::acceptance {

// In this order; the order numbers them.
enum class AcceptancePhase { signed_out, full, relaunch, cleanup };

std::string_view phase_name(AcceptancePhase phase);
std::optional<AcceptancePhase> parse_phase(std::string_view text);

struct AcceptanceConfig {
  std::string acceptance_namespace;  // 32 hexadecimal digits, case as given
  std::filesystem::path data_dir;    // canonical
  std::string vault_service;         // "Tarn Agent.acceptance.<namespace>"
  AcceptancePhase phase;
};

struct NormalRun {};
struct Refusal {
  std::string sentence;
};

using AcceptanceOutcome = std::variant<NormalRun, AcceptanceConfig, Refusal>;

// What the decision reads. Environment values that were unset or not valid
// UTF-8 are absent.
struct AcceptanceInputs {
  std::vector<std::string> args;  // UTF-8, invalid bytes replaced
  std::optional<std::string> acceptance;
  std::optional<std::string> acceptance_namespace;
  std::optional<std::string> data_dir;
};

// The decision itself, without the once-only cache.
AcceptanceOutcome decide_acceptance(const AcceptanceInputs& inputs);

// This process's inputs: /proc/self/cmdline and the environment.
AcceptanceInputs process_inputs();

// The process-wide outcome; the first call decides, from any thread.
const AcceptanceOutcome& acceptance_config();

// The phase of an accepted run; none in a normal or refused run.
std::optional<AcceptancePhase> acceptance_phase();

// The run profile an outcome gives the layers below: isolated in its data
// directory for an accepted run, refused with its sentence for a refused one,
// else normal.
paths::RunProfile run_profile(const AcceptanceOutcome& outcome);

// "acceptance-<namespace>-<name>" in an accepted run, else `name` unchanged.
std::string acceptance_scoped_name(std::string_view name);
// The same for a given outcome instead of this process's.
std::string acceptance_scoped_name(const AcceptanceOutcome& outcome, std::string_view name);

inline constexpr std::string_view kMarkerFile = ".acceptance-namespace";

}  // namespace tarn::acceptance
