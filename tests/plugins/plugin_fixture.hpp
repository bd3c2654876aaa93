// The in-memory vault with the audit port recorded, for the plugin tests.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/audit.hpp"
#include "secrets/memory_vault.hpp"
#include "support/fake_services.hpp"

namespace tarn::plugins {

// Each audited action as "action detail".
class RecordingAudit final : public secrets::AuditSink {
 public:
  void record(std::string_view action, std::string_view detail) override {
    recorder_.add(std::string(action) + " " + std::string(detail));
  }
  std::vector<std::string> events() const { return recorder_.events(); }

 private:
  test::Recorder recorder_;
};

class PluginVault : public secrets::MemoryVault {
 protected:
  void SetUp() override {
    secrets::MemoryVault::SetUp();
    secrets::set_audit_sink(audit_);
  }
  void TearDown() override {
    secrets::set_audit_sink(nullptr);
    secrets::MemoryVault::TearDown();
  }

  // A fresh store holding `entries`, with no calls, faults or audit lines.
  void reset_vault(const std::map<std::string, std::string>& entries) {
    backend_ = std::make_shared<secrets::MemoryBackend>();
    secrets::set_default_backend(backend_);
    for (const auto& [key, value] : entries) put(key, value);
    audit_ = std::make_shared<RecordingAudit>();
    secrets::set_audit_sink(audit_);
  }

  // Leaves the credential-store lock broken, as a holder that threw does.
  static void break_store_lock() {
    try {
      auto held = secrets::credential_store_lock().acquire();
      throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
    }
  }

  std::shared_ptr<RecordingAudit> audit_ = std::make_shared<RecordingAudit>();
};

}  // namespace tarn::plugins
