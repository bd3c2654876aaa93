// The matches of one row's pattern in one text, found by RE2 in time linear
// in the text; the groups of a span that repeats are read once (see
// Matches). Shared by the engine's rows and the record members.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <re2/re2.h>

#include "logs/redact/recent.hpp"
#include "logs/redact/text.hpp"
#include "logs/redact/words.hpp"

namespace tarn::logs::scrub {

// Bytes, not UTF-8: every byte is one character, so text that is not UTF-8
// is matched like any other.
inline RE2::Options latin1_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

inline std::size_t offset_in(std::string_view s, const re2::StringPiece& part) {
  return static_cast<std::size_t>(part.data() - s.data());
}

// Where the name begins in a match of the key word row: after an opening
// "[" and blanks, and after a string prefix and quote.
inline std::size_t name_start_in(std::string_view match) {
  std::size_t i = 0;
  if (i < match.size() && match[i] == '[') {
    ++i;
    while (i < match.size() && (match[i] == ' ' || match[i] == '\t')) ++i;
  }
  std::size_t quote = i;
  while (quote < match.size() && quote < i + 2 && std::string_view("rRbBuUfF").find(match[quote]) != std::string_view::npos) {
    ++quote;
  }
  while (quote < match.size() && match[quote] == '\\') ++quote;
  if (quote < match.size() && (match[quote] == '"' || match[quote] == '\'')) i = quote + 1;
  return i;
}

// The end of the word of name characters that starts at `begin`.
// The end of the word of name characters that starts at `begin`.
inline std::size_t name_word_end(std::string_view text, std::size_t begin) {
  std::size_t end = begin;
  while (end < text.size() && is_name_char(text[end])) ++end;
  return end;
}

// A match and its groups; a group that took no part has no data.
constexpr std::size_t kMostGroups = 16;
using Groups = std::array<re2::StringPiece, kMostGroups>;

// The matches of one pattern in one text, from left to right. RE2 is asked
// only where each match lies, which its DFA answers in one pass; the groups
// are then read from that span alone, anchored at both ends, with the text
// around it as context for \b, ^ and $: RE2 reads them the same way once it
// has the span. A span of the same bytes with the same byte (or the text's
// edge) on either side has the same groups, so a text that repeats a shape
// has its groups read once; the answers are kept per pattern and thread
// across texts, since a log's lines repeat their shapes too, and a short
// line would otherwise pay for reading its groups every time.
//
// A row whose name may be two words (key_grammar) holds the bound on the
// first: where a match begins with a word longer than kLongestName and a
// blank, that word is no word before a name. The row's one-word pattern
// then matches there with the long word as the name, or the search goes on
// after it.
class Matches {
 public:
  Matches(const re2::RE2& re, std::string_view s) : Matches(re, nullptr, s) {}
  Matches(const re2::RE2& re, const re2::RE2* one_word, std::string_view s)
      : re_(re),
        one_word_(one_word),
        s_(s),
        wanted_(std::min<int>(1 + re.NumberOfCapturingGroups(), kMostGroups)),
        thread_table_(thread_table(re)),
        own_table_(thread_table_ == nullptr ? std::make_unique<SpanTable>() : nullptr),
        read_(thread_table_ != nullptr ? *thread_table_ : *own_table_) {}

  // The first match that starts at `from` or later and ends by `until`;
  // false when there is none.
  bool next(std::size_t from, Groups& groups, std::size_t until = std::string_view::npos) {
    const std::optional<re2::StringPiece> whole = find(from, until);
    return whole && read(*whole, from, until, groups);
  }

  // Where the first match that starts at `from` or later and ends by `until`
  // lies; none when there is none.
  std::optional<re2::StringPiece> find(std::size_t from, std::size_t until = std::string_view::npos) {
    const re2::StringPiece text(s_.data(), s_.size());
    until = std::min(until, s_.size());
    re2::StringPiece whole;
    for (;;) {
      if (from > until || !search(text, from, until, whole)) return std::nullopt;
      const std::size_t long_word_end = one_word_ != nullptr ? end_of_long_first_word(whole) : 0;
      if (long_word_end == 0) return whole;
      const std::size_t start = offset_in(s_, whole);
      if (one_word_->Match(text, start, until, RE2::ANCHOR_START, &whole, 1)) return whole;
      from = start + long_word_end + 1;
    }
  }

