// The audit writer: the AuditSink that the program's start-up installs. Each
// audited action goes three ways: an INFO record under the target
// "tarnagent_audit" (which the process log refuses, so it reaches only other
// sinks), an event-log line whose category is the action's class and whose
// detail is scrubbed, and one line of "audit.log" in the recorded logs
// folder, "ts=<unix seconds> <action> <detail>\n", with the detail exactly as
// given. Before the logs folder is recorded the file half is skipped.
//
// Never fails towards the caller, takes no lock of its own and may be called
// from any thread, inside or outside the credential-store lock. Each line is
// appended with one write to a descriptor opened for that line, so lines of
// concurrent callers stay whole; their order is not promised. The file is
// created with mode 0600, never rotated, and never written through a link.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "secrets/audit.hpp"

namespace tarn::secrets {

inline constexpr std::string_view kAuditLogFile = "audit.log";

// Where the writer reads the time; a seam for tests.
using AuditClock = std::function<std::chrono::system_clock::time_point()>;

class AuditLogWriter final : public AuditSink {
 public:
  explicit AuditLogWriter(AuditClock clock = &std::chrono::system_clock::now);
  void record(std::string_view action, std::string_view detail) override;

 private:
  AuditClock clock_;
};

// Installs an AuditLogWriter on the wall clock as the process's audit sink.
void install_audit_log();

}  // namespace tarn::secrets
