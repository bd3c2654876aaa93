// The table of credential shapes: every printed shape that gives a
// credential's value away is one row of data, with the forms it hides and
// the prose it keeps beside it. The engine (engine.hpp) finds the rows'
// values; both scrubbers hide them.
//
// A key word's value, as one grammar finds it (key_grammar): a name (a key
// word bare, quoted, bytes-quoted b'..', two words in quotes "API Key", in a
// subscript ['X'], as a --flag or as its own element of a list; passwd, pwd
// and names ending in a separate "pass", "pwd" or "passwd" (DB_PASS,
// MYSQL_PWD) count, and "pass" alone before ":" or "=" unless a count
// follows, as in "Pass: 12  Fail: 0"), a separator (":", "=", ":=", "=>",
// "->" with any blanks, a list's "', '", linking words ("token is x", "API
// key is: x", "password set to x", "token for ada: x"), or a run of blanks
// alone), and the value: after an optional string prefix (b u r f rb br, any
// case) and a quote, to the same quote escaped alike, across blanks; with no
// quote, after a glued ":" or "=" to the next blank, after ":" or "=" and
// blanks (or linking words and ":") to the end of its line (password:
// correct horse battery staple), after blanks alone or linking words the
// next word that is not empty (api_key     x); a value that is an
// authorization scheme alone (Basic, Bearer, Digest) takes the word after it
// too. The short spellings before prose name no value (see words.hpp).
//
// Besides: the quoted value after a quoted header name or key word and ","
// in a tuple or list (('Cookie', 'x'), (b'authorization', b'x')); cookies as
// programs print them (<Cookie sid=x for .a.org/>, Cookie(..., value='x',
// ...), <SimpleCookie: sid='x'>, <Morsel: sid=x; Path=/>); the password of a
// user and password pair after "auth" in any case and spelling (auth=('ada',
// 'x'), HTTPBasicAuth('ada', 'x'), {'auth': ('ada', 'x')}, "auth": ["ada",
// "x"]); the input_value of a validation error whose field, a key word,
// stands alone on the line above its message (api_key, then "  String should
// have at most 10 characters [type=..., input_value='x', ...]"), and values
// on the line after their name ("password: |" then the value; "- name:
// API_TOKEN" then "value: x"), which only a scrubber given both lines at once
// can see; the text of an element named after a secret
// (<password>x</password>); a list named in the plural of a key word
// (tokens=['x', 'y'], "api_keys": [...]); the password glued to the -p of
// mysql and its tools (mysql -u root -px); and on a curl command line (curl
// or curl.exe, with the lines that a backslash at a line's end continues) or
// in an argument list whose first element is curl (['curl', '-u', 'ada:x']),
// the values of its cookie, user, proxy-user and bearer flags (-b x, -b'x',
// --cookie=x, -u ada:x, --user ada:x, --proxy-user ada:x, --oauth2-bearer x)
// and of its header flag with a key word (-H 'X-Api-Key: x'); the same flags
// in other commands (grep -b, tar -b) are plain words. A curl flag's unquoted
// value is the shell's word, whose double quotes hold escaped quotes.
// Records and cookie jars are found apart from the table (records.hpp).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::logs::scrub {

// Every printed shape that gives a credential's value away is one row: a
// pattern for what stands before the value, matched by RE2 (time linear in
// the text, whatever the text), and how the value ends when it opens with no
// quote. A pattern names its parts: "name", the name the value belongs to
// (judged by the row's rule, since key words are too many spellings for a
// pattern); "arg", a quote that opens a whole argument before the name
// (curl -H 'X-Api-Key: v'); "open", a quote, escaped or not, that opens the
// value itself. A quoted value runs to the same quote escaped alike, across
// blanks; a real line break or the end of the text ends it too.

// How a value that opens with no quote ends.
enum class PlainEnd {
  separated,   // as the key grammar's separator says (see value_end_after)
  blank,       // at the next white space, whatever punctuation it holds
  line,        // at the end of its line, real or escaped ("\r\n" as text)
  angle,       // at the ">" that closes a repr, or at the end of its line
  element,     // at the "<" of the tag that closes an element, or at the end of its line
  bracket,     // at the "]" that closes a list, or at the end of its line
  cookie,      // where a cookie's value ends, or at what closes a print around it (see ValueEnds::cookie)
  shell_word,  // where a shell ends the word: a blank outside quotes
};

