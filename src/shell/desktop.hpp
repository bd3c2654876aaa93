// The desktop services of the shell: clipboard text, native file dialogs,
// opening links with the desktop's opener, and revealing files in the file
// manager. The GTK work runs on the main thread: the "on_main" forms are for
// the main thread itself, the awaitable forms for workers (the main loop must
// be running).
#pragma once

#include <chrono>
#include <cstdint>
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

// Where the desktop's own opener looks for the program of a link that is not
// a web link, as xdg-open decides it from the environment the opener gets
// (its desktop from XDG_CURRENT_DESKTOP, then the session variables it reads;
// its last probes, of the session bus and the X root window, are not
// repeated: a desktop only they would find reads as the generic path):
//  - gio: xdg-open hands the link to "gio open" (GNOME, Cinnamon, MATE, and
//    Xfce without exo-open), or there is no xdg-open and the shell's opener
//    falls to "gio open". GIO's default application for the scheme answers.
//  - xdg_mime: xdg-open's generic path (i3, sway, openbox, LXDE, LXQt, a
//    desktop it does not know). It runs the program that "xdg-mime query
//    default x-scheme-handler/<scheme>" names; xdg-mime reads the mimeapps
//    lists line by line (GLib drops a whole list for one stray line) and,
//    with no default, every desktop file's own MimeType line (GIO does not
//    look there without a mimeinfo.cache entry). xdg-mime answers.
//  - none: a launcher of the desktop's own (KDE, Deepin, Enlightenment,
//    Xfce's exo-open, a Flatpak portal) or no opener to ask for: nothing is
//    read, the opener's watch answers.
// `xdg_open_only`: the link goes to xdg-open alone (from an AppImage).
// Looks at files (the programs along PATH): never on the main thread.
enum class HandlerSource { gio, xdg_mime, none };
HandlerSource desktop_handler_source(const std::vector<std::string>& environment, bool xdg_open_only);

// Whether a program would take `link`, by the desktop's HandlerSource for
// `environment` (the opener's environment, NAME=value entries):
// kNoMailProgram or kNoSchemeProgram when the source names none; success
// when it names one, when it leaves the answer to the opener's watch, and
// when it has not answered within the watch's length (opener_watch()). Web
// links (http, https) and a text without a scheme pass unasked: the openers
// fall back to a browser that the lists need not name.
//
// The lists are read on a thread of the lookup's own, never on a pool: at
// most one lookup runs at a time, and an ask while one runs waits for it
// (an ask of the same question takes its answer) within its own bound. A
// lookup that never ends (a handler's desktop file on a stalled mount: GIO
// reads it under one process-wide lock, which no caller can cancel) holds
// that thread only, until the file answers; the thread is detached and
// keeps no process from exiting. xdg-mime is a program of the desktop: it
// runs in a process group of its own and is killed with it at the bound.
// Any thread; the awaitable form waits on a strand of the caller's executor.
asio::awaitable<Status> ask_desktop_handler(std::string link, std::vector<std::string> environment,
                                            bool xdg_open_only);
// The same, waiting on the calling thread (not the main thread).
Status ask_desktop_handler_waiting(std::string_view link, const std::vector<std::string>& environment,
                                   bool xdg_open_only);

// For the final exit, before the runtimes are destroyed: a lookup that ends
// later (a file that answered at last) wakes no wait of the awaitable form,
// whose executor may be gone. Asks made after it still start lookups.
void close_handler_lookups();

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

// Waits up to kOpenerWatch (opener_watch() when a test changed it) for
// `opener` to end, without blocking a thread (a pidfd raced against a timer
// on a strand of the caller's executor). Ended with exit status 0, or still
// running then: success. Ended with another status: "No program could open
// it: xdg-open ended with exit status 3."; ended by a signal (with or without
// a core dump): "… xdg-open was ended by signal 11." An opener still running
// is reaped once it ends. When no pidfd can be had for it (an old kernel, no
// descriptor left), the answer is success at once and a thread of its own
// waits for it and reaps it.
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
// Makes watch_opener find no pidfd for the openers it watches, as an old
// kernel or a process out of descriptors would.
void set_opener_pidfd_unavailable(bool unavailable);
// How many lookups of the handler lists have started in this process.
std::uint64_t handler_lookups_started();
// How many lookup threads have been started in this process.
std::uint64_t handler_lookup_threads_started();
}  // namespace testing

// Asks the file manager (org.freedesktop.FileManager1.ShowItems on the
// session bus) to show `paths` selected in their folders. Main thread;
// `done` runs later on the main thread.
void show_in_file_manager(std::vector<std::filesystem::path> paths, std::function<void(Status)> done);
asio::awaitable<Status> reveal_in_file_manager(std::vector<std::filesystem::path> paths);

}  // namespace tarn::shell
