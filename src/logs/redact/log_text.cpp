// redact_log_text and redact_log_lines, and their passes (see log_text.hpp).
#include "logs/redact.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "logs/known_secrets.hpp"
#include "logs/redact/engine.hpp"
#include "logs/redact/headers.hpp"
#include "logs/redact/held.hpp"
#include "logs/redact/log_text.hpp"
#include "logs/redact/recent.hpp"
#include "logs/redact/text.hpp"
#include "logs/redact/words.hpp"
#include "util/text.hpp"

namespace tarn::logs {

using namespace scrub;

namespace {

// `s` with each of `spans` (in order, not overlapping) replaced by `marker`.
std::string replace_spans(std::string_view s, const std::vector<Span>& spans, std::string_view marker) {
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  for (const Span& span : spans) {
    out.append(s.substr(copied, span.begin - copied));
    out.append(marker);
    copied = span.end;
  }
  out.append(s.substr(copied));
  return out;
}

void decode(std::string_view text, Chars& out) {
  out.clear();
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (const auto cp = next_code_point(text, pos)) {
      out.push_back(*cp);
    } else {
      out.push_back(kRawByte + static_cast<unsigned char>(text[start]));
      pos = start + 1;
    }
  }
}

std::string encode(const Chars& chars) {
  std::string out;
  out.reserve(chars.size());
  for (const char32_t c : chars) {
    if (c >= kRawByte) {
      out += static_cast<char>(c - kRawByte);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

void append_marker(Chars& out, std::u32string_view marker) { out.insert(out.end(), marker.begin(), marker.end()); }

constexpr std::u32string_view kUrlMarker = U"\u00ABurl\u00BB";
constexpr std::u32string_view kEmailMarker = U"\u00ABemail\u00BB";
constexpr std::u32string_view kRedactedMarker = U"\u00ABredacted\u00BB";
constexpr std::u32string_view kSymMarker = U"\u00ABsym\u00BB";

bool is_word(char32_t c) { return c < kRawByte && (c == U'_' || is_unicode_alphanumeric(c)); }
bool is_space(char32_t c) { return c < kRawByte && is_unicode_space(c); }
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_alpha(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_alnum(char32_t c) { return is_digit(c) || is_alpha(c); }
bool is_capital(char32_t c) { return c >= U'A' && c <= U'Z'; }

// Word character before position p (the start of the line is not one).
bool word_before(const Chars& s, std::size_t p) { return p > 0 && is_word(s[p - 1]); }
// Word character at position p (the end of the line is not one).
bool word_at(const Chars& s, std::size_t p) { return p < s.size() && is_word(s[p]); }
bool boundary_at(const Chars& s, std::size_t p) { return word_before(s, p) != word_at(s, p); }

bool starts_with_at(const Chars& s, std::size_t i, std::string_view prefix) {
  if (s.size() - i < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    if (s[i + k] != static_cast<char32_t>(prefix[k])) return false;
  }
  return true;
}

bool ends_link(char32_t c) {
  return is_space(c) || c == U'"' || c == U'\'' || c == U')' || c == U'<' || c == U'>' || c == U']';
}


// The length of the link that starts at i, or 0.
std::size_t link_length(const Chars& s, std::size_t i) {
  if (word_before(s, i)) return 0;  // glued to a word on its left
  for (const std::string_view prefix : kLinkPrefixes) {
    if (!starts_with_at(s, i, prefix)) continue;
    std::size_t end = i + prefix.size();
    while (end < s.size() && !ends_link(s[end])) ++end;
    // A backslash that ends the line continues a shell command on the next.
    if (end == s.size() && end > i + prefix.size() && s[end - 1] == U'\\') --end;
    return end > i + prefix.size() ? end - i : 0;  // a bare prefix is no link
  }
  return 0;
}

void replace_links(const Chars& s, Chars& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t length = link_length(s, i)) {
      append_marker(out, kUrlMarker);
      i += length;
    } else {
      out.push_back(s[i++]);
    }
  }
}

// `s` with each of `spans` (in order, not overlapping) replaced by `marker`.
void replace_spans(const Chars& s, const std::vector<Span>& spans, std::u32string_view marker, Chars& out) {
  out.clear();
  std::size_t copied = 0;
  for (const Span& span : spans) {
    out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(copied), s.begin() + static_cast<std::ptrdiff_t>(span.begin));
    append_marker(out, marker);
    copied = span.end;
  }
  out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(copied), s.end());
}

bool is_local_part_char(char32_t c) {
  return is_alnum(c) || c == U'.' || c == U'_' || c == U'%' || c == U'+' || c == U'-';
}
bool is_domain_char(char32_t c) { return is_alnum(c) || c == U'.' || c == U'-'; }

void replace_emails(const Chars& s, Chars& out) {
  std::vector<Span> found;
  std::size_t previous_end = 0;
  for (std::size_t at = 0; at < s.size(); ++at) {
    if (s[at] != U'@') continue;
    std::size_t begin = at;
    while (begin > 0 && is_local_part_char(s[begin - 1])) --begin;
    if (begin == at || begin < previous_end) continue;
    std::size_t run_end = at + 1;
    while (run_end < s.size() && is_domain_char(s[run_end])) ++run_end;
    if (run_end - (at + 1) < 2) continue;
    // The rightmost dot, at least one character after the "@", followed by
    // two or more letters inside the run.
    std::size_t end = 0;
    for (std::size_t dot = run_end - 1; dot >= at + 2; --dot) {
      if (s[dot] != U'.') continue;
      std::size_t letters_end = dot + 1;
      while (letters_end < run_end && is_alpha(s[letters_end])) ++letters_end;
      if (letters_end - (dot + 1) >= 2) {
        end = letters_end;
        break;
      }
    }
    if (end == 0) continue;
    found.push_back({begin, end});
    previous_end = end;
  }
  replace_spans(s, found, kEmailMarker, out);
}

// Base64 and its URL-safe form: a run of letters, digits, "-", "_", "/",
// "+" and "=" that holds one of the last three, 32 or more long, with a
// letter and a digit, and either "+" or "=" or capitals beside small letters
// (a folder path is seldom written so) is one token, hidden whole before the
// passes below cut it at "/" and "+".
bool is_base64_char(char32_t c) { return is_alnum(c) || c == U'-' || c == U'_' || c == U'/' || c == U'+' || c == U'='; }

// `s` with each whole run of `in_run` characters that `hides` judges a token
// replaced by one marker.
template <class InRun, class Hides>
void replace_runs(const Chars& s, Chars& out, InRun in_run, Hides hides) {
  out.clear();
  std::size_t i = 0;
  while (i < s.size()) {
    if (!in_run(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && in_run(s[end])) ++end;
    const std::u32string_view run(s.data() + i, end - i);
    if (hides(run)) {
      append_marker(out, kRedactedMarker);
    } else {
      out.insert(out.end(), run.begin(), run.end());
    }
    i = end;
  }
}

void replace_base64_runs(const Chars& s, Chars& out) {
  replace_runs(s, out, is_base64_char, [](std::u32string_view run) {
    if (run.size() < 32 || is_path_of_words(run)) return false;
    bool digit = false, capital = false, small = false, slash = false, plus_or_pad = false;
    for (const char32_t c : run) {
      digit = digit || is_digit(c);
      capital = capital || is_capital(c);
      small = small || (c >= U'a' && c <= U'z');
      slash = slash || c == U'/';
      plus_or_pad = plus_or_pad || c == U'+' || c == U'=';
    }
    return digit && (capital || small) && (slash || plus_or_pad) && (plus_or_pad || (capital && small));
  });
}

bool is_token_run_char(char32_t c) { return is_alnum(c) || c == U'-'; }

// Tokens of 20 or more characters that begin and end on a word boundary,
// inside runs of letters, digits and "-", where the run from the token's
// start on holds a digit and a letter.
void replace_long_tokens(const Chars& s, Chars& out) {
  out.clear();
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_token_run_char(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t run_end = i;
    std::optional<std::size_t> last_digit, last_letter;
    while (run_end < s.size() && is_token_run_char(s[run_end])) {
      if (is_digit(s[run_end])) last_digit = run_end;
      if (is_alpha(s[run_end])) last_letter = run_end;
      ++run_end;
    }
    // Every token of this run ends at its farthest boundary.
    std::size_t farthest = 0;
    for (std::size_t p = run_end; p > i; --p) {
      if (boundary_at(s, p)) {
        farthest = p;
        break;
      }
    }
    for (std::size_t j = i; j < run_end;) {
      const bool candidate = is_alnum(s[j]) && !word_before(s, j);
      if (candidate && last_digit >= j && last_letter >= j && farthest >= j + 20) {
        append_marker(out, kRedactedMarker);
        j = farthest;
      } else {
        out.push_back(s[j++]);
      }
    }
    i = run_end;
  }
}

bool is_long_run_char(char32_t c) { return is_alnum(c) || c == U'_' || c == U'-'; }

void replace_long_runs(const Chars& s, Chars& out) {
  replace_runs(s, out, is_long_run_char, [](std::u32string_view run) {
    return run.size() >= 32 && std::any_of(run.begin(), run.end(), is_digit) && std::any_of(run.begin(), run.end(), is_alpha);
  });
}

// Upper-case words that are common in logs and are no market symbol.
constexpr std::array<std::string_view, 92> kKeptWords = {
    "INFO",    "DEBUG",   "WARN",    "WARNING", "ERROR",   "CRITICAL", "FATAL",     "TRACE",   "NOTSET",  "GET",
    "POST",    "PUT",     "DELETE",  "PATCH",   "HEAD",    "OPTIONS",  "HTTP",      "HTTPS",   "SSL",     "TLS",
    "TCP",     "UDP",     "DNS",     "URL",     "URI",     "API",      "SDK",       "CLI",     "RPC",     "JSON",
    "XML",     "HTML",    "CSV",     "PDF",     "UTF",     "ASCII",    "SHA",       "MD5",     "RSA",     "UUID",
    "JWT",     "OAUTH",   "PKCE",    "BASE64",  "MACOS",   "OSX",      "IOS",       "CPU",     "GPU",     "RAM",
    "PID",     "WAL",     "IPC",     "EACCES",  "ENOENT",  "EPIPE",    "EAGAIN",    "EEXIST",  "EINVAL",  "ETIMEDOUT",
    "SIGKILL", "SIGTERM", "SIGSEGV", "SIGABRT", "SIGINT",  "SIGPIPE",  "TARNAGENT", "READY",   "RESEARCH", "PAPER",
    "LIVE",    "MODE",    "OFF",     "ONLY",    "NONE",    "NULL",     "TRUE",      "FALSE",   "YES",     "IPO",
    "LLM",     "ENV",     "KEY",     "NSE",     "BSE",     "INR",      "USD",       "EUR",     "GBP",     "IST",
    "UTC",     "GMT"};

bool is_symbol_char(char32_t c) { return is_capital(c) || is_digit(c) || c == U'&'; }

// A run of capitals, digits and "&" is a symbol of at most this many.
constexpr std::size_t kLongestSymbol = 20;

// The symbol-like run s[begin, end) stays as written: a word common in logs,
// or a key word in capitals ("PASSWORD=", "SECRET:"), so that redact_secrets
// still sees what follows it as a value. `known` keeps the answers of one
// text.
bool symbol_stays(const Chars& s, std::size_t begin, std::size_t end, Recent<bool>& known) {
  std::array<char, kLongestSymbol> bytes;
  for (std::size_t i = begin; i < end; ++i) bytes[i - begin] = static_cast<char>(s[i]);  // capitals, digits, "&"
  const std::string_view word(bytes.data(), end - begin);
  if (const bool* stays = known.find(word)) return *stays;
  const bool stays = std::find(kKeptWords.begin(), kKeptWords.end(), word) != kKeptWords.end() || is_key_word(word);
  known.keep(word, stays);
  return stays;
}

void replace_symbols(const Chars& s, Chars& out) {
  out.clear();
  Recent<bool> stays;
  std::size_t i = 0;
  while (i < s.size()) {
    // A header's name in capitals ("SET-COOKIE:", "AUTHORIZATION =") stays
    // readable.
    if (const std::size_t header = is_capital(s[i]) ? header_name_end(s, i) : 0;
        header != 0 && header_separator_end(s, header) != 0) {
      out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(header));
      i = header;
      continue;
    }
    if (is_capital(s[i]) && !word_before(s, i)) {
      std::size_t run = 0;
      while (run < kLongestSymbol && i + run < s.size() && is_symbol_char(s[i + run])) ++run;
      std::size_t length = 0;
      for (std::size_t k = run; k >= 3; --k) {
        if (boundary_at(s, i + k)) {
          length = k;
          break;
        }
      }
      if (length > 0) {
        if (symbol_stays(s, i, i + length, stays)) {
          out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(i + length));
        } else {
          append_marker(out, kSymMarker);
        }
        i += length;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
}

// redact_log_text: a held value inside a link is left to the link pass.
void hide_held_for_links(std::string_view line, const HeldSpans& held, std::string& out, std::vector<Span>& kept) {
  Chars chars;
  decode(line, chars);
  std::vector<std::size_t> byte_at;  // where each character begins in `line`, and the line's end
  byte_at.reserve(chars.size() + 1);
  for (std::size_t pos = 0; pos < line.size();) {
    byte_at.push_back(pos);
    const std::size_t start = pos;
    if (!next_code_point(line, pos)) pos = start + 1;
  }
  byte_at.push_back(line.size());
  std::vector<Span> links;
  for (std::size_t i = 0; i < chars.size();) {
    if (const std::size_t length = link_length(chars, i)) {
      links.push_back({byte_at[i], byte_at[i + length]});
      i += length;
    } else {
      ++i;
    }
  }
  hide_held_spans(line, held, "\u00ABredacted\u00BB", [&](std::size_t begin, std::size_t end) {
    const Span* link = span_around(links, begin, end);
    return link != nullptr && !(link->begin == begin && link->end == end);
  }, out, kept);
}

}  // namespace

std::string redact_log_text(std::string_view line, std::optional<std::string_view> home) {
  // Every credential value becomes one marker; values begin and end at ASCII
  // characters or the line's end, so no character is cut.
  // The passes write into two buffers in turn.
  std::string unheld;
  std::vector<Span> kept;  // held values left to the link pass
  if (const HeldSpans held = held_secret_spans(line); !held.empty()) {
    hide_held_for_links(line, held, unheld, kept);
    line = unheld;
  }
  const bool held_left = !kept.empty();
  const std::string rewritten = rewrite_home_around(line, kept, home);
  Chars one, other;
  decode(replace_spans(rewritten, credential_values(rewritten), "\u00ABredacted\u00BB"), one);
  other.reserve(one.size());
  replace_links(one, other);
  replace_emails(other, one);
  replace_base64_runs(one, other);
  replace_long_tokens(other, one);
  replace_long_runs(one, other);
  replace_symbols(other, one);
  std::string out = encode(one);
  if (std::string again; held_left && hide_held_secrets(out, "\u00ABredacted\u00BB", again)) return again;
  return out;
}

std::string redact_log_lines(std::string_view text, std::optional<std::string_view> home) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (!contains(line, " tarnagent.tools ") && !contains(line, " tarnagent.browser ")) {
      if (!first) out += '\n';
      out += redact_log_text(line, home);
      first = false;
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

}  // namespace tarn::logs
