// The search of held values too long to hold whole.
//
// A value longer than kLongestWholeValue is indexed by every run of 8 bytes
// of its forms (as read through kFold). One run is no evidence: a
// long value's 8-byte runs include many a word of prose. Text is hidden where
// runs that match it follow each other byte by byte over kRunHidden bytes of
// it or more (with the blanks and backslashes between and beside them, less
// the blank that parts two words), so any 16 bytes of a form in a row are
// hidden and a word the value merely shares is not. A chain of runs of one
// byte repeated only ("========", "00000000") hides nothing: a rule of "="
// or a row of zeros in a log is no piece of a secret.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "logs/held/forms.hpp"
#include "logs/held/spans.hpp"
#include "logs/held/wiping.hpp"

namespace tarn::logs::held {

class Runs {
 public:
  // Indexes the runs of `forms` (read through kFold) and frees them.
  explicit Runs(std::vector<Form>& forms);

  // Adds the spans of `text` to hide to `out`; `places` as the automaton's.
  void spans(std::string_view text, Places& places, std::vector<Span>& out) const;

 private:
  // How many of the `blanks` and `backslashes` beside a chain count toward
  // its extent: a value printed escaped has its backslashes at its ends too,
  // each counted, and a value printed spaced a blank, but one blank between
  // it and a word beside it is only the blank between two words ("in
  // certificate" is no 16 bytes of a PEM header's "BEGIN CERTIFICATE" in
  // " in certificate "), and many are an indent or padding: at most two
  // blanks count on each side, as a piece of a value may begin or end with
  // two of its own.
  static std::size_t beside(std::size_t blanks, std::size_t backslashes, bool word_beyond);
  static constexpr std::size_t kBlanksBeside = 2;

  bool holds(std::uint64_t run) const;

  static constexpr std::size_t kSeenBits = 1 << 20;
  WipedVector<std::uint64_t> runs_;
  std::array<std::uint64_t, kSeenBits / 64> seen_{};
};

}  // namespace tarn::logs::held
