/*
 * Applies the external-link policy and hands accepted links to the desktop's opener.
 * check_external_link parses and normalises a link or refuses it with one of the header's
 * sentences, and open_external chains it with open_in_browser_watched using this process's
 * environment. Both open functions first ask the desktop handler lists and then start an opener.
 * When APPIMAGE and APPDIR are both set, xdg-open is spawned directly with an environment stripped
 * of the bundle's variables and paths; otherwise the shell's own opener is used.
 */
#include "app/links.hpp"

#include <glib.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "shell/desktop.hpp"
#include "url/url.hpp"
#include "util/glib.hpp"
#include "util/text.hpp"

namespace tarn::app {

namespace {

// Matched against the lowercased parameter name, but a kept parameter is copied as written, so
// "Subject=Hi" keeps its capital.
constexpr std::array<std::string_view, 4> kMailtoKeep = {"cc", "bcc", "body", "subject"};
// Dropped outright from xdg-open's environment by exact name; an entry without '=' is matched by
// its whole text.
constexpr std::array<std::string_view, 5> kAppImageNames = {"APPDIR", "APPIMAGE", "ARGV0", "OWD", "GDK_BACKEND"};

// Trailing dots are stripped first, so "printer.local." and "localhost." both count as local.
bool is_local_name(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local");
}

// A host this computer or the local network answers for.
bool is_local_host(const url::Host& host) {
  switch (host.kind()) {
    case url::HostKind::domain:
    case url::HostKind::opaque:  // "mailto://host": judged by its name like a domain
      return is_local_name(host.name());
    case url::HostKind::ipv4:
    case url::HostKind::ipv6:
      return !url::is_public_address(*host.ip());
    // An empty host is not judged local; check_external_link has already refused it for https.
    case url::HostKind::empty:
      return false;
  }
  return false;
}

// The query's parameters whose names are kept, as written and in order.
std::string filtered_mailto_query(std::string_view query) {
  std::string kept;
  std::size_t start = 0;
  // The loop runs while `start <= size`, so the last parameter is visited even after a trailing
  // '&'; empty parameters are skipped. Example: "to=x&Subject=Hi&&body=b" gives
  // "Subject=Hi&body=b".
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view parameter = query.substr(start, end - start);
    const std::string name = ascii_lower(parameter.substr(0, parameter.find('=')));
    if (!parameter.empty() && std::find(kMailtoKeep.begin(), kMailtoKeep.end(), name) != kMailtoKeep.end()) {
      if (!kept.empty()) kept += '&';
      kept += parameter;
    }
    start = end + 1;
  }
  return kept;
}

// Returns the first entry named exactly `name`, as a view into `environment`, which must outlive
// it; a variable set to an empty value still yields a value.
std::optional<std::string_view> value_of(const std::vector<std::string>& environment, std::string_view name) {
  for (const std::string& entry : environment) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos && std::string_view(entry).substr(0, eq) == name) {
      return std::string_view(entry).substr(eq + 1);
    }
  }
  return std::nullopt;
}

// `value` as a ":" list without empty entries and entries under `prefix`;
// none when nothing remains.
std::optional<std::string> without_prefix_entries(std::string_view value, std::string_view prefix) {
  std::string kept;
  bool any = false;
  std::size_t start = 0;
  // Example with prefix "/tmp/app": "/tmp/app/usr/bin::/usr/bin" becomes "/usr/bin", while
  // "/tmp/app/lib" alone yields none and the caller drops the variable.
  while (start <= value.size()) {
    const std::size_t end = std::min(value.find(':', start), value.size());
    const std::string_view entry = value.substr(start, end - start);
    if (!entry.empty() && !entry.starts_with(prefix)) {
      if (any) kept += ':';
      kept += entry;
      any = true;
    }
    start = end + 1;
  }
  if (!any) return std::nullopt;
  return kept;
}

// xdg-open alone, with `environment` as its whole environment and its PATH,
// left unreaped for the shell's opener watch.
Result<shell::StartedOpener> spawn_xdg_open(std::string_view link, const std::vector<std::string>& environment) {
  std::string target(link);
  // `target` is a copy because argv needs writable pointers; it and the strings behind envp only
  // need to live until g_spawn_async returns.
  std::vector<char*> argv = {const_cast<char*>("xdg-open"), target.data(), nullptr};
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  // SEARCH_PATH_FROM_ENVP makes the lookup of xdg-open use the PATH in envp, the filtered one;
  // DO_NOT_REAP_CHILD leaves the pid to the shell's watch, and all three standard streams go to
  // /dev/null.
  const auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH_FROM_ENVP | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDIN_FROM_DEV_NULL |
                                 G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  glib::ErrorPtr error;
  GPid pid = 0;
  if (!g_spawn_async(nullptr, argv.data(), envp.data(), flags, nullptr, nullptr, &pid, error.out())) {
    return fail(glib::error_text(error.get()));
  }
  return shell::StartedOpener{pid, "xdg-open"};
}

