// The support screen's report commands: diagnostics_preview builds a report
// and keeps it as a preview; diagnostics_export saves exactly a previewed
// text to a ".txt" file the user chooses; diagnostics_reveal shows such a
// file in the file manager, only when this process saved it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "commands/mod/file_picker.hpp"
#include "diagnostics/sources.hpp"
#include "shell/shell.hpp"

namespace tarn::app {

inline constexpr std::string_view kPreviewExpired = "That diagnostic preview expired. Build and review it again.";
inline constexpr std::string_view kChooseTxtName = "Choose a .txt filename for the reviewed diagnostic text.";
inline constexpr std::string_view kCouldNotSave = "Could not save the file: ";
inline constexpr std::string_view kNotSavedHere = "That file was not saved by this app in this session.";
inline constexpr std::string_view kSaveChannelClosed = "channel closed";
inline constexpr std::string_view kReportFilterName = "Diagnostic text";
// The dialog's own text for a location the user accepted that has no local
// path (a remote place of the file chooser).
inline constexpr std::string_view kNotALocalFile = "The chosen location is not a local file.";

// Asks where to save: one filter, the proposed file name, no title and no
// starting folder. `done` is called at most once, on any thread; a dialog
// that ends without an answer drops it uncalled. Any thread.
using SaveDialog =
    std::function<void(const shell::App& app, PickFilter filter, std::string file_name, std::function<void(FilePick)> done)>;

namespace testing {
// Replaces the window shell's native save dialog; an empty function restores
// it. Only test targets call this.
void set_report_save_dialog(SaveDialog dialog);
}  // namespace testing

// Gathers the sources and builds the report (the preview kept in the store);
// answers the preview's answer object. Never fails.
asio::awaitable<nlohmann::json> build_diagnostic_report(shell::App app);

// Command bodies.
asio::awaitable<Answer> diagnostics_preview(CommandCall call);
asio::awaitable<Answer> diagnostics_export(CommandCall call);
asio::awaitable<Answer> diagnostics_reveal(CommandCall call);

}  // namespace tarn::app
