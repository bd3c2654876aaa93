// Runtime discovery and seal check: the one way from the host to a runnable
// research program. resolve_research_runtime checks that the shipped runtime
// is where it must be, byte for byte the runtime sealed for this build, and
// out of reach of the user's own account, and only then answers what to run.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tarn::core {

// The outcome of a launch step that did not produce a running core. A fatal
// error ends the supervisor; another one counts as a failed launch.
struct LaunchError {
  std::string message;
  bool fatal = false;
};

struct RuntimeCommand {
  std::filesystem::path program;  // canonical path of tarnagentd/tarnagentd
  std::vector<std::string> args;  // "--launch-id", <launch id>
};

// What the check trusts. The product takes build_runtime_trust(); tests pass
// the digest of the seal they generated (and, off root, their own uid).
struct RuntimeTrust {
  std::string expected_seal_sha256;  // 64 hex digits, either case
  uid_t owner_uid = 0;               // must own every entry of a writable runtime
  std::string support_host;          // named in the ownership refusal
};

// The trust fixed into this build (see src/core/build_config.hpp.in).
RuntimeTrust build_runtime_trust();

// Blocking: run it on the blocking pool. Every refusal is fatal. A pair of
// root (as passed) and canonical program that passed once in this process
// answers after the presence and containment steps, as long as the runtime
// folder and the program are still the same files (device and inode).
// Outside a read-only mount, every folder above the runtime up to "/" must
// be owned by the superuser or the trusted owner and writable by neither
// group nor others, unless it is the superuser's with the sticky bit; every
// entry of the runtime must be the trusted owner's and writable by neither.
// When the trusted owner is this user, who else may change a folder above or
// an entry is judged by the rule of the data folder's walk (WriterRule in
// util/file.hpp: group write and access lists pass for this user's private
// group alone). An ownership refusal's process-log line names the folder or
// file at fault and why; the caller gets only the ownership text. The
// seal is read from the same folder (device and inode) that holds the
// program answered; a folder swapped in while the check runs is refused as
// a changed inventory.
Result<RuntimeCommand, LaunchError> resolve_research_runtime(const std::filesystem::path& root,
                                                             std::string_view launch_id, const RuntimeTrust& trust);

// True when the file system holding `path` is mounted read-only.
bool is_read_only_mount(const std::filesystem::path& path);

// SHA-256 of a file, read in 64 KiB steps, as 64 lower-case hex digits; the
// failure is "Cannot read a sealed runtime file.".
Result<std::string> sealed_file_digest(const std::filesystem::path& path);

// The refusal texts a caller may need to recognise.
inline constexpr std::string_view kRuntimeMissing = "The bundled research runtime is missing. Reinstall Tarn Agent.";
inline constexpr std::string_view kIntegrityRefused =
    "The bundled research runtime failed an integrity check. Reinstall Tarn Agent.";
std::string ownership_refusal(std::string_view support_host);

namespace testing {
// Called on every call right after the containment step, before the seal is
// read, so that a test can change the file system there. Only test targets
// call this.
void set_after_containment_hook(std::function<void()> hook);
// Called in the ownership walk between an entry's status read and its open
// (for an entry of a runtime this user owns that its group or others may
// write), with the entry's path. Only test targets call this.
void set_before_entry_open_hook(std::function<void(const std::filesystem::path&)> hook);
}  // namespace testing

}  // namespace tarn::core
