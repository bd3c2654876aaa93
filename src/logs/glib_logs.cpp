// GLib's structured-log writer, pointed at the logging facade.
#include <glib.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "logs/redact.hpp"
#include "logs/setup.hpp"
#include "util/log.hpp"

namespace tarn::logs {
namespace {

// Tested from most to least severe, so flags carrying several levels take the highest; DEBUG and
// anything unmatched become debug.
log::Level facade_level(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::info;
  return log::Level::debug;
}

// A negative length marks nul-terminated text, as GLib's structured fields do; otherwise exactly
// `length` bytes are taken.
std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const auto* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_to_facade(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
  std::string_view message;
  std::string_view domain;
  // Should a key appear twice, the later field wins.
  for (gsize i = 0; i < n_fields; ++i) {
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = field_text(fields[i]);
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = field_text(fields[i]);
  }
  // A message with no domain, or an empty one, is filed under "glib".
  const std::string_view target = domain.empty() ? std::string_view("glib") : domain;
  log::write(facade_level(flags), target, message);

  // GLib ends the process after a fatal message: say why where it is seen.
  if (flags & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) {
    // The fatal line goes to stderr with one raw write, its message passed through redact_secrets
    // first.
    std::string line(target);
    line += ": ";
    line += redact_secrets(message);
    line += '\n';
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
  }
  // Reporting every message as handled keeps GLib from writing it out itself as well.
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_logs() {
  static std::once_flag once;
  // GLib takes a writer function only once per process, so call_once makes repeated calls
  // harmless.
  std::call_once(once, [] { g_log_set_writer_func(write_to_facade, nullptr, nullptr); });
}

}  // namespace tarn::logs
