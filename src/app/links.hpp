// External links: the link policy that every link leaving the app passes
// (web links, upgraded to https, and e-mail links; no embedded credentials,
// nothing on this computer or the local network; e-mail links stripped to
// recipients, subject and body), and the one road to the system's browser
// and mail program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/command.hpp"
#include "util/result.hpp"

namespace tarn::app {

inline constexpr std::string_view kLinkInvalid = "That is not a valid link.";
inline constexpr std::string_view kLinkCannotBeSecured = "That link cannot be secured.";
inline constexpr std::string_view kLinkSchemeRefused = "Only web and email links can be opened here.";
inline constexpr std::string_view kLinkCredentials = "Links containing embedded credentials cannot be opened.";
inline constexpr std::string_view kLinkNoHost = "That link has no host.";
inline constexpr std::string_view kLinkLocal = "Links to this computer or the local network are not opened.";

// The normalised link, or one of the refusal sentences above. Pure.
Result<std::string> check_external_link(std::string_view text);

// The environment ("NAME=value" entries, bytes as they are) that xdg-open
// gets when the host runs from an AppImage: without APPDIR, APPIMAGE, ARGV0,
// OWD and GDK_BACKEND, and with the entries under APPDIR's folder (and the
// empty ones) removed from every UTF-8 value that mentions that folder, a
// value left empty being dropped. Other values pass unchanged.
std::vector<std::string> appimage_child_environment(const std::vector<std::string>& environment);

// Opens `link` without checking it against the policy. A link of a scheme
// other than http and https first asks the desktop's handler lists
// (shell::ask_desktop_handler_waiting, which waits on the calling thread at
// most the opener's watch), and answers their refusal without starting
// anything. With APPIMAGE and APPDIR in `environment`, starts "xdg-open"
// alone, found along the filtered PATH, with the filtered environment (the
// system's error text when it cannot start); otherwise the shell's opener
// with its four launchers. Any thread (for a link that is not a web link,
// not the main thread); returns once started, the opener watched and
// reaped on the shell runtime.
Status open_in_browser(std::string_view link, const std::vector<std::string>& environment);

// The same, with the handler lists asked without holding a thread
// (shell::ask_desktop_handler: bounded by the opener's watch, after which
// the opener starts as if they had named a program), answered after the
// shell's opener watch (shell::watch_opener): an opener that ends with an
// error within it is this failure.
asio::awaitable<Status> open_in_browser_watched(std::string link, std::vector<std::string> environment);

// This process's environment as "NAME=value" entries.
std::vector<std::string> process_environment();

// The command body: {"url": text} → null, or the refusal or failure text.
asio::awaitable<Answer> open_external(CommandCall call);

}  // namespace tarn::app
