// The values of records and cookie jars (see records.hpp).
#include "logs/redact/records.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <re2/re2.h>

#include "logs/redact/matches.hpp"
#include "logs/redact/rows.hpp"
#include "logs/redact/value_ends.hpp"
#include "logs/redact/words.hpp"
#include "logs/redact/headers.hpp"

namespace tarn::logs::scrub {
namespace {

bool is_cookie_member(std::string_view folded) {
  return std::find(kCookieMembers.begin(), kCookieMembers.end(), folded) != kCookieMembers.end();
}

struct Member {
  std::string folded;  // the member's name, as fold_key writes it
  Span value;
};

const re2::RE2& member_pattern() {
  // Never destroyed: read by threads that log while the process exits.
  static const re2::RE2& kMember = *new re2::RE2("(?:" + std::string(kStringPrefix) + R"(\\*["'])?([A-Za-z0-9_-]+)\\*["']?[ \t]*[:=][ \t]*(?:)" +
                                    std::string(kStringPrefix) + R"((\\*["'])|[ \t]*))",
                                latin1_options());
  return kMember;
}

// The members of the record s[begin, end): a name, quoted or not, ":" or
// "=", and a value: quoted, to the same quote escaped alike (past the
// record's end if it runs so); otherwise to the next "," or the record's end.
// `found` searches member_pattern over s.
std::vector<Member> record_members(std::string_view s, std::size_t begin, std::size_t end, Matches& found,
                                   ValueEnds& ends) {
  std::vector<Member> members;
  Groups groups;
  std::size_t pos = begin;
  while (pos < end && found.next(pos, groups, end)) {
    const std::size_t value_begin = offset_in(s, groups[0]) + groups[0].size();
    std::size_t value_end = value_begin;
    if (groups[2].data() != nullptr) {
      value_end = ends.quoted(value_begin, groups[2][groups[2].size() - 1], groups[2].size() - 1);
    } else {
      while (value_end < end - 1 && s[value_end] != ',' && !is_line_break_byte(s[value_end])) ++value_end;
      while (value_end > value_begin && (s[value_end - 1] == ' ' || s[value_end - 1] == '\t')) --value_end;
    }
    members.push_back({fold_key(s.substr(offset_in(s, groups[1]), groups[1].size())).folded, {value_begin, value_end}});
    pos = std::max(value_end, std::max(value_begin, pos + 1));
  }
  return members;
}

bool is_record_name_folded(std::string_view folded) {
  return std::find(kRecordNameMembers.begin(), kRecordNameMembers.end(), folded) != kRecordNameMembers.end();
}

}  // namespace

bool is_record_name_member(std::string_view member) { return is_record_name_folded(fold_key(member).folded); }
bool is_record_value_member(std::string_view member) { return fold_key(member).folded == kRecordValueMember; }

bool record_name_names_credential(std::string_view name) {
  const KeyName named = fold_key(key_of(name));
  return is_key_name(named) || is_header_name(named.folded);
}

