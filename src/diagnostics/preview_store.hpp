// The previews the user has been shown, so that an export writes exactly the
// text that was reviewed. The store holds the 8 newest, oldest first; there is
// no time-based expiry. A preview is found by its id (32 lower-case hex
// digits), never by its report id, which is only a label.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tarn::diagnostics {

inline constexpr std::size_t kMaxPreviews = 8;

struct DiagnosticPreview {
  std::string id;
  std::string ref;
  std::string text;
  std::uint64_t app_events = 0;
  std::uint64_t core_lines = 0;
  bool operator==(const DiagnosticPreview&) const = default;
};

class PreviewStore {
 public:
  // Adds at the back and drops the oldest beyond kMaxPreviews.
  void keep(DiagnosticPreview preview);
  // A copy of the first preview whose id equals `id` byte for byte.
  std::optional<DiagnosticPreview> find(std::string_view id) const;

 private:
  mutable std::mutex mutex_;
  std::deque<DiagnosticPreview> previews_;
};

// The process's store; empty at start.
PreviewStore& preview_store();

// 32 lower-case hex digits of 128 random bits.
std::string new_preview_id();

// The facts of the second core status snapshot, taken after the text.
struct CoreSnapshot {
  std::string state;
  std::uint32_t attempts = 0;
  std::optional<std::string> launch_error;  // not yet scrubbed
};

struct AnswerFacts {
  std::uint64_t build_number = 0;
  std::string app_version;
  std::string generated_at_utc;
  CoreSnapshot core;
  bool credentials_file = false;
};

// The answer object of a preview, members in sorted order; the launch error
// passes redact_secrets and the stderr tail is never included.
nlohmann::json preview_answer(const DiagnosticPreview& preview, const AnswerFacts& facts);

}  // namespace tarn::diagnostics
