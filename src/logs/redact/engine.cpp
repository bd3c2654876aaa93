// The engine (see engine.hpp): each row compiled once, its matches read,
// its name judged and its value's end found.
#include "logs/redact/engine.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <re2/re2.h>

#include "logs/redact/headers.hpp"
#include "logs/redact/matches.hpp"
#include "logs/redact/recent.hpp"
#include "logs/redact/records.hpp"
#include "logs/redact/rows.hpp"
#include "logs/redact/value_ends.hpp"
#include "logs/redact/words.hpp"

namespace tarn::logs::scrub {
namespace {

struct CompiledRow {
  const ShapeRow* row;
  std::unique_ptr<re2::RE2> re;
  std::unique_ptr<re2::RE2> one_word;  // the row's pattern with no word before a name, when it has one
  // Group numbers, 0 when the pattern has none.
  int name = 0, arg = 0, open = 0, name_quote = 0, separator = 0, gap = 0, comma = 0, blanks = 0;
  int link = 0, link_separator = 0, for_separator = 0;
};

// Made once and never destroyed (as every table the scrubbers read): a
// thread that logs while static objects are torn down at exit still finds it.
const std::vector<CompiledRow>& compiled_rows() {
  static const std::vector<CompiledRow>& compiled = *new std::vector<CompiledRow>([] {
    std::vector<CompiledRow> out;
    for (const ShapeRow& row : shape_rows()) {
      CompiledRow c{&row, std::make_unique<re2::RE2>(row.pattern, latin1_options())};
      if (!row.one_word.empty()) c.one_word = std::make_unique<re2::RE2>(row.one_word, latin1_options());
      if (!c.re->ok() || (c.one_word && !c.one_word->ok())) std::abort();  // a row of ours that does not compile
      const auto& groups = c.re->NamedCapturingGroups();
      const auto group = [&](const char* name) {
        const auto found = groups.find(name);
        return found == groups.end() ? 0 : found->second;
      };
      c.name = group("name");
      c.arg = group("arg");
      c.open = group("open");
      c.name_quote = group("nq");
      c.separator = group("sep");
      c.gap = group("gap");
      c.comma = group("comma");
      c.blanks = group("blanks");
      c.link = group("link");
      c.link_separator = group("lsep");
      c.for_separator = group("fsep");
      out.push_back(std::move(c));
    }
    return out;
  }());
  return compiled;
}

// The lines of a text on which a curl command stands, from the command on:
// its flags mean what curl gives them; in other commands (grep -b, tar -b)
// they are plain words.
class CurlLines {
 public:
  explicit CurlLines(std::string_view s) {
    // The pattern holds "curl" as written: a text without it has no command.
    if (s.find("curl") == std::string_view::npos) return;
    // A command line, or an argument list whose first element is curl.
    static const re2::RE2& kCurl =
        *new re2::RE2(R"((?:^|[^A-Za-z0-9_.-])curl(?:\.exe)?(?:[ \t"']|\\|$))", latin1_options());
    const re2::StringPiece text(s.data(), s.size());
    re2::StringPiece match;
    std::size_t pos = 0;
    while (pos < s.size() && kCurl.Match(text, pos, s.size(), RE2::UNANCHORED, &match, 1)) {
      const std::size_t command = offset_in(s, match) + match.size();
      // Several commands on one line share its end, found once. A line
      // that ends in a backslash goes on on the next one.
      std::size_t line_end = command;
      if (!ranges_.empty() && ranges_.back().end >= command) {
        line_end = ranges_.back().end;
      } else {
        for (;;) {
          while (line_end < s.size() && !is_line_break_byte(s[line_end])) ++line_end;
          if (line_end == s.size() || line_end == command || s[line_end - 1] != '\\') break;
          line_end += (s[line_end] == '\r' && line_end + 1 < s.size() && s[line_end + 1] == '\n') ? 2 : 1;
        }
      }
      ranges_.push_back({command - 1, line_end});
      pos = std::max(command, pos + 1);
    }
  }

  bool empty() const { return ranges_.empty(); }

  // A flag at `at` stands after a curl command on its line.
  bool holds(std::size_t at) const {
    const auto after = std::upper_bound(ranges_.begin(), ranges_.end(), at,
                                        [](std::size_t p, const Span& range) { return p < range.begin; });
    return after != ranges_.begin() && at < std::prev(after)->end;
  }

 private:
  std::vector<Span> ranges_;
};

// judge_name, keeping its answers for the names met before in one text.
NameKind kind_of_name(std::string_view name, Recent<NameKind>& known) {
  if (const NameKind* kind = known.find(name)) return *kind;
  const NameKind kind = judge_name(name);
  known.keep(name, kind);
  return kind;
}

bool name_passes(NameRule rule, std::string_view s, std::size_t begin, std::size_t end, Recent<NameKind>& known) {
  switch (rule) {
    case NameRule::none:
      return true;
    case NameRule::header:
      // "--cookie=x" is curl's flag, not a header.
      return header_name_may_start(s, begin) && !(begin >= 2 && s.substr(begin - 2, 2) == "--");
    case NameRule::secret:
      // A header's value runs as a header's, found by its own row.
      return kind_of_name(s.substr(begin, end - begin), known).key_word;
    case NameRule::secret_or_header: {
      const NameKind kind = kind_of_name(s.substr(begin, end - begin), known);
      return kind.key_word || kind.header;
    }
    case NameRule::plural_secret:
      return end - begin > 1 && (s[end - 1] == 's' || s[end - 1] == 'S') &&
             kind_of_name(s.substr(begin, end - begin - 1), known).key_word;
  }
  return false;
}

bool matched(const Groups& groups, int group) {
  return group != 0 && groups[static_cast<std::size_t>(group)].data() != nullptr;
}

// The quoted text that ends at `end` is followed, past its closing quote and
// blanks, by ":" or "=".
bool is_member_name_end(std::string_view s, std::size_t end) {
  std::size_t i = end;
  while (i < s.size() && (s[i] == '\\' || s[i] == '"' || s[i] == '\'')) ++i;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i < s.size() && (s[i] == ':' || s[i] == '=');
}

// Where an unquoted value of the key grammar ends, by the separator before it
// (see key_grammar); `begin` when there is no value.
std::size_t value_end_after(const CompiledRow& row, const Groups& groups, std::string_view s,
                            std::size_t begin, ValueEnds& ends) {
  if (matched(groups, row.separator)) {
    if (groups[static_cast<std::size_t>(row.gap)].empty()) return ends.blank(begin);
    const std::size_t end = ends.line_trimmed(begin);
    // "password: |" opens a block scalar: its value is on the next line,
    // where the block row finds it.
    if (end > begin && (s[begin] == '|' || s[begin] == '>') &&
        s.substr(begin + 1, end - begin - 1).find_first_not_of("-+0123456789") == std::string_view::npos) {
      return begin;
    }
    return end;
  }
  // Linking words ("token is x", "API key is: x", "password set to x",
  // "token for ada: x"): with a ":" the value runs to the line's end; without
  // one it is the next word, unless that word is prose ("token is expired").
  if (matched(groups, row.link)) {
    if (matched(groups, row.link_separator) || matched(groups, row.for_separator)) return ends.line_trimmed(begin);
    return is_small_letter_word(s, begin) ? begin : ends.blank(begin);
  }
  // A list's ", " follows a quoted name only: "token, then" is prose.
  if (matched(groups, row.comma) && !matched(groups, row.name_quote)) return begin;
  std::size_t end = ends.blank(begin);
  if (matched(groups, row.blanks)) {
    // "Secret Service" is the desktop's keyring, named in our own warnings.
    const std::string_view name(groups[static_cast<std::size_t>(row.name)].data(),
                                groups[static_cast<std::size_t>(row.name)].size());
    const std::size_t last_blank = name.find_last_of(" \t");
    const std::string_view last = last_blank == std::string_view::npos ? name : name.substr(last_blank + 1);
    if (names_no_secret(last, s.substr(begin, end - begin))) return begin;
    // The word after a name inside a quoted text ({'token': b'Bearer x'})
    // ends before the quote that closes that text.
    for (std::size_t i = begin + 1; i < end; ++i) {
      if ((s[i] == '\'' || s[i] == '"') && (i + 1 == end || std::string_view(",;:)]}").find(s[i + 1]) != std::string_view::npos)) {
        std::size_t quote = i;
        while (quote > begin && s[quote - 1] == '\\') --quote;  // an escaped quote closes an escaped text
        return quote;
      }
    }
  }
  return end;
}

// Whether a match of the key word row may have a name that passes: its name
// is the first word after its start, or that word and the next, which one
// of them names a key word or a credential header. A word that ends in "-"
// may end the name before it ("token->x"): its match is read.
bool may_name_a_secret(std::string_view match, Recent<NameKind>& kinds) {
  const auto passes = [&](std::string_view name) {
    const NameKind kind = kind_of_name(name, kinds);
    return kind.key_word || kind.header || kind.pass_alone;
  };
  const std::size_t begin = name_start_in(match);
  const std::size_t first_end = name_word_end(match, begin);
  if (first_end == begin || match[first_end - 1] == '-' || passes(match.substr(begin, first_end - begin))) return true;
  if (first_end + 1 >= match.size() || (match[first_end] != ' ' && match[first_end] != '\t')) return false;
  const std::size_t second_end = name_word_end(match, first_end + 1);
  if (second_end == first_end + 1) return false;
  return match[second_end - 1] == '-' || passes(match.substr(begin, second_end - begin));
}

// A value that is an authorization scheme alone ("password=Basic x") runs
// on over the blanks after it to the end of the credential that follows.
std::size_t past_scheme(std::string_view s, std::size_t begin, std::size_t end, ValueEnds& ends) {
  if (end - begin > 9 || end == s.size() || (s[end] != ' ' && s[end] != '\t')) return end;
  const std::string folded = fold_key(s.substr(begin, end - begin)).folded;
  bool scheme = false;
  for (const std::string_view name : {"bearer", "basic", "digest", "negotiate", "ntlm"}) scheme = scheme || folded == name;
  if (!scheme) return end;
  std::size_t next = end;
  while (next < s.size() && (s[next] == ' ' || s[next] == '\t')) ++next;
  if (next == s.size() || is_line_break_byte(s[next])) return end;
  return ends.blank(next);
}

// The prose after a weak key word's name in a match of the key word row, or
// none when its value is a value: a word of small letters after blanks
// alone or after a linking word ("pwd printed", "DB_PASS is unset"), two or
// more such words or one answer word after ":" or "=" ("passwd: password
// updated successfully", "pass: yes"), a folder after PWD. A value glued to
// the name makes the name part of the prose, so that the word rules do not
// take the word apart either.
std::optional<Span> weak_name_prose(const CompiledRow& row, const Groups& groups, std::string_view s,
                                    std::size_t begin, ValueEnds& ends) {
  const re2::StringPiece& name = groups[static_cast<std::size_t>(row.name)];
  const std::string_view name_text(name.data(), name.size());
  const std::string_view last_word = name_text.substr(name_text.find_last_of(" \t") == std::string_view::npos
                                                          ? 0
                                                          : name_text.find_last_of(" \t") + 1);
  const bool pwd = fold_key(last_word).folded == "pwd";
  if (matched(groups, row.blanks)) {
    if (is_small_letter_word(s, begin)) return Span{begin, ends.blank(begin)};
    return std::nullopt;
  }
  if (matched(groups, row.link) && !matched(groups, row.link_separator) && !matched(groups, row.for_separator)) {
    if (!is_small_letter_word(s, begin)) return std::nullopt;
    return Span{offset_in(s, groups[static_cast<std::size_t>(row.link)]), ends.blank(begin)};
  }
  if (!matched(groups, row.separator)) return std::nullopt;
  const bool glued = groups[static_cast<std::size_t>(row.gap)].empty();
  const std::size_t word_end = ends.blank(begin);
  const std::size_t end = glued ? word_end : ends.line_trimmed(begin);
  const bool one_word = word_end >= end;
  std::size_t word_stop = begin;
  while (word_stop < end && s[word_stop] >= 'a' && s[word_stop] <= 'z') ++word_stop;
  const bool prose = (!glued && is_prose_value(s, begin, end)) ||
                     (one_word && word_stop == end && is_answer_word(s.substr(begin, end - begin))) ||
                     (pwd && one_word && is_folder_value(s, begin, end));
  if (!prose) return std::nullopt;
  return Span{glued ? offset_in(s, name) : begin, end};
}

// The values of one row, in order.
// `prose` gets the text after a weak key word that reads as prose, not as
// its value: no later word in it is a key word either.
void find_row_values(const CompiledRow& row, std::string_view s, const CurlLines& curl, std::vector<Span>& spans,
                     std::vector<Span>& prose) {
  ValueEnds ends(s);
  Matches matches(*row.re, row.one_word.get(), s);
  Recent<NameKind> kinds;
  Groups groups;
  std::size_t pos = 0;
  std::size_t prose_end_so_far = 0;  // where the last prose this row found ends
  while (pos < s.size()) {
    const std::optional<re2::StringPiece> whole = matches.find(pos);
    if (!whole) break;
    if (row.one_word && !may_name_a_secret(std::string_view(whole->data(), whole->size()), kinds)) {
      pos = std::max(offset_in(s, *whole) + whole->size(), pos + 1);  // as below, for a name that does not pass
      continue;
    }
    if (!matches.read(*whole, pos, s.size(), groups)) break;
    const std::size_t start = offset_in(s, groups[0]);
    const std::size_t begin = start + groups[0].size();
    // The search goes on where the value begins, so that a name inside a
    // value is found as well ("-b Cookie: token=x", "password=a,token='x y'").
    std::size_t resume = std::max(begin, pos + 1);
    const re2::StringPiece& name = groups[static_cast<std::size_t>(row.name)];
    // A header's name before a list's ", " counts too, and after blanks
    // alone before a quote or a word that is not a plain small-letter word
    // ("Cookie 'a b'", "Set-Cookie Sk7Dd3"): "cookie jar emptied" and
    // "Proxy-Authorization required" are prose, and "<Cookie sid=x" is a
    // cookie jar's repr, whose cookie's name stays.
    const bool header_too =
        matched(groups, row.comma) ||
        (matched(groups, row.blanks) && (matched(groups, row.open) || !is_prose_word(s, begin)) &&
         !(start > 0 && s[start - 1] == '<'));
    const NameRule rule = header_too ? NameRule::secret_or_header : row.row->rule;
    bool named = row.name == 0 || name_passes(rule, s, offset_in(s, name), offset_in(s, name) + name.size(), kinds);
    bool pass_alone = false;
    if (!named && row.one_word && matched(groups, row.separator)) {
      pass_alone = kind_of_name(std::string_view(name.data(), name.size()), kinds).pass_alone;
      named = pass_alone;
    }
    // A count after "pass" ("Pass: 12 Fail: 0") is a test summary.
    if (pass_alone && begin < s.size() && s[begin] >= '0' && s[begin] <= '9') {
      std::size_t digits_end = begin;
      while (digits_end < s.size() && s[digits_end] >= '0' && s[digits_end] <= '9') ++digits_end;
      if (digits_end == s.size() || s[digits_end] == ' ' || s[digits_end] == '\t' || s[digits_end] == ',' ||
          is_line_break_byte(s[digits_end])) {
        named = false;
      }
    }
    // A value that begins inside prose found before is prose too: a key
    // word in it names nothing there ("passwd: password updated
    // successfully").
    if (begin < prose_end_so_far) {
      pos = resume;
      continue;
    }
    // A weak key word before prose ("pwd printed the folder", "passwd:
    // password updated successfully", "DB_PASS is unset", "pass: yes",
    // "PWD=/srv/app") names no value.
    if (named && row.one_word && !matched(groups, row.open) &&
        kind_of_name(std::string_view(name.data(), name.size()), kinds).weak) {
      if (const std::optional<Span> found = weak_name_prose(row, groups, s, begin, ends)) {
        prose.push_back(*found);
        prose_end_so_far = found->end;
        // The search goes on inside the prose: its last word may be a key
        // word whose value comes after it ("DB_PASS token  x").
        pos = resume;
        continue;
      }
    }
    if (named && (!row.row->curl_only || curl.holds(start))) {
      const re2::StringPiece* quote = nullptr;
      if (row.open != 0 && groups[static_cast<std::size_t>(row.open)].data() != nullptr) {
        quote = &groups[static_cast<std::size_t>(row.open)];
      } else if (row.arg != 0 && groups[static_cast<std::size_t>(row.arg)].data() != nullptr) {
        quote = &groups[static_cast<std::size_t>(row.arg)];
      }
      std::size_t end = begin;
      if (quote != nullptr) {
        end = ends.quoted(begin, (*quote)[quote->size() - 1], quote->size() - 1);
        // After a list's ", ", a quoted text followed by ":" or "=" is the
        // next member's name ({"name": "Cookie", "value": "x"}), no value.
        if (matched(groups, row.comma) && is_member_name_end(s, end)) end = begin;
      } else {
        switch (row.row->plain_end) {
          case PlainEnd::separated:
            end = past_scheme(s, begin, value_end_after(row, groups, s, begin, ends), ends);
            break;
          case PlainEnd::blank:
            end = past_scheme(s, begin, ends.blank(begin), ends);
            break;
          case PlainEnd::line:
            end = ends.line_trimmed(begin);
            break;
          case PlainEnd::angle:
            end = ends.angle(begin);
            break;
          case PlainEnd::element:
            end = ends.element(begin);
            break;
          case PlainEnd::bracket:
            end = ends.bracket(begin);
            break;
          case PlainEnd::cookie:
            end = ends.cookie(begin);
            break;
          case PlainEnd::shell_word:
            end = ends.shell_word(begin);
            resume = std::max(resume, end);
            break;
        }
      }
      if (end > begin) spans.push_back({begin, end});
      // No value found from inside this one runs past a real line break or
      // the text's end, so a value that ends there needs no search inside.
      if (end > begin && (end == s.size() || is_line_break_byte(s[end]))) resume = std::max(resume, end);
    }
    pos = resume;
  }
}

bool only_blanks(std::string_view s, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    if (s[i] != ' ' && s[i] != '\t') return false;
  }
  return true;
}

}  // namespace

std::vector<Span> credential_values(std::string_view s, std::vector<Span>* prose_found) {
  std::vector<Span> found;
  std::vector<Span> prose;
  const CurlLines curl(s);
  std::array<bool, 256> present{};
  for (const char c : s) present[static_cast<unsigned char>(c)] = true;
  const auto holds_one_of = [&](std::string_view bytes) {
    return std::any_of(bytes.begin(), bytes.end(), [&](char c) { return present[static_cast<unsigned char>(c)]; });
  };
  for (const CompiledRow& row : compiled_rows()) {
    // A curl row's values count only on a curl command's line.
    if (row.row->curl_only && curl.empty()) continue;
    if (!std::all_of(row.row->needs.begin(), row.row->needs.end(), holds_one_of)) continue;
    find_row_values(row, s, curl, found, prose);
  }
  if (prose_found != nullptr) *prose_found = std::move(prose);
  find_record_values(s, found);
  std::sort(found.begin(), found.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> merged;
  for (const Span& span : found) {
    if (!merged.empty() && (span.begin <= merged.back().end || only_blanks(s, merged.back().end, span.begin))) {
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

std::vector<Span> row_values(std::size_t row, std::string_view s) {
  std::vector<Span> found;
  std::vector<Span> prose;
  const CurlLines curl(s);
  find_row_values(compiled_rows().at(row), s, curl, found, prose);
  return found;
}

}  // namespace tarn::logs::scrub
