// The audit trail of vault and account actions, as a port: the writer of the
// audit file and event-log lines is installed at start-up; until then, and in
// tests without one, records go nowhere.
#pragma once

#include <memory>
#include <string_view>

namespace tarn::secrets {

class AuditSink {
 public:
  virtual ~AuditSink() = default;
  // Never fails towards the caller; may be called from any thread.
  virtual void record(std::string_view action, std::string_view detail) = 0;
};

void set_audit_sink(std::shared_ptr<AuditSink> sink);

// One audited action. The detail is written unscrubbed: pass action names,
// vault keys, scope texts or error texts, never a secret.
void record_audit_event(std::string_view action, std::string_view detail);

// "auth" for actions about sign-in, sessions and the account, else "key".
std::string_view audit_class(std::string_view action);

}  // namespace tarn::secrets
