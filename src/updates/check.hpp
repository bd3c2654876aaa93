// The update check: asks the update service whether a newer release exists
// for this installation and turns the answer into the shared update state —
// a verified offer ("available"), "upToDate", or "failed" with one sentence.
//
// An offer is published only when its signed receipt verifies with the
// configured key, passes release acceptance, names this platform, this
// package format and exactly the offered version, when the offer's download
// address is the one the receipt implies, and when both the offered version
// and build are newer than the installed ones.
//
// The query is our own small layer over the HTTPS client: the endpoint's
// placeholders filled, one GET with the build header and a total time-out,
// no redirects. The lock is taken only in short steps, never across it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "updates/receipt.hpp"
#include "updates/state.hpp"
#include "util/result.hpp"

namespace tarn::updates {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
inline constexpr std::string_view kUpdateOs = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";
inline constexpr std::string_view kBuildHeader = "X-Tarnagent-Build";
inline constexpr std::chrono::milliseconds kCheckTimeout{20'000};

inline constexpr std::string_view kNoChannel = "This development or unsupported package has no automatic update channel.";
inline constexpr std::string_view kInvalidInstalledBuild = "Invalid installed build.";
inline constexpr std::string_view kInvalidEndpoint = "The update endpoint is not a valid https address.";
inline constexpr std::string_view kServiceUnreachable = "The update service could not be reached.";
inline constexpr std::string_view kNoVerificationKey = "This app has no update verification key.";
inline constexpr std::string_view kReceiptMismatch = "The update receipt belongs to another version, platform or package.";
inline constexpr std::string_view kUrlMismatch = "The update URL does not match its signed artifact receipt.";
inline constexpr std::string_view kInvalidUpdateVersion = "Invalid update version.";
inline constexpr std::string_view kInvalidInstalledVersion = "Invalid installed version.";

// What the build fixes, as values, so tests can point the check elsewhere.
struct UpdaterConfig {
  std::string endpoint;  // origin + "/updates/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}"
  std::string pubkey;    // base64 of a minisign public-key file; empty: none
  std::string package_format;  // "deb", "appimage", "none", …
  std::string installed_version;
  std::uint64_t installed_build = 0;
  std::optional<std::filesystem::path> extra_ca_file;  // tests' own CA
  std::chrono::milliseconds timeout = kCheckTimeout;
};

// "deb" and "appimage" (and "nsis", "app") map to their kind; anything else
// is a build with no update channel (kNoChannel).
Result<PackageKind> package_channel(std::string_view package_format);

// The endpoint with "{{target}}", "{{arch}}", "{{bundle_type}}" and
// "{{current_version}}" filled, also where the braces are percent-encoded.
std::string fill_endpoint(std::string_view endpoint, std::string_view bundle_type, std::string_view version);

// Reads a 200 body as the release description for `channel`: the release,
// or none when its version is not greater than `installed_version`; fails
// (no text shown) when the body is not a release description.
Result<std::optional<ReleaseRecord>> read_release(std::string_view body, std::string_view channel,
                                                  std::string_view installed_version);

// Whether the offer is newer: false when its build is not greater; else
// whether its version is not lower (build metadata ignored). Fails with
// kInvalidUpdateVersion or kInvalidInstalledVersion.
Result<bool> is_newer_offer(std::string_view offered_version, std::uint64_t offered_build,
                            std::string_view installed_version, std::uint64_t installed_build);

// The address the receipt implies: origin + "/download/v{version}/{artifact}",
// each segment percent-encoded.
std::string expected_download_url(std::string_view origin, const Receipt& receipt);

class Updater {
 public:
  using Publisher = std::function<void(const UpdateState&)>;

  // `shared` must outlive every check; `publish` sends "update://state".
  Updater(UpdaterConfig config, UpdaterLock& shared, Publisher publish);

  // The whole check; answers the state it published last. Never fails.
  asio::awaitable<UpdateState> check(bool user_initiated) const;

 private:
  // Steps 4 to 12: the sentence that ends the check, or none.
  asio::awaitable<std::optional<std::string>> run_check() const;

  UpdaterConfig config_;
  UpdaterLock& shared_;
  Publisher publish_;
};

}  // namespace tarn::updates
