// The stand-ins program's update service: a loopback HTTPS server, with a CA
// of its own, that offers whoever checks the next minor release of the
// version they run (the build one higher), its receipt and artifact signed
// by a key made at start. The artifact, a small Debian package, comes in a
// piece a second for about a minute, so that "downloading" and its progress
// can be watched and cancelled.
//
// use() points the program's update check and download at this server
// through the host's seams (the support port and the installation's test
// seams) and puts in an installer that installs nothing: a download that
// runs to its end fails with kNoInstall. The release program has none of it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/services.hpp"
#include "support/loopback_server.hpp"
#include "updates/signer.hpp"

namespace tarn::standin {

inline constexpr std::string_view kNoInstall = "The stand-in program installs no update.";

class UpdateService {
 public:
  // Writes the CA's certificate into `folder` (which must exist).
  explicit UpdateService(const std::filesystem::path& folder);
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // "https://127.0.0.1:{port}".
  std::string base() const { return server_.base_url(); }

  // Replaces services.support with one whose check asks this server, and
  // sets the installation's download and installer seams. `services.support`
  // must be set: its reveal in the file manager is kept.
  void use(app::Services& services) const;

 private:
  void handle(const test::SeenRequest& request, test::ServerConnection& conn) const;
  // The release description offered to an installation of that version and
  // build; none when either is unreadable.
  std::optional<std::string> description(std::string_view installed_version, std::string_view installed_build) const;
  void trickle(test::ServerConnection& conn) const;

  std::filesystem::path ca_file_;
  test::TestCertificates certificates_;
  test::TestSigner signer_;
  std::string artifact_;
  std::string artifact_signature_;
  test::LoopbackServer server_;  // last: its threads stop before the members above go
};

}  // namespace tarn::standin
