// The two scrubbers. redact_secrets judges whole words and writes "[redacted]",
// "[url]" and "[email]"; it guards the process log, core event details and
// status texts, the bootstrap answer and the diagnostic report, and runs
// after redact_log_text on event-log details and the report's log lines.
// Its key words, whose value it hides, are names however they are spelled
// (case, "_", "-" and camelCase steps aside: api_key, apiKey, API-KEY), two
// words ("api key"), and every secret name the vault keeps; "Secret Service"
// is a name, not a key word and its value. A credential header
// (Authorization, Proxy-Authorization, Cookie, Set-Cookie, in any case, with
// "-", "_" or nothing between the words) has its whole value hidden by both
// scrubbers, whatever the scheme, wherever its name stands apart from other
// letters and digits (after a quote, a backslash, an escaped "\n", "-H")
// and is followed, past quotes, backslashes and blanks, by ":" or "=". The
// value ends at the next line break, real or escaped ("\r\n" written as
// text), or, when it opens with a quote, at the same quote escaped alike;
// otherwise at the end of the text. Prose ("cookies are set") is no header.
// Both also hide a key word's value as one grammar finds it: a name (a key
// word bare, quoted, bytes-quoted b'..', two words in quotes "API Key", in a
// subscript ['X'], as a --flag or as its own element of a list; passwd, pwd
// and names ending in a separate "pass", "pwd" or "passwd" (DB_PASS,
// MYSQL_PWD) count, and "pass" alone before ":" or "=" unless a count follows,
// as in "Pass: 12  Fail: 0"), a separator (":", "=", ":=", "=>", "->" with any
// blanks, a list's "', '", linking words ("token is x", "API key is: x",
// "password set to x", "token for ada: x"), or a run of blanks alone), and the
// value: after an optional string prefix (b u r f rb br, any case) and a
// quote, to the same quote escaped alike, across blanks; with no quote, after
// a glued ":" or "=" to the next blank, after ":" or "=" and blanks (or
// linking words and ":") to the end of its line (password: correct horse
// battery staple), after blanks alone or linking words the next word that is
// not empty (api_key     x); a value that is an authorization scheme alone
// (Basic, Bearer, Digest) takes the word after it too. A run of blanks is one
// separator. The short spellings (pwd, passwd, a last part "pass") name no
// value before prose: a word of small letters after blanks ("pwd printed the
// folder", "test_pass rate") or after linking words ("DB_PASS is unset"),
// two or more small-letter words after ":" ("passwd: password updated
// successfully"), one word that answers whether a setting is there ("pass:
// yes", "MYSQL_PWD: none"), or a folder after PWD ("PWD=/srv/app"); no word
// of that prose names a value inside it, but a key word that ends it names
// the value after it ("DB_PASS token  x"); a header's name before blanks and a word of prose ("Cookie Policy
// updated") is no header; after linking words a small-letter word ("token is
// expired") is no value. Besides: the quoted value after a quoted header name
// or key word and "," in a tuple or list (('Cookie', 'x'), (b'authorization',
// b'x')); the value member of a record, {...} or (...), whose name or key
// member names a credential, in any order and case and with members between
// ({"Key": "X-Api-Key", "Value": "x"}), or of a cookie record (one with a
// cookie's domain, path, httpOnly, secure or expires members, or inside a
// "cookies" array) whatever the cookie is called, and every value of a cookie
// jar printed as a dict (cookies={'sid': 'x'}, "cookies": {...},
// SimpleCookie({...}), cookiejar_from_dict({...})); cookies as programs print
// them (<Cookie sid=x for .a.org/>, Cookie(..., value='x', ...),
// <SimpleCookie: sid='x'>, <Morsel: sid=x; Path=/>); the password of a user
// and password pair after "auth" in any case and spelling (auth=('ada', 'x'),
// HTTPBasicAuth('ada', 'x'), {'auth': ('ada', 'x')}, "auth": ["ada", "x"]);
// the input_value of a validation error whose field, a key word, stands alone
// on the line above its message (api_key, then "  String should have at most 10
// characters [type=..., input_value='x', ...]"), and values on the line after
// their name ("password: |" then the value; "- name: API_TOKEN" then "value:
// x"), which only a scrubber given both lines at once can see; the text of an
// element named after a secret (<password>x</password>); a list named in the
// plural of a key word (tokens=['x', 'y'], "api_keys": [...]); the password
// glued to the -p of mysql and its tools (mysql -u root -px); and on a curl
// command line (curl or curl.exe, with the lines that a backslash at a line's
// end continues) or in an argument list whose first element is curl (['curl',
// '-u', 'ada:x']), the values of its cookie, user, proxy-user and bearer flags
// (-b x, -b'x', --cookie=x, -u ada:x, --user ada:x, --proxy-user ada:x,
// --oauth2-bearer x) and of its header flag with a key word (-H 'X-Api-Key:
// x'); the same flags in other commands (grep -b, tar -b) are plain words. A
// curl flag's unquoted value is the shell's word, whose double quotes hold
// escaped quotes. Every shape is one row of a table of patterns matched by
// RE2, so the values are found in time linear in the text; values found by
// several rows are merged where they overlap or only blanks stand between
// them, and each is replaced once. The text around a value stays.
// Besides its word rules, redact_secrets judges each run of token
// characters inside a word on its own, so a long token glued to quotes,
// brackets, parentheses, commas or a ":" ('sk-...'}, (ghp_...), keys=['...'],
// /bot1:AA.../getUpdates) is hidden and the punctuation stays; a path of
// words there (File "/usr/lib/python3.12/x.py", ~/Downloads/report-2026.txt:
// pieces between "/" and "." that read as words or numbers) stays.
// Values the host holds (logs/known_secrets.hpp) are hidden by both before
// their rules run, except one that is only part of a word the word rules
// hide whole (redact_secrets) or of a link (redact_log_text): that word is
// left to its rule, and the rules' text is searched for held values again.
// redact_log_text scans for links, e-mail addresses, base64 runs, long tokens
// and market symbols and writes the markers "«url»", "«email»", "«redacted»"
// and "«sym»"; a run of letters, digits, "-", "_", "/", "+" and "=" that
// holds one of the last three, 32 or more long, with a letter and a digit and
// either "+", "=" or capitals beside small letters, and is no path of words,
// is hidden whole before the token passes would cut it at "/" and "+"; a link ends before a
// backslash that ends the line;
// a key word in capitals ("PASSWORD") is no symbol, nor is a header's name in
// capitals before its separator ("COOKIE:"), but a capitals word that only
// begins like one ("COOKIES are here") is. Both rewrite the home folder to
// "~" first. Neither fails; bytes that are not UTF-8 pass through as they
// are.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::logs {

// Every occurrence of the home folder (compared ASCII-case-insensitively,
// left to right, without overlaps) becomes "~", for three spellings in turn:
// backslashes doubled, backslashes as "/", and as given.
std::string rewrite_home(std::string_view text, std::optional<std::string_view> home);

// With the home folder of paths::home_dir_text().
std::string redact_secrets(std::string_view text);
std::string redact_secrets(std::string_view text, std::optional<std::string_view> home);

// One line.
std::string redact_log_text(std::string_view line, std::optional<std::string_view> home);

// The tokens the scrubbers' shapes are made of: every name, member, flag and
// repr word of the credential table, its separators, quotes and escapes, and
// what the hand-written rules (links, addresses, long tokens, symbols, the
// home folder) turn on. Tests and the bench build their texts from these, so
// a shape added to the table is measured before anyone lists it.
std::vector<std::string> scrubber_vocabulary();

// Line by line (split on LF): lines of the core's tool and browser loggers
// (" tarnagent.tools ", " tarnagent.browser ") are dropped, the rest scrubbed.
std::string redact_log_lines(std::string_view text, std::optional<std::string_view> home);

}  // namespace tarn::logs