  // The groups of the match `whole` that find answered for `from` and
  // `until`; false only if RE2 goes back on it.
  bool read(const re2::StringPiece& whole, std::size_t from, std::size_t until, Groups& groups) {
    const re2::StringPiece text(s_.data(), s_.size());
    until = std::min(until, s_.size());
    const std::size_t begin = offset_in(s_, whole);
    const std::size_t end = begin + whole.size();
    std::array<char, SpanTable::kLongestKey> key;
    const std::size_t key_size = 4 + whole.size();
    if (key_size <= key.size()) {
      key[0] = begin == 0 ? '\0' : s_[begin - 1];
      key[1] = static_cast<char>((begin == 0 ? 1 : 0) | (end == s_.size() ? 2 : 0));
      key[2] = end == s_.size() ? '\0' : s_[end];
      key[3] = static_cast<char>(wanted_);
      std::memcpy(key.data() + 4, whole.data(), whole.size());
      if (const Spans* known = read_.find({key.data(), key_size})) {
        for (int g = 0; g < wanted_; ++g) {
          const auto [at, size] = (*known)[static_cast<std::size_t>(g)];
          groups[static_cast<std::size_t>(g)] = at < 0 ? re2::StringPiece() : re2::StringPiece(s_.data() + begin + at, static_cast<std::size_t>(size));
        }
        return true;
      }
    }
    if (!re_.Match(text, begin, end, RE2::ANCHOR_BOTH, groups.data(), wanted_) &&
        !(one_word_ != nullptr && one_word_->Match(text, begin, end, RE2::ANCHOR_BOTH, groups.data(), wanted_))) {
      // Not expected: one of them has just matched there. Search as before.
      return re_.Match(text, from, until, RE2::UNANCHORED, groups.data(), wanted_);
    }
    if (key_size <= key.size()) {
      Spans spans;
      for (int g = 0; g < wanted_; ++g) {
        const re2::StringPiece& group = groups[static_cast<std::size_t>(g)];
        spans[static_cast<std::size_t>(g)] = group.data() == nullptr
                                                 ? std::pair<std::int8_t, std::int8_t>{-1, 0}
                                                 : std::pair<std::int8_t, std::int8_t>{static_cast<std::int8_t>(offset_in(s_, group) - begin),
                                                                                       static_cast<std::int8_t>(group.size())};
      }
      read_.keep({key.data(), key_size}, spans);
    }
    return true;
  }

 private:
  // Where each group lies from the match's start, -1 for none.
  using Spans = std::array<std::pair<std::int8_t, std::int8_t>, kMostGroups>;
  // 1,024 slots of about 100 bytes for each pattern a thread has used on a
  // text that repeats a shape.
  using SpanTable = Recent<Spans, 10>;

  // The tables of this thread, by pattern (the patterns are made once and
  // live as long as the process). A thread's objects end with it, and a
  // logger's own may still scrub a line after these are gone: that scrub
  // keeps a table of its own, told by a flag that is never destroyed.
  struct ThreadTables {
    std::unordered_map<const re2::RE2*, SpanTable> by_pattern;
    ~ThreadTables() { ended = true; }
    static inline thread_local bool ended = false;  // trivially destroyed: readable to the thread's end
  };
  static SpanTable* thread_table(const re2::RE2& re) {
    if (ThreadTables::ended) return nullptr;
    thread_local ThreadTables tables;
    return &tables.by_pattern[&re];
  }

  // The leftmost match in text[from, until). Where matches lie end to end
  // (a value that is itself a name, "pwd pwd pwd"), the next one most often
  // starts just where the search does, and a search anchored there needs
  // only RE2's forward pass: the leftmost match is the one starting at
  // `from` whenever one does. So after a match that began at its search's
  // start, the next search is tried anchored first.
  bool search(const re2::StringPiece& text, std::size_t from, std::size_t until, re2::StringPiece& whole) {
    if (dense_ && re_.Match(text, from, until, RE2::ANCHOR_START, &whole, 1)) return true;
    if (!re_.Match(text, from, until, RE2::UNANCHORED, &whole, 1)) return false;
    dense_ = offset_in(s_, whole) == from;
    return true;
  }

  // Where the first word of `span` ends when it is longer than kLongestName
  // and a blank follows it; 0 otherwise.
  static std::size_t end_of_long_first_word(const re2::StringPiece& span) {
    if (span.size() <= kLongestName) return 0;
    const std::string_view text(span.data(), span.size());
    const std::size_t begin = name_start_in(text);
    const std::size_t end = name_word_end(text, begin);
    const bool blank_after = end < text.size() && (text[end] == ' ' || text[end] == '\t');
    return end - begin > kLongestName && blank_after ? end : 0;
  }

  const re2::RE2& re_;
  const re2::RE2* one_word_;
  std::string_view s_;
  int wanted_;
  SpanTable* thread_table_;               // none once the thread's tables have ended
  std::unique_ptr<SpanTable> own_table_;  // then this scrub's own
  SpanTable& read_;
  bool dense_ = false;  // the last search's match began where it started
};

}  // namespace tarn::logs::scrub
