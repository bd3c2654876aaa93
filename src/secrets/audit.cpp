/*
 * Keeps one process-wide audit sink behind a mutex; each record copies it under the lock and calls
 * it outside, and records go nowhere while none is installed.
 */
#include "secrets/audit.hpp"

#include <mutex>

namespace tarn::secrets {
namespace {

std::mutex sink_mutex;
std::shared_ptr<AuditSink> installed;  // guarded by sink_mutex

}  // namespace

void set_audit_sink(std::shared_ptr<AuditSink> sink) {
  const std::lock_guard lock(sink_mutex);
  installed = std::move(sink);
}

void record_audit_event(std::string_view action, std::string_view detail) {
  std::shared_ptr<AuditSink> sink;
  {
    const std::lock_guard lock(sink_mutex);
    // The copy keeps a sink alive if it is replaced mid-record.
    sink = installed;
  }
  if (sink) sink->record(action, detail);
}

std::string_view audit_class(std::string_view action) {
  const bool auth = action.starts_with("sign") || action.starts_with("session") || action.starts_with("account") ||
                    action.starts_with("heron_session");
  return auth ? "auth" : "key";
}

}  // namespace tarn::secrets
