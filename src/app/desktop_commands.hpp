// The desktop commands that a page cannot do by itself: clipboard text in
// and out, the data folder shown in the file manager, and the main window
// brought forward (show_main, from the tray page), with reveal_in_folder,
// the host's one way of showing an item in the file manager.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/command.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace tarn::app {

inline constexpr std::size_t kClipboardWriteLimit = 16'777'216;  // bytes
inline constexpr std::size_t kClipboardReadLimit = 1'048'576;    // bytes

inline constexpr std::string_view kClipboardTooLong = "That is too much text to copy.";
inline constexpr std::string_view kDataFolderMissing = "The data folder does not exist yet.";

// Text longer than kClipboardReadLimit cut there, stepping back to the start
// of the character that the limit falls into; empty when that is the start.
std::string_view clip_clipboard_text(std::string_view text);

inline constexpr std::string_view kNoFileManager = "No file manager could show it.";

// What the user reads when no file manager showed `item` (a canonical path):
// kNoFileManager, then the folder that holds the file, or the folder itself
// when `item` is one. Bytes of the path that are not UTF-8 read as U+FFFD.
std::string no_file_manager_text(const std::filesystem::path& item, bool is_folder);

// Resolves `path` to its canonical absolute form (the I/O error's text when
// that fails) and asks the desktop's file manager to show that item in its
// folder. When that fails the answer is no_file_manager_text: the bus's own
// error, which names services and interfaces, goes to the log only. Any worker.
asio::awaitable<Status> reveal_in_folder(shell::App app, std::filesystem::path path);

// The command bodies: clipboard_write ("text"), clipboard_read, reveal_path
// (async) and show_main (sync, on the GTK thread).
asio::awaitable<Answer> clipboard_write(CommandCall call);
asio::awaitable<Answer> clipboard_read(CommandCall call);
asio::awaitable<Answer> reveal_path(CommandCall call);
Answer show_main(CommandCall& call);

}  // namespace tarn::app
