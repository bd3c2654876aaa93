// Values the host holds (logs/known_secrets.hpp) are hidden by both
// scrubbers before their rules run.
//
// Held values are hidden before the rules judge the text, so that no rule
// cuts one apart, except where a value is only part of what a rule hides
// whole: there the rule sees it as written ("http://127.0.0.1:5000/cb?x" is a
// link, whatever of it is held), and the text the rules wrote is searched for
// held values once more, so a value left in place that the rule did not
// hide is hidden then. A value left in place stays as written through the
// home-folder rewrite too: the search after the rules finds it as the search
// before them did, even when it holds the home folder.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logs/redact/text.hpp"

namespace tarn::logs::scrub {

using HeldSpans = std::vector<std::pair<std::size_t, std::size_t>>;

// `text` with each held span that `keep` does not leave in place replaced by
// `marker`; `kept` gets where the spans left in place stand in `out`.
template <class Keep>
void hide_held_spans(std::string_view text, const HeldSpans& held, std::string_view marker, Keep keep,
                     std::string& out, std::vector<Span>& kept) {
  out.clear();
  out.reserve(text.size());
  kept.clear();
  std::size_t copied = 0;
  for (const auto& [begin, end] : held) {
    if (keep(begin, end)) {
      const std::size_t at = out.size() + (begin - copied);
      kept.push_back({at, at + (end - begin)});
      continue;
    }
    out.append(text.substr(copied, begin - copied));
    out.append(marker);
    copied = end;
  }
  out.append(text.substr(copied));
}

// The home-folder rewrite of `text` outside the spans `kept` (in order): a
// held value left in place keeps the home folder it holds.
std::string rewrite_home_around(std::string_view text, const std::vector<Span>& kept,
                                std::optional<std::string_view> home);

// The span [begin, end) without white space that lies inside `spans` (in
// order), or none.
inline const Span* span_around(const std::vector<Span>& spans, std::size_t begin, std::size_t end) {
  const auto after = std::upper_bound(spans.begin(), spans.end(), begin,
                                      [](std::size_t p, const Span& span) { return p < span.begin; });
  if (after == spans.begin()) return nullptr;
  const Span& span = *std::prev(after);
  return end <= span.end ? &span : nullptr;
}

}  // namespace tarn::logs::scrub
