// Where the values the engine finds end: at the next blank, at the end of
// the line, at the quote that closes them, at what closes the print around
// them. Each finder remembers its last answer, so a row's values, asked for
// from left to right, cost one walk over the text per finder.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "logs/redact/text.hpp"
#include "util/text.hpp"

namespace tarn::logs::scrub {

// White space at i, read as the code point that starts there.
inline bool space_starts_at(std::string_view s, std::size_t i, std::size_t& next) {
  if (static_cast<unsigned char>(s[i]) < 0x80) {
    next = i + 1;
    return is_ascii_space(s[i]);
  }
  next = i;
  const auto cp = next_code_point(s, next);
  if (!cp) next = i + 1;
  return cp && is_unicode_space(*cp);
}

// Where values end. Each finder remembers its last answer: a later question
// from a point before that answer has the same answer, so one row's values,
// asked for from left to right, cost one walk over the text per finder,
// however many of them there are and however far each runs.
class ValueEnds {
 public:
  explicit ValueEnds(std::string_view s) : s_(s) {}

  // The next white space.
  std::size_t blank(std::size_t from) {
    return remembered(blank_, from, [&](std::size_t i, std::size_t& next) { return space_starts_at(s_, i, next); });
  }

  // The end of the line: a real line break, or one written as "\r" or "\n".
  std::size_t line(std::size_t from) {
    return remembered(line_, from, [&](std::size_t i, std::size_t& next) {
      next = i + 1;
      return is_line_break_byte(s_[i]) || (s_[i] == '\\' && i + 1 < s_.size() && (s_[i + 1] == 'n' || s_[i + 1] == 'r'));
    });
  }

  // The end of the line without the blanks before it, or `from` when only
  // blanks follow. The trimmed end of a line is kept with the line's end:
  // every value found inside a value that runs to its line's end asks for
  // the same line, and walking back over its trailing blanks each time
  // would cost the square of a long run of them.
  std::size_t line_trimmed(std::size_t from) {
    const std::size_t end = line(from);
    if (trimmed_.line_end != end || from < trimmed_.asked) {
      std::size_t at = end;
      while (at > from && (s_[at - 1] == ' ' || s_[at - 1] == '\t')) --at;
      trimmed_ = {end, from, at};
    }
    // Only blanks stand in [trimmed_.at, end), and before it the text ends
    // in no blank, or the walk stopped at the first question.
    return std::max(from, trimmed_.at);
  }

  // The ">" that closes a repr, or the end of the line.
  std::size_t angle(std::size_t from) {
    return remembered(angle_, from, [&](std::size_t i, std::size_t& next) {
      next = i + 1;
      return s_[i] == '>' || is_line_break_byte(s_[i]);
    });
  }

  // The "<" of the next tag, or the end of the line.
  std::size_t element(std::size_t from) {
    return remembered(element_, from, [&](std::size_t i, std::size_t& next) {
      next = i + 1;
      return s_[i] == '<' || is_line_break_byte(s_[i]);
    });
  }

  // Where an unquoted cookie value ends: white space, or a byte no cookie
  // value holds (a quote, ",", ";", a backslash), or one that closes the
  // print around it (">", "]", ")", "}").
  std::size_t cookie(std::size_t from) {
    return remembered(cookie_, from, [&](std::size_t i, std::size_t& next) {
      if (std::string_view("\"',;\\>])}").find(s_[i]) != std::string_view::npos) {
        next = i + 1;
        return true;
      }
      return space_starts_at(s_, i, next);
    });
  }

  // The "]" that closes a list, or the end of the line.
  std::size_t bracket(std::size_t from) {
    return remembered(bracket_, from, [&](std::size_t i, std::size_t& next) {
      next = i + 1;
      return s_[i] == ']' || is_line_break_byte(s_[i]);
    });
  }

  // The end of a value opened by `quote` after `escapes` backslashes: just
  // before the same quote after exactly as many backslashes, or a real line
  // break. Escape levels past kDeepest are not told apart: such a value runs
  // to its line's end.
  std::size_t quoted(std::size_t from, char quote, std::size_t escapes) {
    if (escapes > kDeepest) return line_break(from);
    Memo& memo = quoted_[quote == '"' ? 0 : 1][escapes];
    const std::size_t at = remembered(memo, from, [&](std::size_t i, std::size_t& next) {
      next = i + 1;
      if (is_line_break_byte(s_[i])) return true;
      if (s_[i] != quote) return false;
      std::size_t run = 0;
      while (run < i && run <= escapes && s_[i - 1 - run] == '\\') ++run;
      return run == escapes;
    });
    if (at < s_.size() && s_[at] == quote) return std::max(from, at - escapes);
    return at;
  }

  // Where a shell ends the word that starts at `from`: at white space outside
  // quotes or a line break written as text; a quote runs to its mate (or the
  // line's end). Not remembered: a
  // row whose values end so goes on after the value, never inside it.
  std::size_t shell_word(std::size_t from) const {
    std::size_t i = from;
    while (i < s_.size() && !is_line_break_byte(s_[i])) {
      const char c = s_[i];
      if (c == '\\' && i + 1 < s_.size() && (s_[i + 1] == 'n' || s_[i + 1] == 'r')) break;  // "\r\n" as text
      if (c == '"' || c == '\'') {
        ++i;
        while (i < s_.size() && !is_line_break_byte(s_[i]) && s_[i] != c) i += (c == '"' && s_[i] == '\\') ? 2 : 1;
        if (i < s_.size() && s_[i] == c) ++i;
        continue;
      }
      std::size_t next = i;
      if (space_starts_at(s_, i, next)) break;
      i = c == '\\' ? i + 2 : next;
    }
    return std::min(i, s_.size());
  }

 private:
  static constexpr std::size_t kDeepest = 3;
  struct Memo {
    std::size_t from = std::string_view::npos;
    std::size_t found = 0;
  };

  template <class Stop>
  std::size_t remembered(Memo& memo, std::size_t from, Stop stop) {
    if (memo.from != std::string_view::npos && from >= memo.from && from <= memo.found) return memo.found;
    std::size_t i = from;
    while (i < s_.size()) {
      std::size_t next = i + 1;
      if (stop(i, next)) break;
      i = next;
    }
    memo = {from, i};
    return i;
  }

  std::size_t line_break(std::size_t from) {
    return remembered(break_, from, [&](std::size_t i, std::size_t& next) {
      next = i + 1;
      return is_line_break_byte(s_[i]);
    });
  }

  struct Trimmed {
    std::size_t line_end = std::string_view::npos;
    std::size_t asked = 0;  // the first `from` of this line's walk
    std::size_t at = 0;     // where the walk stopped
  };

  std::string_view s_;
  Memo blank_, line_, angle_, element_, bracket_, cookie_, break_;
  Trimmed trimmed_;
  std::array<std::array<Memo, kDeepest + 1>, 2> quoted_;
};

}  // namespace tarn::logs::scrub
