/*
 * The previews sit in a deque guarded by one mutex, so keep and find may be called from different
 * threads. preview_store hands out a single function-local static store for the whole process.
 * preview_answer builds the JSON reply for a preview from the stored preview and from facts
 * gathered after its text was composed.
 */
#include "diagnostics/preview_store.hpp"

#include <nlohmann/json.hpp>

#include "diagnostics/report.hpp"
#include "logs/redact.hpp"
#include "util/encoding.hpp"

namespace tarn::diagnostics {

void PreviewStore::keep(DiagnosticPreview preview) {
  std::lock_guard lock(mutex_);
  previews_.push_back(std::move(preview));
  while (previews_.size() > kMaxPreviews) previews_.pop_front();
}

std::optional<DiagnosticPreview> PreviewStore::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& preview : previews_) {
    // The copy is taken under the lock, so a later keep that evicts this entry cannot touch the
    // caller's value.
    if (preview.id == id) return preview;
  }
  return std::nullopt;
}

PreviewStore& preview_store() {
  static PreviewStore store;
  return store;
}

std::string new_preview_id() { return random_hex(16); }

nlohmann::json preview_answer(const DiagnosticPreview& preview, const AnswerFacts& facts) {
  nlohmann::json core = nlohmann::json::object();
  core["attempts"] = facts.core.attempts;
  // A missing launch error becomes an explicit JSON null, not an absent member.
  core["launch_error"] =
      facts.core.launch_error ? nlohmann::json(logs::redact_secrets(*facts.core.launch_error)) : nlohmann::json();
  core["status"] = facts.core.state;
  // The member is always present, but it holds the fixed placeholder instead of real stderr.
  core["stderr_tail"] = kStderrPlaceholder;

  nlohmann::json answer = nlohmann::json::object();  // members sorted by the writer
  answer["app_build"] = facts.build_number;
  answer["app_events"] = preview.app_events;
  answer["app_version"] = facts.app_version;
  // This is a byte count of the text, not a count of characters.
  answer["bytes"] = preview.text.size();
  answer["core"] = std::move(core);
  answer["core_lines"] = preview.core_lines;
  answer["generated_at_utc"] = facts.generated_at_utc;
  answer["id"] = preview.id;
  answer["note"] = kReportNote;
  answer["platform"] = "linux x86_64";
  answer["ref"] = preview.ref;
  answer["text"] = preview.text;
  answer["vault_backend"] =
      facts.credentials_file ? "Credentials file (no Secret Service)" : "Secret Service (libsecret)";
  return answer;
}

}  // namespace tarn::diagnostics