bool from_appimage(const std::vector<std::string>& environment) {
  return value_of(environment, "APPIMAGE") && value_of(environment, "APPDIR");
}

// The same presence test picks both this opener and, in opener_environment, the environment the
// handler lists are asked with, so the two steps agree.
Result<shell::StartedOpener> start_in_browser(std::string_view link, const std::vector<std::string>& environment) {
  if (from_appimage(environment)) return spawn_xdg_open(link, appimage_child_environment(environment));
  return shell::start_with_desktop(link);
}

// The environment the opener gets: the filtered one for xdg-open from an
// AppImage, else this process's (`environment`).
std::vector<std::string> opener_environment(const std::vector<std::string>& environment) {
  return from_appimage(environment) ? appimage_child_environment(environment) : environment;
}

}  // namespace

Result<std::string> check_external_link(std::string_view text) {
  auto parsed = url::Url::parse(trim(text));
  if (!parsed) return fail(std::string(kLinkInvalid));
  url::Url link = std::move(parsed).value();

  if (link.scheme() == "http") {
    if (!link.set_protocol("https")) return fail(std::string(kLinkCannotBeSecured));
  } else if (link.scheme() != "https" && link.scheme() != "mailto") {
    return fail(std::string(kLinkSchemeRefused));
  }
  if (link.has_credentials()) return fail(std::string(kLinkCredentials));
  const auto& host = link.parsed_host();
  if (link.scheme() == "https" && (!host || host->kind() == url::HostKind::empty)) {
    return fail(std::string(kLinkNoHost));
  }
  if (host && is_local_host(*host)) return fail(std::string(kLinkLocal));

  // Runs after every refusal, so only accepted mail links are rewritten; one without a query is
  // untouched.
  if (link.scheme() == "mailto" && link.query()) link.set_search(filtered_mailto_query(*link.query()));
  return link.href();
}

std::vector<std::string> appimage_child_environment(const std::vector<std::string>& environment) {
  // Trailing slashes are removed so the prefix matches entries written under the folder; with
  // APPDIR absent the prefix is empty and every value that is kept passes unchanged.
  std::string prefix = utf8_lossy(value_of(environment, "APPDIR").value_or(""));
  while (prefix.ends_with('/')) prefix.pop_back();
  std::vector<std::string> out;
  for (const std::string& entry : environment) {
    const auto eq = entry.find('=');
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if (std::find(kAppImageNames.begin(), kAppImageNames.end(), name) != kAppImageNames.end()) continue;
    const std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(entry).substr(eq + 1);
    if (eq == std::string::npos || prefix.empty() || !is_valid_utf8(value) ||
        value.find(prefix) == std::string_view::npos) {
      out.push_back(entry);
      continue;
    }
    if (auto kept = without_prefix_entries(value, prefix)) out.push_back(std::string(name) + "=" + *kept);
  }
  return out;
}

// The handler lists are asked first, so a refusal there spawns nothing; a started opener goes to
// release_opener instead of being waited on.
Status open_in_browser(std::string_view link, const std::vector<std::string>& environment) {
  const Status known =
      shell::ask_desktop_handler_waiting(link, opener_environment(environment), from_appimage(environment));
  if (!known) return known;
  auto started = start_in_browser(link, environment);
  if (!started) return fail(std::move(started).error());
  shell::release_opener(std::move(started).value());
  return Ok{};
}

asio::awaitable<Status> open_in_browser_watched(std::string link, std::vector<std::string> environment) {
  // A mail link with no program to take it fails here, at once: xdg-open
  // would search for seconds before it gave up, past the watch.
  const bool appimage = from_appimage(environment);
  const Status known = co_await shell::ask_desktop_handler(link, opener_environment(environment), appimage);
  if (!known) co_return known;
  auto started = start_in_browser(link, environment);
  if (!started) co_return fail(std::move(started).error());
  co_return co_await shell::watch_opener(std::move(started).value());
}

std::vector<std::string> process_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) out.emplace_back(*entry);
  return out;
}

// Errors come in order from argument decoding, the link policy, then opening, each returned as the
// failure text; success answers JSON null.
asio::awaitable<Answer> open_external(CommandCall call) {
  auto url = call.arg<std::string>("url");
  if (!url) co_return fail(std::move(url).error());
  auto link = check_external_link(*url);
  if (!link) co_return fail(std::move(link).error());
  const Status opened = co_await open_in_browser_watched(*link, process_environment());
  if (!opened) co_return fail(opened.error());
  co_return nlohmann::json(nullptr);
}

}  // namespace tarn::app
