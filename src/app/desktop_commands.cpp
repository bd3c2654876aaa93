/*
 * Implements the desktop commands. Clipboard writes are size-checked before the shell writes them,
 * and clipboard reads are clipped on a UTF-8 character boundary. reveal_path canonicalises the
 * data folder and passes it through the services' support object to reveal_in_folder. That
 * function asks the file manager and turns its failure into a sentence for the user. show_main
 * hides the tray window when one exists, then brings the main window forward.
 */
#include "app/desktop_commands.hpp"

#include <system_error>
#include <vector>

#include "app/menu.hpp"
#include "app/services.hpp"
#include "paths/paths.hpp"
#include "shell/desktop.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tarn::app {

namespace {

constexpr std::string_view kTrayLabel = "tray";
constexpr std::string_view kLogTarget = "app::desktop";

// A UTF-8 continuation byte has the bit pattern 10xxxxxx, so masking the top two bits and
// comparing with 0x80 finds it.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view clip_clipboard_text(std::string_view text) {
  if (text.size() <= kClipboardReadLimit) return text;
  // text[end] exists because the text is longer than the limit. If that byte continues a
  // character, the cut would split it, so the loop steps back to the character's lead byte. For
  // example, a two-byte character starting at limit-1 gives end = limit-1 and is dropped whole.
  std::size_t end = kClipboardReadLimit;
  while (end > 0 && is_continuation_byte(text[end])) --end;
  return text.substr(0, end);
}

std::string no_file_manager_text(const std::filesystem::path& item, bool is_folder) {
  const auto place = utf8_lossy((is_folder ? item : item.parent_path()).string());
  return std::string(kNoFileManager) + (is_folder ? " The folder is " : " The file is in ") + place + ".";
}

asio::awaitable<Status> reveal_in_folder(shell::App, std::filesystem::path path) {
  std::error_code error;
  // canonical also fails when the item does not exist, so a missing item is reported with the I/O
  // error's text before any file manager is asked.
  const auto canonical = std::filesystem::canonical(path, error);
  if (error) co_return fail(error.message());
  auto show = shell::reveal_in_file_manager({canonical});
  auto shown = co_await std::move(show);
  if (shown) co_return shown;
  log::warn(kLogTarget, "the file manager did not show an item: " + shown.error());
  // If is_directory itself fails it returns false, so the sentence then names the parent folder as
  // the file's place.
  co_return fail(no_file_manager_text(canonical, std::filesystem::is_directory(canonical, error)));
}

asio::awaitable<Answer> clipboard_write(CommandCall call) {
  auto text = call.arg<std::string>("text");
  if (!text) co_return fail(std::move(text).error());
  // The limit counts bytes, not characters; text of exactly kClipboardWriteLimit bytes is still
  // written.
  if (text->size() > kClipboardWriteLimit) co_return fail(std::string(kClipboardTooLong));
  auto write = shell::write_clipboard_text(std::move(*text));
  if (auto written = co_await std::move(write); !written) co_return fail(std::move(written).error());
  co_return nlohmann::json(nullptr);
}

asio::awaitable<Answer> clipboard_read(CommandCall) {
  auto read = shell::read_clipboard_text();
  const std::string text = co_await std::move(read);
  // clip_clipboard_text returns a view into `text`, so it is copied into a std::string before
  // `text` goes out of scope.
  co_return nlohmann::json(std::string(clip_clipboard_text(text)));
}

asio::awaitable<Answer> reveal_path(CommandCall call) {
  std::error_code error;
  const auto folder = std::filesystem::canonical(paths::resolve_data_dir(), error);
  // Every canonicalisation failure, not only a missing folder, is answered with
  // kDataFolderMissing.
  if (error) co_return fail(std::string(kDataFolderMissing));
  const auto support = app_services(call.app()).support;
  auto reveal = support->reveal_in_folder(call.app(), folder);
  if (auto shown = co_await std::move(reveal); !shown) co_return fail(std::move(shown).error());
  co_return nlohmann::json(nullptr);
}

Answer show_main(CommandCall& call) {
  // Hiding is skipped when no tray window exists, so show_main also works when called from another
  // window.
  if (call.app().has_window(kTrayLabel)) call.app().hide(std::string(kTrayLabel));
  show_main_window(call.app());
  return nlohmann::json(nullptr);
}

}  // namespace tarn::app