void find_record_values(std::string_view s, std::vector<Span>& spans) {
  // Every record is a "{" and a "}" or a "(" and a ")"; cookie arrays and
  // dicts only tell what the records inside them are.
  const bool braces = s.find('{') != std::string_view::npos && s.find('}') != std::string_view::npos;
  const bool parens = s.find('(') != std::string_view::npos && s.find(')') != std::string_view::npos;
  if (!braces && !parens) return;
  // Innermost records, once with quoted texts that may hold braces and
  // brackets ({"value": "a}b", "name": "password"}), once without (a stray
  // apostrophe in {note: it's, ...} opens no text there).
  static const std::string kQuoted = R"("(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*')";
  // The patterns are never destroyed: read by threads that log while the
  // process exits.
  static const re2::RE2& kQuotedBraces = *new re2::RE2(R"(\{(?:[^{}"']|)" + kQuoted + R"()*\})", latin1_options());
  static const re2::RE2& kQuotedParens = *new re2::RE2(R"re(\((?:[^()"']|)re" + kQuoted + R"()*\))", latin1_options());
  static const re2::RE2& kCookieArray =
      *new re2::RE2(R"((?i:cookies)\\*["']?[ \t]*[:=][ \t]*\[)", latin1_options());
  // A cookie jar printed as a dict: every member is a cookie.
  static const re2::RE2& kCookieDict = *new re2::RE2(
      R"((?:(?i:cookies)\\*["']?[ \t]*[:=][ \t]*|(?:SimpleCookie|cookiejar_from_dict|RequestsCookieJar|CookieJar)\([ \t]*)\{)",
      latin1_options());
  const re2::StringPiece text(s.data(), s.size());
  re2::StringPiece match;
  // The "cookies" arrays: from the "[" to the next "]".
  std::vector<Span> cookie_arrays;
  for (std::size_t pos = 0; pos < s.size() && kCookieArray.Match(text, pos, s.size(), RE2::UNANCHORED, &match, 1);) {
    const std::size_t open = offset_in(s, match) + match.size();
    const std::size_t close = std::min(s.find(']', open), s.size());
    cookie_arrays.push_back({open, close});
    pos = std::max(close, open);
  }
  // Where the cookie dicts open, at their "{".
  std::vector<std::size_t> cookie_dicts;
  for (std::size_t pos = 0; pos < s.size() && kCookieDict.Match(text, pos, s.size(), RE2::UNANCHORED, &match, 1);) {
    cookie_dicts.push_back(offset_in(s, match) + match.size() - 1);
    pos = offset_in(s, match) + match.size();
  }
  ValueEnds ends(s);
  Matches members_found(member_pattern(), s);
  // The first record that starts at `pos` or later, in each pass. Without
  // quoted texts a record is an opening bracket and the first closing one
  // after it, with no opening one between: the first closing bracket with an
  // opening one before it (from `pos` on) ends it, the last of those begins
  // it.
  constexpr std::size_t kPasses = 4;
  const auto next_record = [&](std::size_t pass, std::size_t pos, Span& record) {
    if (pass < 2) {
      if (!(pass == 0 ? kQuotedBraces : kQuotedParens).Match(text, pos, s.size(), RE2::UNANCHORED, &match, 1)) return false;
      record = {offset_in(s, match), offset_in(s, match) + match.size()};
      return true;
    }
    const char open = pass == 2 ? '{' : '(';
    const char close = pass == 2 ? '}' : ')';
    for (std::size_t from = pos;;) {
      const std::size_t close_at = s.find(close, from);
      if (close_at == std::string_view::npos) return false;
      if (const void* open_at = memrchr(s.data() + from, open, close_at - from)) {
        record = {static_cast<std::size_t>(static_cast<const char*>(open_at) - s.data()), close_at + 1};
        return true;
      }
      from = close_at + 1;
    }
  };
  // A record found both with and without its quoted texts is read once.
  std::array<std::vector<Span>, 2> quoted_pass;  // the records of the first two passes, in order
  for (std::size_t pass = 0; pass < kPasses; ++pass) {
    std::size_t in_array = 0;
    std::size_t in_quoted_pass = 0;
    Span record{};
    for (std::size_t pos = 0; pos < s.size() && next_record(pass, pos, record);) {
      const auto [begin, end] = record;
      pos = end;
      if (pass < quoted_pass.size()) {
        quoted_pass[pass].push_back({begin, end});
      } else {
        const std::vector<Span>& read = quoted_pass[pass - quoted_pass.size()];
        while (in_quoted_pass < read.size() && read[in_quoted_pass].begin < begin) ++in_quoted_pass;
        if (in_quoted_pass < read.size() && read[in_quoted_pass].begin == begin && read[in_quoted_pass].end == end) continue;
      }
      while (in_array < cookie_arrays.size() && cookie_arrays[in_array].end <= begin) ++in_array;
      bool credential = in_array < cookie_arrays.size() && cookie_arrays[in_array].begin <= begin;
      const std::vector<Member> members = record_members(s, begin + 1, end, members_found, ends);
      if (std::binary_search(cookie_dicts.begin(), cookie_dicts.end(), begin)) {
        for (const Member& member : members) {
          if (member.value.end > member.value.begin) spans.push_back(member.value);
        }
        continue;
      }
      for (const Member& member : members) {
        if (is_record_name_folded(member.folded)) {
          credential = credential ||
                       record_name_names_credential(s.substr(member.value.begin, member.value.end - member.value.begin));
        }
        credential = credential || is_cookie_member(member.folded);
      }
      if (!credential) continue;
      for (const Member& member : members) {
        if (member.folded == kRecordValueMember && member.value.end > member.value.begin) spans.push_back(member.value);
      }
    }
  }
}

}  // namespace tarn::logs::scrub
