// update_install as the program runs it: the installation of src/updates
// over this application's updater record, with the real core link, sign-in
// registry, speech, gate and account-operation lock as what it stops and
// resumes, the system's pkexec or the running AppImage as the installer,
// and the window shell's restart into the installed program.
//
// The answer: the state in its declared member order (a run in progress, or
// a cancel), a sentence, or none at all after a successful installation
// (the process ends with the restart).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/command.hpp"
#include "shell/shell.hpp"
#include "updates/install.hpp"
#include "updates/state.hpp"

namespace tarn::app {

// What the installation stops, resumes and ends through, for `app`.
std::shared_ptr<updates::InstallHost> update_install_host(const shell::App& app);

asio::awaitable<Answer> update_install(CommandCall call);

namespace testing {
// What a test puts in place of the real installer, restart and download
// settings; none of them set: the program's own.
struct UpdateInstallSeams {
  std::function<Status(const updates::PendingOffer&, std::string_view bytes)> installer;
  std::function<void(std::filesystem::path program)> restart;
  std::optional<updates::DownloadSettings> download;
};
// Only test targets call this; nullopt puts the program's own back.
void set_update_install_seams(std::optional<UpdateInstallSeams> seams);
}  // namespace testing

}  // namespace tarn::app
