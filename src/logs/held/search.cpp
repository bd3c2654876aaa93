#include "logs/held/search.hpp"

#include <algorithm>

#include "logs/held/fold.hpp"
#include "logs/held/forms.hpp"
#include "logs/known_secrets.hpp"
#include "logs/redact/text.hpp"

namespace tarn::logs::held {
namespace {

std::string_view as_view(const Bytes& b) { return view(b); }
std::string_view as_view(std::string_view s) { return s; }

inline bool is_base64_char(char c) {
  return scrub::is_ascii_alnum(c) || c == '+' || c == '/' || c == '-' || c == '_';
}

// ---- a thread's buffers -------------------------------------------------

// The buffers a search reuses on its thread. A thread's objects end with it,
// and a logger's own may still scrub a line after these are gone: that scrub
// takes buffers of its own, told by a flag that is never destroyed.
struct Scratch {
  Places places;
  std::vector<Span> found;
};

// Trivially destroyed, so readable until the thread's very end.
thread_local bool scratch_ended = false;

struct ThreadScratch {
  Scratch scratch;
  ~ThreadScratch() { scratch_ended = true; }
};

Scratch* thread_scratch() {
  if (scratch_ended) return nullptr;
  thread_local ThreadScratch held;
  return &held.scratch;
}

}  // namespace

// ---- a part -------------------------------------------------------------

Part::Part(WipedVector<Bytes> values) : values_(std::move(values)) {
  std::sort(values_.begin(), values_.end(), [](const Bytes& a, const Bytes& b) { return view(a) < view(b); });
  std::vector<Form> folded_forms, exact_forms, run_forms;
  for (const Bytes& value : values_) {
    bytes_ += value.size();
    // A value mostly passed over by kFold is searched as it is written.
    const bool exactly =
        value.size() <= kLongestWholeValue && read_through(view(value), kFold).size() < kShortestHeldSecret;
    // Each form once (the same form of two values is one state).
    std::vector<Form> of = forms_of(view(value), !exactly);
    forms_ += of.size();
    std::vector<Form>& into = value.size() > kLongestWholeValue ? run_forms : exactly ? exact_forms : folded_forms;
    for (Form& f : of) into.push_back(std::move(f));
  }
  if (!folded_forms.empty()) folded_ = std::make_unique<Automaton>(folded_forms, kFold);
  if (!exact_forms.empty()) exact_ = std::make_unique<Automaton>(exact_forms, kSame);
  if (!run_forms.empty()) runs_ = std::make_unique<Runs>(run_forms);
}

bool Part::holds(std::string_view value) const {
  return std::binary_search(values_.begin(), values_.end(), value,
                            [](const auto& a, const auto& b) { return as_view(a) < as_view(b); });
}

void Part::spans(std::string_view text, Places& places, std::vector<Span>& out) const {
  if (folded_) folded_->spans(text, places, out);
  if (exact_) exact_->spans(text, places, out);
  if (runs_) runs_->spans(text, places, out);
}

// ---- the search ---------------------------------------------------------

bool Search::holds(std::string_view value) const {
  return std::any_of(parts.begin(), parts.end(), [&](const auto& part) { return part->holds(value); });
}

std::vector<std::pair<std::size_t, std::size_t>> Search::spans(std::string_view text) const {
  Scratch own;
  Scratch* const mine = thread_scratch();
  Scratch& scratch = mine != nullptr ? *mine : own;
  Places& places = scratch.places;
  std::vector<Span>& found = scratch.found;
  found.clear();
  for (const auto& part : parts) part->spans(text, places, found);
  if (places.capacity() > (1u << 20)) Places().swap(places);
  if (found.empty()) return {};
  std::sort(found.begin(), found.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  // A base64 form hides the whole run it stands in, its padding too. Each
  // byte is read once: a run is read back no further than the last run's
  // end (where that run stopped), and a span inside a run already read
  // takes that run.
  std::size_t run_begin = 0, run_end = 0;  // the last run read
  for (Span& span : found) {
    if (!span.base64) continue;
    if (span.begin < run_end) {
      span.begin = run_begin;
      span.end = std::max(span.end, run_end);
      continue;
    }
    while (span.begin > run_end && is_base64_char(text[span.begin - 1])) --span.begin;
    while (span.end < text.size() && is_base64_char(text[span.end])) ++span.end;
    while (span.end < text.size() && text[span.end] == '=') ++span.end;
    run_begin = span.begin;
    run_end = span.end;
  }
  std::sort(found.begin(), found.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const Span& span : found) {
    if (!merged.empty() && span.begin <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, span.end);
    } else {
      merged.emplace_back(span.begin, span.end);
    }
  }
  return merged;
}

}  // namespace tarn::logs::held
