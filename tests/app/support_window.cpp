// The settings window program (first_run_window.cpp with a walk of its own)
// with the diagnostic report's save dialog scripted: it accepts
// "$HOME/Reports/support-report" (no extension, so the command adds ".txt"),
// answering from a thread of its own as the real dialog answers from the
// main loop. Everything else is the program's own: the report, the atomic
// writer and the file-manager reveal on the session bus.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

// Every header of first_run_window.cpp comes first, so that the renaming of
// its main() below touches that file's own text only.
#include "app/standin/run_standin.hpp"
#include "auth/account_client.hpp"
#include "commands/mod/diagnostics_commands.hpp"
#include "page_probe.hpp"
#include "support/fake_account_server.hpp"

#define main first_run_window_main
#include "first_run_window.cpp"
#undef main

int main() {
  const char* home = std::getenv("HOME");
  const std::filesystem::path chosen = std::filesystem::path(home ? home : "/nonexistent") / "Reports" / "support-report";
  tarn::app::testing::set_report_save_dialog(
      [chosen](const tarn::shell::App&, tarn::app::PickFilter filter, std::string file_name,
               std::function<void(tarn::app::FilePick)> done) {
        say("save-dialog " + nlohmann::json{{"filter", filter.name}, {"extensions", filter.extensions}, {"name", file_name}}.dump());
        std::thread([chosen, done = std::move(done)] {
          done(tarn::app::FilePick{tarn::app::FilePick::Kind::chosen, chosen});
        }).detach();
      });
  first_run_window_main();
}
