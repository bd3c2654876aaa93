// redact_secrets: the word rules (words.hpp) over a text whose credential
// values the engine has found (engine.hpp), after the values the host holds
// and the home folder; and the vocabulary the scrubbers' tests are made of.
#include "logs/redact.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "logs/known_secrets.hpp"
#include "logs/redact/engine.hpp"
#include "logs/redact/held.hpp"
#include "logs/redact/log_text.hpp"
#include "logs/redact/records.hpp"
#include "logs/redact/rows.hpp"
#include "logs/redact/text.hpp"
#include "logs/redact/words.hpp"
#include "paths/paths.hpp"
#include "util/text.hpp"

namespace tarn::logs {

using namespace scrub;

namespace {

// Where the words of `s` lie, cut at white space as redact_secrets cuts them.
std::vector<Span> word_spans(std::string_view s) {
  std::vector<Span> words;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const auto cp = next_code_point(s, pos);
    if (!cp) {
      pos = at + 1;
    } else if (is_unicode_space(*cp)) {
      if (at > start) words.push_back({start, at});
      start = pos;
    }
  }
  if (start < s.size()) words.push_back({start, s.size()});
  return words;
}

// redact_secrets: a held value inside a word that the word rules alone hide
// whole (a link, an address, a long token) is left to them.
void hide_held_for_words(std::string_view text, const HeldSpans& held, std::string& out, std::vector<Span>& kept) {
  const std::vector<Span> words = word_spans(text);
  // Each word is judged once, however many held values it holds.
  const Span* judged_word = nullptr;
  bool hidden_whole = false;
  hide_held_spans(text, held, kRedacted, [&](std::size_t begin, std::size_t end) {
    const Span* word = span_around(words, begin, end);
    if (word == nullptr || (word->begin == begin && word->end == end)) return false;
    if (word != judged_word) {
      const std::string judged = judge_word(PreviousWord{}, text.substr(word->begin, word->end - word->begin), false);
      judged_word = word;
      hidden_whole = judged == "[url]" || judged == "[email]" || judged == kRedacted;
    }
    return hidden_whole;
  }, out, kept);
}

}  // namespace

