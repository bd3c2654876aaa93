// The desktop services of the shell: clipboard text, native file dialogs,
// opening links with the desktop's opener, and revealing files in the file
// manager. The GTK work runs on the main thread: the "on_main" forms are for
// the main thread itself, the awaitable forms for workers (the main loop must
// be running).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "shell/shell.hpp"

namespace tarn::shell {

// ---- clipboard text ---------------------------------------------------------

// Main thread. Fails only when there is no clipboard (no display).
Status set_clipboard_text(std::string_view text);
// Main thread. `done` runs later, on the main thread, with the clipboard's
// text; empty when it holds none or cannot be read.
void request_clipboard_text(std::function<void(std::string)> done);

asio::awaitable<Status> write_clipboard_text(std::string text);
asio::awaitable<std::string> read_clipboard_text();

// ---- file dialogs -------------------------------------------------------------

struct FileFilter {
  std::string name;                   // "JSON files"
  std::vector<std::string> patterns;  // "*.json"
};

struct FileDialogOptions {
  std::string title;
  std::optional<std::filesystem::path> folder;  // the folder shown first
  std::string file_name;                        // save: the name proposed
  std::vector<FileFilter> filters;
  std::string parent;  // label of the window the dialog belongs to; empty: none
};

// The chosen file, or none when the dialog was dismissed.
using FileChoice = std::optional<std::filesystem::path>;

enum class FileDialogKind { open, save };

// How a dialog ended, for callers that tell a dismissal from a choice the
// toolkit accepted but cannot give as a local path (a remote location).
struct FileDialogOutcome {
  enum class Kind { chosen, dismissed, not_local };
  Kind kind = Kind::dismissed;
  std::filesystem::path path;  // chosen only
};

// Main thread. `done` runs on the main thread once the dialog is answered.
// A save dialog asks before it lets an existing file be chosen.
void show_file_dialog_outcome(const App& app, FileDialogKind kind, FileDialogOptions options,
                              std::function<void(FileDialogOutcome)> done);
// The same, with a choice that is not a local file read as dismissed.
void show_file_dialog(const App& app, FileDialogKind kind, FileDialogOptions options,
                      std::function<void(FileChoice)> done);

asio::awaitable<FileChoice> open_file_dialog(App app, FileDialogOptions options);
asio::awaitable<FileChoice> save_file_dialog(App app, FileDialogOptions options);

// ---- opener and reveal ------------------------------------------------------------

// The start of the answer when the opener ended with an error while it was
// watched (no program for the link, or none at all).
inline constexpr std::string_view kOpenerFailed = "No program could open it";

// The answer, before any opener starts, when the desktop's handler lists name
// no program for the link's scheme: a mail link, and any other that is not a
// web link.
inline constexpr std::string_view kNoMailProgram =
    "No program could open it: no mail program is set up to open mail links.";
inline constexpr std::string_view kNoSchemeProgram =
    "No program could open it: no program is set up to open this kind of link.";

// Asks the desktop's handler lists (GIO's default application for the
// link's scheme, read from the same mimeapps lists and application folders
// as xdg-open) whether a program would take `link`; kNoMailProgram or
// kNoSchemeProgram when none would. Web links (http, https) and a text
// without a scheme always pass, unread: the openers fall back to a browser
// that the lists need not name. Any thread but the main one for other
// schemes: the lists are files, read on the calling thread.
Status check_desktop_handler(std::string_view link);

// How long a started opener is watched. An opener with nothing to open the
// link with ends with an error at once; one that found a program ends
// cleanly or goes on running it.
inline constexpr std::chrono::milliseconds kOpenerWatch{2000};

// A started opener that nobody has reaped yet: hand it to watch_opener or
// release_opener, which reap it.
struct StartedOpener {
  int pid = -1;
  std::string name;  // "xdg-open", for the failure text
};

// Starts the first of xdg-open, "gio open", gnome-open and kde-open that
// starts, with `target`; their output goes nowhere. `environment`
// (NAME=value entries) replaces the program's environment for the opener;
// the search for it still uses this process's PATH. Any thread. Refuses an
// empty target and one that starts with "-" (it would read as an option).
Result<StartedOpener> start_with_desktop(std::string_view target,
                                         const std::optional<std::vector<std::string>>& environment = {});

// Waits up to kOpenerWatch (opener_watch() when a test changed it) for `opener` to end, without blocking a thread
// (a pidfd raced against a timer on a strand of the caller's executor).
// Ended with exit status 0, or still running then: success. Ended with
// another status or by a signal: "No program could open it: xdg-open ended
// with exit status 3." An opener still running is reaped once it ends.
asio::awaitable<Status> watch_opener(StartedOpener opener);

// For callers that cannot wait: the opener is watched on the shell runtime
// as above, and an error exit goes to the log.
void release_opener(StartedOpener opener);

// start_with_desktop, then release_opener: answers once the opener started.
Status open_with_desktop(std::string_view target, const std::optional<std::vector<std::string>>& environment = {});

namespace testing {
// How long watch_opener waits; a test lengthens it to tell an early answer
// from one the watch's end gave, without a clock.
void set_opener_watch(std::chrono::milliseconds watch);
std::chrono::milliseconds opener_watch();
}  // namespace testing

// Asks the file manager (org.freedesktop.FileManager1.ShowItems on the
// session bus) to show `paths` selected in their folders. Main thread;
// `done` runs later on the main thread.
void show_in_file_manager(std::vector<std::filesystem::path> paths, std::function<void(Status)> done);
asio::awaitable<Status> reveal_in_file_manager(std::vector<std::filesystem::path> paths);

}  // namespace tarn::shell
