// The package installer: installs an artifact that has already passed
// verify_artifact, or answers one sentence.
//
// A Debian package is staged in a private folder of the temporary directory
// ($TMPDIR, else /tmp; one new folder of mode 0700, never an existing one)
// and installed as root by a fixed shell script through the authorisation
// program (pkexec); the script copies the staged file into a folder of its
// own, checks the copy's SHA-256 against the receipt once more and installs
// it with apt-get, or with dpkg where apt-get is missing. The staging folder
// is removed after every outcome past its creation. The child inherits the
// host's environment and standard streams, and no other descriptor.
//
// An AppImage replaces the running $APPIMAGE in place: the verified image
// (the artifact itself, or the one entry of its archive that the
// verification accepted) goes to a new file beside it, is flushed, gets mode
// 0755 and is renamed over it; on any failure the old file stays.
//
// Everything here blocks (for as long as the installer runs): call it on the
// blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updates/state.hpp"
#include "util/result.hpp"

namespace tarn::updates {

inline constexpr std::string_view kReceiptMalformed = "The update receipt is malformed.";
inline constexpr std::string_view kNotStaged = "The update could not be staged.";
inline constexpr std::string_view kPkexecMissing = "The system authorisation tool (pkexec) is missing.";
inline constexpr std::string_view kNotAuthorised = "The update was not authorised.";
inline constexpr std::string_view kInstallerUnfinished = "The installer could not finish.";

inline constexpr std::string_view kStagingPrefix = "tarnagent-update-";
inline constexpr std::string_view kStagedName = "update.deb";
inline constexpr std::string_view kScriptName = "tarnagent-update";
inline constexpr std::string_view kAuthorisationProgram = "/usr/bin/pkexec";

// Run by "/bin/sh -c" as root: $1 the staged file, $2 its expected digest.
inline constexpr std::string_view kInstallScript =
    "set -eu\n"
    "d=$(mktemp -d)\n"
    "trap 'rm -rf \"$d\"' EXIT\n"
    "cp -- \"$1\" \"$d/update.deb\"\n"
    "echo \"$2  $d/update.deb\" | sha256sum -c --quiet -\n"
    "if command -v apt-get >/dev/null; then\n"
    "  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-remove \"$d/update.deb\"\n"
    "else\n"
    "  dpkg -i \"$d/update.deb\"\n"
    "fi";

struct InstallerConfig {
  // Never taken from the environment: the product runs the system's pkexec.
  std::filesystem::path authorisation_program{std::string(kAuthorisationProgram)};
  // The random part of the staging folder's name; none: the system's secure
  // random source.
  std::function<std::uint64_t()> random_source;
  // The AppImage to replace; none: $APPIMAGE (a failure when it is unset).
  std::optional<std::filesystem::path> appimage_path;
};

// "tarnagent-update-" and 16 lower-case hex digits of `random` (leading
// zeros kept), under $TMPDIR or /tmp.
std::filesystem::path staging_folder(std::uint64_t random);

// The whole installation of a verified artifact. Debian: kReceiptMalformed,
// kNotStaged, kPkexecMissing, then by how the program ended: a signal or a
// non-zero status other than 126 and 127 kInstallerUnfinished, 126 or 127
// kNotAuthorised, 0 success. Any other package kind goes to
// install_appimage_in_place, whose every failure is kInstallerUnfinished.
Status run_installer(const InstallerConfig& config, const PendingOffer& offer, std::string_view bytes);

// Replaces `target` with the AppImage of `artifact` (a bare AppImage or a
// gzip tar that passed verify_artifact); kInstallerUnfinished on any failure,
// with `target` left as it was.
Status install_appimage_in_place(const std::filesystem::path& target, std::string_view artifact);

}  // namespace tarn::updates
