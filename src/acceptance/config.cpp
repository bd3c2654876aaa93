/*
 * Decides whether this process is a normal run, an accepted acceptance run or a refused one, and
 * checks the harness's data directory on disk before it accepts. process_inputs gathers the
 * arguments and three environment values; decide_acceptance applies its checks in a fixed order
 * and answers with the first refusal it meets; acceptance_config keeps the first decision for the
 * whole process. run_profile and acceptance_scoped_name turn an outcome into the profile and the
 * names the layers below use.
 */
#include "acceptance/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "secrets/vault.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace tarn::acceptance {
namespace {

constexpr std::string_view kArgPrefix = "--acceptance=";
constexpr std::string_view kDirPrefix = "tarnagent-acceptance-";

// Indexed by the enum's numeric value in both directions, so this order must match AcceptancePhase
// exactly.
constexpr std::array<std::string_view, 4> kPhaseNames = {"signed-out", "full", "relaunch", "cleanup"};

Refusal refuse(std::string_view sentence) { return Refusal{std::string(sentence)}; }

// Either case is accepted and kept as given, so the marker comparison later needs the same case
// byte for byte.
bool is_hex_namespace(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The last component of a path given as text; trailing slashes do not count.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // For example "/tmp/a/b//" is trimmed to "/tmp/a/b" and gives "b"; a lone "/" is kept and gives
  // the empty text after it.
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // A value that is not valid UTF-8 is treated the same as an unset one.
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Reads the marker without following a link that may have replaced it since
// it was examined.
std::optional<std::string> read_marker(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // One byte more than a valid marker: a file that grew after the size check reads longer than 32
  // bytes and then fails the equality test.
  std::string content(33, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  content.resize(got);
  return content;
}

}  // namespace

std::string_view phase_name(AcceptancePhase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }

std::optional<AcceptancePhase> parse_phase(std::string_view text) {
  for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (kPhaseNames[i] == text) return static_cast<AcceptancePhase>(i);
  }
  return std::nullopt;
}

AcceptanceOutcome decide_acceptance(const AcceptanceInputs& in) {
  constexpr std::string_view kOnePhase =
      "Acceptance requires one phase, TARNAGENT_ACCEPTANCE=1 and an isolated namespace.";

  std::vector<std::string_view> values;
  for (const auto& arg : in.args) {
    // "--acceptance=" with nothing after it gives an empty value, which parse_phase then refuses.
    if (arg.size() > 12 && std::string_view(arg).starts_with(kArgPrefix)) values.push_back(std::string_view(arg).substr(kArgPrefix.size()));
  }
  if (values.empty()) {
    // Without a phase argument the run is normal only when neither TARNAGENT_ACCEPTANCE nor the
    // namespace is set; TARNAGENT_DATA_DIR alone does not matter.
    if (!in.acceptance && !in.acceptance_namespace) return NormalRun{};
    return refuse(kOnePhase);
  }
  // Two phase arguments refuse even when they are the same, and TARNAGENT_ACCEPTANCE must be
  // exactly "1".
  if (values.size() != 1 || in.acceptance != "1") return refuse(kOnePhase);

  const auto phase = parse_phase(values.front());
  if (!phase) return refuse("Unknown acceptance phase.");
  if (!in.acceptance_namespace) return refuse("Acceptance requires a vault namespace.");
  const std::string& ns = *in.acceptance_namespace;
  if (!is_hex_namespace(ns)) return refuse("Acceptance namespace must be 32 hexadecimal characters.");
  if (!in.data_dir) return refuse("Acceptance requires an isolated data directory.");
  const std::string& dir = *in.data_dir;
  // With namespace N, "/tmp/tarnagent-acceptance-N/" passes (its trailing slash is ignored), while
  // a relative path or any other last component refuses.
  if (!dir.starts_with('/') || last_component(dir) != std::string(kDirPrefix) + ns) {
    return refuse("Acceptance data directory must be absolute and match its namespace.");
  }

  struct stat st {};
  // lstat does not follow a link, so a symbolic link in place of the directory fails the directory
  // test.
  if (::lstat(dir.c_str(), &st) != 0) return refuse("Acceptance directory has not been created by the harness.");
  if (!S_ISDIR(st.st_mode)) return refuse("Acceptance directory must be a real directory.");

  // Avoids a doubled slash when the directory was given with a trailing one.
  const std::string marker = dir + (dir.ends_with('/') ? "" : "/") + std::string(kMarkerFile);
  struct stat mst {};
  if (::lstat(marker.c_str(), &mst) != 0) return refuse("Acceptance directory is missing its ownership marker.");
  if (!S_ISREG(mst.st_mode) || mst.st_size != 32) return refuse("Invalid acceptance ownership marker.");
  const auto content = read_marker(marker);
  // A read failure or a marker for another namespace, including one differing only in case,
  // refuses.
  if (!content || *content != ns) return refuse("Acceptance directory belongs to another namespace.");

  std::error_code ec;
  const auto canonical = std::filesystem::canonical(dir, ec);
  if (ec) return refuse("Cannot resolve acceptance directory.");

  // The data directory is stored canonical; the vault service name is the vault's own service
  // followed by ".acceptance." and the namespace.
  return AcceptanceConfig{ns, canonical, std::string(secrets::kVaultService) + ".acceptance." + ns, *phase};
}

AcceptanceInputs process_inputs() {
  AcceptanceInputs in;
  // Arguments are NUL-separated and the read is capped at 1 MiB; "prog\0--acceptance=full\0"
  // yields the single argument "--acceptance=full", because the trailing NUL leaves nothing
  // further to split.
  if (const auto cmdline = read_file("/proc/self/cmdline", 1u << 20)) {
    std::string_view rest = *cmdline;
    bool first = true;
    while (!rest.empty()) {
      const auto end = rest.find('\0');
      const std::string_view arg = rest.substr(0, end);
      if (!first) in.args.push_back(utf8_lossy(arg));  // the program name is not an argument
      first = false;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  in.acceptance = env_text("TARNAGENT_ACCEPTANCE");
  in.acceptance_namespace = env_text("TARNAGENT_ACCEPTANCE_NAMESPACE");
  in.data_dir = env_text("TARNAGENT_DATA_DIR");
  return in;
}

const AcceptanceOutcome& acceptance_config() {
  // A function-local static is initialised once even under concurrent first calls; later callers
  // get the same outcome.
  static const AcceptanceOutcome outcome = decide_acceptance(process_inputs());
  return outcome;
}

std::optional<AcceptancePhase> acceptance_phase() {
  if (const auto* config = std::get_if<AcceptanceConfig>(&acceptance_config())) return config->phase;
  return std::nullopt;
}

std::string acceptance_scoped_name(std::string_view name) { return acceptance_scoped_name(acceptance_config(), name); }

std::string acceptance_scoped_name(const AcceptanceOutcome& outcome, std::string_view name) {
  return paths::scoped_name(run_profile(outcome), name);
}

paths::RunProfile run_profile(const AcceptanceOutcome& outcome) {
  if (const auto* config = std::get_if<AcceptanceConfig>(&outcome)) {
    return paths::RunProfile::isolated_run(config->acceptance_namespace, config->data_dir);
  }
  // A refusal carries its sentence into the profile; a normal run gets the default profile.
  if (const auto* refusal = std::get_if<Refusal>(&outcome)) return paths::RunProfile::refused_run(refusal->sentence);
  return paths::RunProfile{};
}

}  // namespace tarn::acceptance