std::vector<std::string> scrubber_vocabulary() {
  std::vector<std::string> words(kPunctuation.begin(), kPunctuation.end());
  for (const ShapeRow& row : shape_rows()) words.insert(words.end(), row.words.begin(), row.words.end());
  words.insert(words.end(), kRecordWords.begin(), kRecordWords.end());
  words.insert(words.end(), kCookieMembers.begin(), kCookieMembers.end());
  words.insert(words.end(), kLinkPrefixes.begin(), kLinkPrefixes.end());
  words.insert(words.end(), kHandWrittenTriggers.begin(), kHandWrittenTriggers.end());
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

std::string redact_secrets(std::string_view text) {
  const auto home = paths::home_dir_text();
  return redact_secrets(text, home ? std::optional<std::string_view>(*home) : std::nullopt);
}

std::string redact_secrets(std::string_view text, std::optional<std::string_view> home) {
  // The values the host holds go first, before anything judges the words.
  std::string unheld;
  std::vector<Span> kept;  // held values left to the word rules
  if (const HeldSpans held = held_secret_spans(text); !held.empty()) {
    hide_held_for_words(text, held, unheld, kept);
    text = unheld;
  }
  const bool held_left = !kept.empty();
  const std::string rewritten = rewrite_home_around(text, kept, home);
  const std::string_view rest = rewritten;
  std::string out;
  out.reserve(rest.size());
  bool after_key_word = false;
  std::vector<Span> prose;
  const std::vector<Span> header_values = credential_values(rest, &prose);
  std::size_t next_prose = 0;  // the first prose span not yet behind the word
  std::size_t next_value = 0;  // the first header value not yet behind the word
  PreviousWord previous_word;
  std::size_t word_start = 0;
  std::size_t pos = 0;
  // The word's text outside credential values is judged on its own; each part
  // inside one becomes "[redacted]". An empty word inside a value counts as
  // part of it. A part that the rules hide whole ("TOKEN=" before its value)
  // and the value beside it make one "[redacted]".
  const auto judge_around_values = [&](std::size_t word_end) {
    const std::size_t word_out = out.size();
    const auto hide = [&] {
      if (out.size() - word_out < kRedacted.size() || !std::string_view(out).ends_with(kRedacted)) out += kRedacted;
    };
    const auto judge_part = [&](std::string_view part) {
      const std::string judged = judge_word(previous_word, part, false);
      if (judged == kRedacted) {
        hide();
      } else {
        out += judged;
      }
    };
    std::size_t at = word_start;
    for (std::size_t k = next_value; k < header_values.size(); ++k) {
      const Span& value = header_values[k];
      if (value.begin >= std::max(word_end, word_start + 1)) break;
      if (value.begin > at) judge_part(rest.substr(at, value.begin - at));
      hide();
      at = std::max(at, std::min(value.end, word_end));
      if (value.end > word_end) break;
    }
    const std::string_view tail = rest.substr(at, word_end - at);
    if (!tail.empty()) judge_part(tail);
    return !tail.empty() && next_is_value(previous_word, previous_word_of(tail), tail, false);
  };
  const auto finish_word = [&](std::size_t word_end, std::size_t piece_end) {
    const std::string_view word = rest.substr(word_start, word_end - word_start);
    const std::string_view separator = rest.substr(word_end, piece_end - word_end);
    PreviousWord current = previous_word_of(word);
    while (next_value < header_values.size() && header_values[next_value].end <= word_start) ++next_value;
    const bool in_value = next_value < header_values.size() &&
                          header_values[next_value].begin < std::max(word_end, word_start + 1);
    // A value that the word after a key word opens (after its quote and
    // string prefix, b'...') is hidden as found, so the quote and what
    // follows the value stay.
    const bool opens_value =
        in_value && word.substr(0, header_values[next_value].begin - std::min(header_values[next_value].begin, word_start))
                            .find_first_not_of("\"'\\bBuUrRfF") == std::string_view::npos;
    while (next_prose < prose.size() && prose[next_prose].end <= word_start) ++next_prose;
    const bool in_prose = !in_value && !word.empty() && next_prose < prose.size() &&
                          prose[next_prose].begin <= word_start && word_end <= prose[next_prose].end;
    if (word.empty() && !in_value) {
      // A run of white space is one separator: the empty word between two
      // blanks is no word, and a key word's value is the next real one.
    } else if (in_prose) {
      // Prose after a weak key word is neither its value nor a key word.
      out += judge_word(previous_word, word, false, /*glued_values=*/false);
      after_key_word = false;
    } else if (after_key_word && is_separator_word(word)) {
      // Separators between a key word and its value ("=", a quoted "=", ",")
      // are hidden with it and keep the value to come.
      out += judge_word(previous_word, word, true);
    } else if (in_value && after_key_word && !opens_value) {
      out += "[redacted]";
      after_key_word = false;
    } else if (in_value) {
      after_key_word = judge_around_values(word_end);
    } else {
      if (after_key_word && names_no_secret(previous_word.folded, word)) after_key_word = false;
      out += judge_word(previous_word, word, after_key_word);
      after_key_word = next_is_value(previous_word, current, word, after_key_word);
    }
    out.append(separator);  // unchanged
    if (!word.empty()) previous_word = std::move(current);
    word_start = piece_end;
  };
  while (pos < rest.size()) {
    const std::size_t start = pos;
    const auto cp = next_code_point(rest, pos);
    if (!cp) {
      pos = start + 1;
      continue;
    }
    if (is_unicode_space(*cp)) finish_word(start, pos);
  }
  if (word_start < rest.size()) finish_word(rest.size(), rest.size());
  if (std::string again; held_left && hide_held_secrets(out, kRedacted, again)) return again;
  return out;
}

}  // namespace tarn::logs