// What the row's "name" must be.
enum class NameRule {
  none,
  header,            // a credential header, standing apart from letters before it
  secret,            // a key word
  secret_or_header,  // either
  plural_secret,     // a key word with an "s" after it (tokens, api_keys)
};

struct ShapeRow {
  std::string_view name;
  std::string pattern;
  NameRule rule;
  PlainEnd plain_end;
  bool curl_only;  // counts only on a curl command line
  std::vector<std::string> words;  // the row's own tokens, for text generated from the table
  // The row's pattern with no word before a name, matched where a match of
  // `pattern` begins with a word too long to be one (see Matches).
  std::string one_word = {};
  // Bytes a match cannot do without: for each string, the pattern matches
  // only where one of its bytes stands in the text. A row is searched only
  // in a text that holds one byte of each, since a short line that lacks
  // them would pay for the search and find nothing. Each set must be read
  // off the pattern: a byte left out hides no value any more.
  std::vector<std::string_view> needs = {};
  // What the row is for, as examples beside it: forms whose value it hides
  // ("%v" stands for the value), and prose it must leave as written. One
  // table test runs them on every road; the generated leak and keep tests
  // take them too.
  std::vector<std::string_view> hides = {};
  std::vector<std::string_view> keeps = {};
};

// Credential headers, as programs spell them ("-" optional, any case).
constexpr std::array<std::string_view, 4> kHeaderNames = {"Proxy-Authorization", "Authorization", "Set-Cookie",
                                                          "Cookie"};
// Key words spelled out, the endings that make any name one, and how a key
// word's last part is written when it is "key".
constexpr std::array<std::string_view, 7> kSecretNames = {"token",    "bearer",     "secret",       "api_key",
                                                          "password", "passphrase", "authorization"};
constexpr std::array<std::string_view, 4> kSecretEndings = {"token", "secret", "password", "passphrase"};
constexpr std::array<std::string_view, 5> kKeyEndings = {"_key", "-key", "Key", "x_kEy", "APIKey"};
// Other spellings of a key's name: short forms, a last part "pass", two
// words in quotes, a subscript, a flag, an element of a list.
constexpr std::array<std::string_view, 12> kNameSpellings = {
    "passwd", "pwd", "DB_PASS", "dbPass", "API Key", "\"API Key\"", "['", "']", "[\"", "\"]", "--password", "'--api-key', "};
// The separators, quotes and escapes the patterns are made of, and the
// string prefixes a value's quote may carry.
constexpr std::array<std::string_view, 25> kPunctuation = {
    ":",   "=",   ",",  " ",  "\t", "\"", "'",   "\\",  "\\\"", "\\n", "\\r", ":=", "=>",
    "->", "', '", "b'", "B\"", "u'", "r'", "f\"", "rb'", "Br\"", "RB'", "    ", "\t\t"};

// The grammar of a key and its value, shared by the rows below and by the
// word rules of redact_secrets (which judge names with is_key_name and take
// the same separators, see is_separator_word):
//   name:      a key word, bare, quoted (with a string prefix), two words in
//              quotes ("API Key"), in a subscript (['X'], ["X"]), as a flag
//              (--password), or as its own element of a list;
//   separator: ":", "=", ":=", "=>" or "->" with any blanks around them, a
//              list's "', '" after a quoted name, or a run of blanks alone;
//   value:     an optional string prefix (b u r f rb br, any case) and a
//              quote: to the same quote escaped alike, across blanks; with no
//              quote: right after a glued ":" or "=", to the next blank;
//              after ":" or "=" and blanks, to the end of its line; after
//              blanks alone, the next word that is not empty.
// The name's pattern only asks for a key-like part (key, token, secret,
// pass, pwd, bearer, auth, cookie) so that plain words are passed over by
// RE2; the name itself is judged by is_key_name. A credential header's name
// counts here only as a list's element (['Cookie', 'x']): with ":" or "="
// its value is a header's, to the end of the line.
constexpr std::string_view kStringPrefix = R"((?:[rR][bB]|[bB][rR]|[bBuUrRfF])?)";
constexpr std::string_view kKeyLike = "(?i:key|token|secret|pass|pwd|bearer|auth|cookie)";

// The rows, in the order the engine runs them.
const std::vector<ShapeRow>& shape_rows();

}  // namespace tarn::logs::scrub
