// The held values and their search. Values are held in parts, one a build:
// each part keeps its values sorted and searches every form of them (the
// automaton of the forms read through kFold, the automaton of values kFold
// would mostly pass over, the runs of values too long to hold whole). A
// search is the parts held so far; it is never changed once made, so a scrub
// reads it without a lock while the next one is built.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "logs/held/automaton.hpp"
#include "logs/held/runs.hpp"
#include "logs/held/spans.hpp"
#include "logs/held/wiping.hpp"

namespace tarn::logs::held {

// A set of values held in one build, and their search.
class Part {
 public:
  explicit Part(WipedVector<Bytes> values);

  const WipedVector<Bytes>& values() const { return values_; }
  std::size_t bytes() const { return bytes_; }
  std::size_t forms() const { return forms_; }

  bool holds(std::string_view value) const;
  // Adds the spans of `text` to hide to `out`, unsorted.
  void spans(std::string_view text, Places& places, std::vector<Span>& out) const;

 private:
  WipedVector<Bytes> values_;  // sorted
  std::size_t bytes_ = 0;
  std::size_t forms_ = 0;
  std::unique_ptr<Automaton> folded_;  // forms read through kFold
  std::unique_ptr<Automaton> exact_;   // values mostly passed over by kFold: forms as they are
  std::unique_ptr<Runs> runs_;         // values longer than kLongestWholeValue
};

// The parts held so far, each built once: a value held later is built
// apart into a small part beside the big ones, and parts of like size are
// built into one again, so a scrub reads few parts and a hold rebuilds
// little.
struct Search {
  std::vector<std::shared_ptr<const Part>> parts;

  bool holds(std::string_view value) const;
  // Where the held values (in any of their forms) occur in `text`, as
  // [begin, end) byte offsets in order; runs that overlap or touch are one,
  // and a base64 form's span is its whole base64 run with its padding.
  std::vector<std::pair<std::size_t, std::size_t>> spans(std::string_view text) const;
};

}  // namespace tarn::logs::held
