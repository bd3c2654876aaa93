// What a search of the held values finds in a text: spans to hide, gathered
// as they are found.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn::logs::held {

struct Span {
  std::size_t begin, end;
  bool base64;  // a base64 form's: it hides the whole run it stands in
};

// Adds `span` to `out`, as one with the spans at its end that it overlaps
// or touches: a text full of a value's matches keeps few spans.
inline void add_span(std::vector<Span>& out, Span span) {
  while (!out.empty() && span.begin <= out.back().end && out.back().begin <= span.end) {
    span.begin = std::min(span.begin, out.back().begin);
    span.end = std::max(span.end, out.back().end);
    span.base64 = span.base64 || out.back().base64;
    out.pop_back();
  }
  out.push_back(span);
}

// Where each byte read through a map stood in the text.
using Places = std::vector<std::uint32_t>;

}  // namespace tarn::logs::held
