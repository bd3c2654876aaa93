// The rows of the table of credential shapes (see rows.hpp), each with the
// forms it hides and the prose it keeps.
#include "logs/redact/rows.hpp"

#include <initializer_list>

#include "logs/redact/text.hpp"
#include "util/secret_names.hpp"

namespace tarn::logs::scrub {
namespace {

std::string header_alternatives() {
  std::string out;
  for (const std::string_view name : kHeaderNames) {
    if (!out.empty()) out += '|';
    for (const char c : name) {
      if (c == '-') {
        out += "-?";
      } else {
        out += ascii_lower_char(c);
      }
    }
  }
  return "(?i:" + out + ")";
}

template <class Range>
std::vector<std::string> words_of(const Range& range, std::initializer_list<std::string_view> more = {}) {
  std::vector<std::string> words(range.begin(), range.end());
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

// A name of two words is a key-like word with a word before it no longer
// than a secret's name may be (kLongestName), or a key-like word of any
// length with the word "key" after it ("secret key"). The pattern takes a
// word before of any length (`word_before`) or none; Matches holds the bound,
// which a pattern counting at every letter of a word makes slow to search.
std::string key_grammar(bool word_before) {
  const std::string prefix(kStringPrefix);
  const std::string name_char = "[A-Za-z0-9_-]";
  const std::string key_like = name_char + "*" + std::string(kKeyLike) + name_char + "*";
  const std::string before = word_before ? "(?:" + name_char + R"(+[ \t])?)" : std::string();
  return R"((?:\[[ \t]*)?(?:)" + prefix + R"((?P<nq>\\*["'])|\b))" +           // subscript, opening quote
         "(?P<name>" + key_like + R"([ \t](?i:key)\b|)" + before + key_like + ")" +
         R"((?:\\*["'])?(?:[ \t]*\])?)" +                                       // closing quote, bracket
         R"((?:[ \t]*(?P<sep>:=|=>|->|[:=])(?P<gap>[ \t]*)|(?P<comma>[ \t]*,[ \t]*)|)" +
         R"((?P<link>[ \t]+(?:(?i:is|was|set[ \t]+to|changed[ \t]+to|reset[ \t]+to)(?P<lsep>[ \t]*:)?|)" +
         R"((?i:for)[ \t]+[^\s:'"]{1,64}(?P<fsep>[ \t]*:))[ \t]+)|(?P<blanks>[ \t]+)))" +
         "(?:" + prefix + R"((?P<open>\\*["']))?)";
}

}  // namespace

