#include "app/standins/update_service.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "app/update_commands.hpp"
#include "app/update_install.hpp"
#include "updates/artifact_fixture.hpp"
#include "updates/check.hpp"
#include "updates/install.hpp"
#include "updates/receipt_fixture.hpp"
#include "util/encoding.hpp"
#include "util/semver.hpp"

namespace tarn::standin {

namespace {

using namespace std::chrono_literals;

// The pause falls only between pieces. With at most 60 pieces, a download spans at most 59 pauses,
// about a minute.
constexpr std::size_t kPieces = 60;
constexpr std::chrono::milliseconds kPause = 1s;
// Big enough that each piece moves the progress bar visibly.
constexpr std::size_t kPayloadBytes = 240 * 1024;

constexpr const char* kNotes =
    "A release from the stand-in update service. Its download takes about a minute and can be cancelled; "
    "the stand-in program installs nothing.";

// The update check as the program runs it, aimed at the stand-in service.
class StandinSupport final : public updates::SupportServices {
 public:
  // host is kept only so that reveal_in_folder can forward to it.
  StandinSupport(std::shared_ptr<updates::SupportServices> host, std::string endpoint, std::string key,
                 std::filesystem::path ca_file)
      : host_(std::move(host)), endpoint_(std::move(endpoint)), key_(std::move(key)), ca_file_(std::move(ca_file)) {}

  asio::awaitable<Result<updates::UpdateState>> check_for_update(shell::App app, bool user_initiated) override {
    // Starting from the host's config means only the endpoint, key, package format and CA file
    // differ from a real check.
    updates::UpdaterConfig config = app::host_updater_config(app);
    config.endpoint = endpoint_;
    config.pubkey = key_;
    // A development build has no package channel and would never ask; the
    // stand-in program checks as a Debian installation, whose package the
    // service offers.
    config.package_format = "deb";
    config.extra_ca_file = ca_file_;
    // Each state the check passes through goes to the page through emit_update_state.
    const updates::Updater checker(std::move(config), *app::app_state(app).updater,
                                   [app](const updates::UpdateState& state) { app::emit_update_state(app, state); });
    co_return co_await checker.check(user_initiated);
  }

  asio::awaitable<Status> reveal_in_folder(shell::App app, std::filesystem::path path) override {
    return host_->reveal_in_folder(std::move(app), std::move(path));
  }

 private:
  std::shared_ptr<updates::SupportServices> host_;
  std::string endpoint_;
  std::string key_;
  std::filesystem::path ca_file_;
};

// Accepts only text that is all digits: "42" gives 42, while "", "4x" and "-1" give none. A value
// past the uint64 range makes from_chars report an error, so it gives none too.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Members are built in declaration order. signer_ exists before artifact_signature_ is made from
// it, and server_, declared last, starts only once everything handle() reads is ready.
UpdateService::UpdateService(const std::filesystem::path& folder)
    : ca_file_(folder / "standin-update-ca.pem"),
      certificates_(test::make_test_certificates("Tarn Stand-in Update CA")),
      artifact_(test::debian_package(std::string(kPayloadBytes, 'x'))),
      artifact_signature_(signer_.signature_text(artifact_)),
      server_([this](const test::SeenRequest& request, test::ServerConnection& conn) { handle(request, conn); },
              certificates_) {
  // This needs `folder` to exist already. The server is running before this file is written.
  test::write_pem(ca_file_, certificates_.ca_cert);
}

void UpdateService::use(app::Services& services) const {
  // The updater fills in the placeholders. The last segment carries the current version, which
  // handle() reads back from after the final slash.
  services.support = std::make_shared<StandinSupport>(
      services.support, base() + "/updates/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}",
      signer_.key_text(), ca_file_);
  app::testing::UpdateInstallSeams seams;
  // A download that runs to its end still fails here with kNoInstall, so nothing is ever
  // installed.
  seams.installer = [](const updates::PendingOffer&, std::string_view) -> Status { return fail(std::string(kNoInstall)); };
  seams.download = updates::DownloadSettings{updates::kDownloadTimeout, ca_file_};
  app::testing::set_update_install_seams(std::move(seams));
}

void UpdateService::handle(const test::SeenRequest& request, test::ServerConnection& conn) const {
  if (request.path.starts_with("/updates/")) {
    // For example, "/updates/a/b/c/1.4.2" yields "1.4.2".
    const std::string_view installed = std::string_view(request.path).substr(request.path.rfind('/') + 1);
    // A missing build header reads as empty text, which whole_number rejects, so the answer is
    // 400.
    const auto body = description(installed, request.header(updates::kBuildHeader).value_or(""));
    if (!body) {
      conn.write(test::http_answer(400, ""));
      return;
    }
    conn.write(test::http_answer(200, *body, {{"Content-Type", "application/json"}}));
  } else if (request.path.starts_with("/download/")) {
    trickle(conn);
  } else {
    conn.write(test::http_answer(404, ""));
  }
}

std::optional<std::string> UpdateService::description(std::string_view installed_version,
                                                      std::string_view installed_build) const {
  const auto version = parse_semver(installed_version);
  const auto build = whole_number(installed_build);
  if (!version || !build) return std::nullopt;
  // Worked example: installed 1.4.2 with build 17 is offered 1.5.0 with build 18. The major number
  // is kept, the minor goes up by one and the patch resets to zero.
  const std::string offered = std::to_string(version->major) + "." + std::to_string(version->minor + 1) + ".0";
  const std::string artifact = "tarn-agent_" + offered + "_amd64.deb";
  nlohmann::ordered_json receipt = test::good_receipt(offered, *build + 1, "deb", artifact);
  // The hash and size are overwritten to match the bytes trickle() serves.
  receipt["sha256"] = hex_encode(sha256_digest(artifact_));
  receipt["bytes"] = artifact_.size();
  nlohmann::json release =
      test::release_description(signer_, receipt.dump(), offered, base() + "/download/v" + offered + "/" + artifact, kNotes);
  // This replaces any signature release_description put in, using the one computed over artifact_.
  release["signature"] = artifact_signature_;
  return release.dump();
}

void UpdateService::trickle(test::ServerConnection& conn) const {
  // The head is written by hand because the body follows in pieces. Content-Length gives the
  // client the total it needs to show progress.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.debian.binary-package\r\nContent-Length: " +
                           std::to_string(artifact_.size()) + "\r\nConnection: close\r\n\r\n";
  if (!conn.write(head)) return;
  const std::string_view bytes = artifact_;
  // This is the ceiling of size / 60. A 600-byte artifact gives 10-byte steps; a 601-byte one
  // gives 11-byte steps and 55 pieces.
  const std::size_t step = (bytes.size() + kPieces - 1) / kPieces;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    // A cancelled download closes the connection: the next write fails.
    if (!conn.write(bytes.substr(at, step))) return;
    // When sleep returns false, the stream ends early, the same as when a write fails.
    if (at + step < bytes.size() && !conn.sleep(kPause)) return;
  }
}

}  // namespace tarn::standin
