// The pieces of an acceptance run that need no running host: the printed
// lines, the hold, the metadata object and the single-writer test against a
// second research core. The runner (app/acceptance_runner.hpp) puts them
// together over the real host.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/process.hpp"
#include "core/runtime_trust.hpp"
#include "util/result.hpp"

namespace tarn::acceptance {

// ---- lines ----

// "PASS {name} — {detail}" or "FAIL {name} — {detail}" (U+2014, a space on
// each side), without the line end.
std::string check_line(bool passed, std::string_view name, std::string_view detail);

// ---- the hold of the signed-out phase ----

inline constexpr std::uint64_t kDefaultHoldSeconds = 10;

// The value of TARNAGENT_ACCEPTANCE_HOLD_SECS read as an optional "+" and
// digits within 64 bits; anything else (unset included) holds the default.
std::uint64_t hold_seconds(std::optional<std::string_view> value);

// `now` plus `seconds`, or the clock's last point when the sum does not fit.
std::chrono::steady_clock::time_point hold_deadline(std::chrono::steady_clock::time_point now, std::uint64_t seconds);

// ---- metadata ----

struct Metadata {
  std::uint64_t build = 0;
  bool debug = false;
  std::string identifier;
  std::string acceptance_namespace;
  std::optional<std::string> package;  // none: the package channel was refused
  std::string runtime_seal_sha256;     // written in lower case
  std::string source_commit;
  std::string version;
};

// One compact JSON object, its keys in ascending byte order: build, client
// ("mantle"), debug, identifier, namespace, package, platform
// ("linux-x86_64"), runtime_seal_sha256, source_commit, version.
std::string metadata_json(const Metadata& metadata);

// ---- the single-writer test ----

inline constexpr std::chrono::milliseconds kSecondCoreWait{15'000};

struct CheckOutcome {
  bool passed = false;
  std::string detail;
};

// Starts a second core; the error is the sentence of the step that failed.
using SecondCoreLauncher = std::function<Result<core::CoreChild>()>;

// Blocking. The shipped runtime checked and started as the supervisor does,
// with its own launch id on `data_dir`: "the packaged core failed its
// integrity check" or "the packaged core could not be launched".
Result<core::CoreChild> launch_second_core(const std::filesystem::path& runtime_root,
                                           const std::filesystem::path& data_dir, std::string_view launch_id,
                                           const core::RuntimeTrust& trust);

// The test itself: `runtime_root`/tarnagentd/tarnagentd must be there to
// contend with; the second core is started with `launch` and given `wait` to
// end, its standard output and error collected. It passes when it ended with
// a status other than 0, never printed "TARNAGENT_READY" and said "already
// running" on standard error. A second core still running after `wait` has
// its process group killed and is reaped before the outcome is answered.
// Runs its blocking parts on the blocking pool.
asio::awaitable<CheckOutcome> contend_with_second_core(std::filesystem::path runtime_root, SecondCoreLauncher launch,
                                                      std::chrono::milliseconds wait);

}  // namespace tarn::acceptance