const std::vector<ShapeRow>& shape_rows() {
  // A quote that opens a value, escaped or not, with a string prefix where
  // Python writes one; blanks; a name as programs write keys.
  static const std::string kQuoteOpens = R"((?P<open>\\*["']))";
  static const std::string kOpen = kQuoteOpens + "?";
  static const std::string kPrefixedOpen = "(?:" + std::string(kStringPrefix) + kQuoteOpens + ")?";
  static const std::string kBlanks = R"([ \t]*)";
  static const std::string kName = R"((?P<name>[A-Za-z0-9_-]+))";
  static const std::string kQuote = R"(\\*["'])";
  // Never destroyed: read by threads that log while the process exits.
  static const std::vector<ShapeRow>& rows = *new std::vector<ShapeRow>([] {
    std::vector<std::string> secret_words = words_of(kSecretNames);
    for (const std::string_view end : kSecretEndings) secret_words.push_back("x_" + std::string(end));
    secret_words.insert(secret_words.end(), kKeyEndings.begin(), kKeyEndings.end());
    secret_words.insert(secret_words.end(), kGatewaySecretNames.begin(), kGatewaySecretNames.end());
    secret_words.push_back("X-Api-Key");
    secret_words.insert(secret_words.end(), kNameSpellings.begin(), kNameSpellings.end());
    return std::vector<ShapeRow>{
        // A credential header's value, to the end of its line.
        {.name = "header",
         .pattern = "(?P<name>" + header_alternatives() + R"()[\\"' \t]*\]?[ \t]*(?::=|=>|->|[:=]))" + kBlanks + kOpen,
         .rule = NameRule::header,
         .plain_end = PlainEnd::line,
         .curl_only = false,
         .words = words_of(kHeaderNames),
         // Every header name holds a "k" (cookie) or a "z" (authorization);
         // "->" holds a ">".
         .needs = {"kKzZ", ":=>"},
         .hides = {"Authorization: Basic %v", "\"Cookie\": \"%v\"", R"({\"Cookie\":\"%v\"})", "cookie=%v",
                   "headers['Set-Cookie'] = %v", "Proxy-Authorization -> %v", R"(b'GET / HTTP/1.1\r\nCookie: %v\r\n')",
                   "proxy_authorization=%v"},
         .keeps = {"cookies are set", "Cookie Policy updated", "Proxy-Authorization required"}},
        // A key word's value, as the key grammar finds it (key_grammar).
        {.name = "key word",
         .pattern = key_grammar(true),
         .rule = NameRule::secret,
         .plain_end = PlainEnd::separated,
         .curl_only = false,
         .words = secret_words,
         .one_word = key_grammar(false),
         // kKeyLike: key, token, cookie hold a "k", secret and pass an "s",
         // pwd a "p", bearer a "b", auth an "a".
         .needs = {"kKsSpPbBaA"},
         .hides = {"password=%v", "\"token\": b\"%v\"", "os.environ['X_TOKEN'] = '%v'", "password:    %v",
                   "['--password', '%v']", "api_key  %v", "{\"API Key\": \"%v\"}", "token is %v", "API key is: %v",
                   "password set to %v", "token for ada: %v", "DB_PASS=%v", "secret key = '%v'", "apiKey := %v",
                   "password=Basic %v", "DB_PASS token  %v"},
         .keeps = {"pwd printed the folder", "passwd: password updated successfully", "test_pass rate",
                   "Pass: 12  Fail: 0", "DB_PASS is unset", "pass: yes", "all tests pass", "PWD=/srv/app",
                   "tests pass: all green"}},
        // The quoted value after a quoted name and "," in a tuple or list.
        {.name = "tuple",
         .pattern = R"([(\[])" + kBlanks + std::string(kStringPrefix) + kQuote + kName + kQuote + kBlanks + "," + kBlanks +
                    std::string(kStringPrefix) + kQuoteOpens,
         .rule = NameRule::secret_or_header,
         .plain_end = PlainEnd::blank,
         .curl_only = false,
         .words = {"(", "[", ")", "]", "b'", "('", "[\"", "\", \""},
         .needs = {"([", ",", "\"'"},
         .hides = {"('Authorization', 'Basic %v')", "(b'cookie', b'%v')", "[\"password\", \"%v\"]"},
         .keeps = {"('theme', 'dark')", "['alpha', 'beta']"}},
        // The value member after a name member, in this order; records
        // (records.hpp) take every order.
        {.name = "record",
         .pattern = R"(\b(?i:name))" + kQuote + "?" + kBlanks + "[:=]" + kBlanks + kQuote + "?" + kName + kQuote + "?" +
                    kBlanks + "," + kBlanks + kQuote + "?" + R"((?i:value))" + kQuote + "?" + kBlanks + "[:=]" + kBlanks +
                    kOpen,
         .rule = NameRule::secret_or_header,
         .plain_end = PlainEnd::blank,
         .curl_only = false,
         .words = {"name", "value", "{\"name\": \"", "\", \"value\": \"", "{", "}"},
         .needs = {"nN", ",", ":="},
         .hides = {"{\"name\": \"password\", \"value\": \"%v\"}", "{\"name\":\"Cookie\",\"value\":\"%v\"}",
                   "name=api_key, value=%v"},
         .keeps = {"{\"name\": \"theme\", \"value\": \"dark\"}"}},
        // A cookie as Python's cookie jar prints one.
        {.name = "cookie repr",
         .pattern = R"(Cookie\([^()\n\r]*?\bvalue)" + kBlanks + "=" + kBlanks + kOpen,
         .rule = NameRule::none,
         .plain_end = PlainEnd::blank,
         .curl_only = false,
         .words = {"Cookie(", "version=0", "name='sid'", "value=", ", ", ")"},
         .needs = {"(", "="},
         .hides = {"Cookie(version=0, name='sessionid', value='%v', port=None)", "Cookie(value=%v)"},
         .keeps = {"the cookie value was 3"}},
        // A cookie in a jar's print.
        {.name = "cookie in a jar",
         .pattern = R"(<Cookie[ \t]+[^\s=<>]+=)" + kOpen,
         .rule = NameRule::none,
         .plain_end = PlainEnd::blank,
         .curl_only = false,
         .words = {"<Cookie ", "sid=", " for ", ".example.org/>", "<RequestsCookieJar[", "]>"},
         .needs = {"<", "="},
         .hides = {"<RequestsCookieJar[<Cookie sessionid=%v for .example.org/>]>", "<Cookie theme=\"%v\" for a.org/>"},
         .keeps = {"<Cookie jar emptied>"}},
        // A session's id under the name its cookie has.
        {.name = "session id",
         .pattern = R"(\b[A-Za-z]*(?i:session[_-]?id|sessid)\b\\*["']?[ \t]*(?::=|=>|->|[:=]))" + kBlanks + kOpen,
         .rule = NameRule::none,
         .plain_end = PlainEnd::cookie,
         .curl_only = false,
         .words = {"sessionid", "session_id", "JSESSIONID", "PHPSESSID", "sessid"},
         .needs = {"sS", ":=>"},
         .hides = {"sessionid=%v", "\"JSESSIONID\": \"%v\"", "PHPSESSID: %v", "session_id=%v; Path=/"},
         .keeps = {"the sessionid was rotated", "session id: none yet", "sessions: 3 open"}},
        // Every cookie of a SimpleCookie or Morsel print, up to its ">".
        {.name = "simple cookie",
         .pattern = R"(<(?:SimpleCookie|Morsel):[ \t]*[^\s=<>]+=)",
         .rule = NameRule::none,
         .plain_end = PlainEnd::angle,
         .curl_only = false,
         .words = {"<SimpleCookie: ", "<Morsel: ", "sid=", "; Path=/; HttpOnly", ">"},
         .needs = {"<", ":", "="},
         .hides = {"<SimpleCookie: sessionid='%v'>", "<Morsel: sessionid=%v; Path=/; HttpOnly>",
                   "<SimpleCookie: theme='dark' sid='%v'>"},
         .keeps = {"SimpleCookie: none loaded"}},
        // The password of a user and password pair after "auth": the second
        // element.
        {.name = "auth pair",
         .pattern = R"((?i:auth)(?:\\*["'])?(?:[ \t]*[=:][ \t]*)?[(\[][ \t]*)" + std::string(kStringPrefix) +
                    R"(\\*["'][^"'\n]*\\*["'][ \t]*,[ \t]*)" + std::string(kStringPrefix) + kQuoteOpens,
         .rule = NameRule::none,
         .plain_end = PlainEnd::blank,
         .curl_only = false,
         .words = {"auth=('", "HTTPBasicAuth('", "{'auth': ('", "ada", "', '", "')"},
         .needs = {"([", ",", "\"'"},
         .hides = {"auth=('ada', '%v')", "HTTPBasicAuth('ada', '%v')", "{'auth': ('ada', '%v')}",
                   "\"auth\": [\"ada\", \"%v\"]", "AUTH = (b'ada', b'%v')"},
         .keeps = {"the authors ('Ada', 'Grace')"}},
        // The password glued to the -p of mysql and its tools.
        {.name = "mysql password",
         .pattern = R"((?:^|[\s'"/])mysql(?:dump|admin|import|show|check)?(?:\.exe)?(?:[ \t][^\n\r]*?)?[ \t]-p)" + kOpen,
         .rule = NameRule::none,
         .plain_end = PlainEnd::shell_word,
         .curl_only = false,
         .words = {"mysql ", "mysqldump ", "-u root ", "-p", " db"},
         .needs = {"m", "-"},
         .hides = {"mysql -u root -p%v", "mysqldump -u root -p'%v' db", "/usr/bin/mysqladmin -p\"%v\" status"},
         .keeps = {"mysql -u root --port 3306 shop", "mysql -u root -p"}},
        // The text of an element named after a secret.
        {.name = "element",
         .pattern = R"(<(?:[A-Za-z0-9_-]+:)?(?P<name>[A-Za-z0-9_-]+)(?:[ \t][^<>\n]*[^/<>\n])?>)" + kOpen,
         .rule = NameRule::secret_or_header,
         .plain_end = PlainEnd::element,
         .curl_only = false,
         .words = {"<password>", "</password>", "<ns:token type=\"s\">"},
         .needs = {"<", ">"},
         .hides = {"<password>%v</password>", "<ns:apiKey type=\"string\">%v</ns:apiKey>"},
         .keeps = {"<title>Settings</title>", "<password/>"}},
        // A list named in the plural of a key word: the whole list.
        {.name = "list of secrets",
         .pattern = R"((?P<name>[A-Za-z0-9_-]*(?i:keys|tokens|secrets|passwords|passwds))\\*["']?[ \t]*[:=][ \t]*\[)",
         .rule = NameRule::plural_secret,
         .plain_end = PlainEnd::bracket,
         .curl_only = false,
         .words = {"tokens=['", "\"api_keys\": [\"", "', '", "']"},
         .needs = {"[", ":="},
         .hides = {"tokens=['%v', 'second']", "\"api_keys\": [\"%v\"]", "secrets = [first, %v]"},
         .keeps = {"monkeys = ['Ada', 'Grace']"}},
        // A name on one line and its value on the next, as a container's
        // environment lists it.
        {.name = "name line, value line",
         .pattern =
             R"((?m)\b(?i:name)[ \t]*:[ \t]*["']?(?P<name>[A-Za-z0-9_-]+)["']?[ \t]*\r?\n[ \t]*(?:-[ \t]+)?(?i:value)[ \t]*:[ \t]*)" +
             kOpen,
         .rule = NameRule::secret_or_header,
         .plain_end = PlainEnd::line,
         .curl_only = false,
         .words = {"- name: ", "API_TOKEN", "\n  value: "},
         .needs = {"\n", ":"},
         .hides = {"- name: API_TOKEN\n  value: %v", "name: \"DB_PASSWORD\"\r\nvalue: '%v'"},
         .keeps = {"- name: theme\n  value: dark"}},
        // A block scalar: the value on the line after its name.
        {.name = "block scalar",
         .pattern = R"((?m)^[ \t]*(?:-[ \t]+)?["']?(?P<name>[A-Za-z0-9_-]+)["']?[ \t]*:[ \t]*[|>][-+0-9]*[ \t]*\r?\n[ \t]+)",
         .rule = NameRule::secret_or_header,
         .plain_end = PlainEnd::line,
         .curl_only = false,
         .words = {"password: |\n  ", ": >-\n    "},
         .needs = {"\n", ":", "|>"},
         .hides = {"password: |\n  %v", "api_token: >-\n    %v"},
         .keeps = {"notes: |\n  call the bank"}},
        // A validation error that names the field on the line above its
        // message.
        {.name = "field above its input",
         .pattern = R"((?m)^[ \t]*(?:[A-Za-z0-9_-]+\.)*(?P<name>[A-Za-z0-9_-]+)[ \t]*\r?\n[^\n]*?\binput_value=)" +
                    kPrefixedOpen,
         .rule = NameRule::secret_or_header,
         .plain_end = PlainEnd::blank,
         .curl_only = false,
         .words = {"api_key\n", "  String should have at most 10 characters [type=string_too_long, ", "input_value=",
                   ", input_type=str]"},
         .needs = {"\n", "="},
         .hides = {"api_key\n  String should have at most 10 characters [type=string_too_long, input_value='%v', "
                   "input_type=str]",
                   "settings.password\n  Value error [type=value_error, input_value=%v, input_type=str]"},
         .keeps = {"city\n  String should have at most 10 characters [type=string_too_long, input_value='Bengaluru', "
                   "input_type=str]"}},
        // curl's cookie, user, proxy-user and bearer flags.
        {.name = "curl flag",
         .pattern = R"((?:^|\s)(?:-[buU]|--(?:cookie|user|proxy-user|oauth2-bearer)(?:=|[ \t]))[ \t]*)" + kOpen,
         .rule = NameRule::none,
         .plain_end = PlainEnd::shell_word,
         .curl_only = true,
         .words = {"curl ", "curl.exe ", "-b", "-b'", "--cookie", "--cookie=", "-u", "-U", "--user", "--user=",
                   "--proxy-user", "--oauth2-bearer"},
         .hides = {"curl -b %v localhost", "curl -b'%v' localhost", "curl --cookie=%v localhost",
                   "curl -u ada:%v localhost", "curl.exe --user ada:%v", "curl -U ada:%v -x proxy localhost",
                   "curl --proxy-user ada:%v", "curl --oauth2-bearer %v", "curl localhost \\\n  -u ada:%v"},
         .keeps = {"grep -b pattern notes.txt", "tar -b 20 -cf backup.tar notes", "sort -u names.txt --user ada",
                   "du -b notes.txt"}},
        // The same flags as elements of an argument list whose first
        // element is curl.
        {.name = "curl flag in a list",
         .pattern = R"(\\*["'](?:(?:-[buU]|--(?:cookie|user|proxy-user|oauth2-bearer))\\*["'][ \t]*,[ \t]*)" +
                    kPrefixedOpen + "|--(?:cookie|user|proxy-user|oauth2-bearer)=)",
         .rule = NameRule::none,
         .plain_end = PlainEnd::blank,
         .curl_only = true,
         .words = {"['curl', ", "'-u', '", "\"-b\", \"", "'--oauth2-bearer', '", "'--user="},
         .hides = {"['curl', '-u', 'ada:%v']", "[\"curl\", \"-b\", \"sid=%v\"]", "['curl', '--oauth2-bearer', '%v']",
                   "['curl', '--user=ada:%v']"},
         .keeps = {"['grep', '-b', 'pattern']"}},
        // curl's header flag with a key word or a credential header.
        {.name = "curl header",
         .pattern = R"((?:^|\s)(?:-H|--header(?:=|[ \t]))[ \t]*(?P<arg>\\*["'])?)" + kName + kBlanks + ":" + kBlanks + kOpen,
         .rule = NameRule::secret_or_header,
         .plain_end = PlainEnd::shell_word,
         .curl_only = true,
         .words = {"-H", "--header", "-H'", "X-Api-Key: "},
         .hides = {"curl -H 'X-Api-Key: %v' localhost", "curl --header \"Cookie: %v\" localhost",
                   "curl -H X-Auth-Token:%v localhost"},
         .keeps = {"curl -H 'Accept: text/html' localhost"}},
    };
  }());
  return rows;
}

}  // namespace tarn::logs::scrub
