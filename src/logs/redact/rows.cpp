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
  static const std::vector<ShapeRow> rows = [] {
    std::vector<std::string> secret_words = words_of(kSecretNames);
    for (const std::string_view end : kSecretEndings) secret_words.push_back("x_" + std::string(end));
    secret_words.insert(secret_words.end(), kKeyEndings.begin(), kKeyEndings.end());
    secret_words.insert(secret_words.end(), kGatewaySecretNames.begin(), kGatewaySecretNames.end());
    secret_words.push_back("X-Api-Key");
    secret_words.insert(secret_words.end(), kNameSpellings.begin(), kNameSpellings.end());
    return std::vector<ShapeRow>{
        // Authorization: Basic x, "Cookie": "x", \"Cookie\":\"x\", cookie=x.
        // headers['Cookie'] = x, Authorization -> x.
        {"header", "(?P<name>" + header_alternatives() + R"()[\\"' \t]*\]?[ \t]*(?::=|=>|->|[:=]))" + kBlanks + kOpen,
         NameRule::header,
         PlainEnd::line, false, words_of(kHeaderNames), {},
         // Every header name holds a "k" (cookie) or a "z" (authorization);
         // "->" holds a ">".
         {"kKzZ", ":=>"}},
        // password=x, "token": b"x y", os.environ['X_TOKEN'] = 'x',
        // password:    x, ['--password', 'x'], api_key  x, {"API Key": "x"}.
        {"key word", key_grammar(true), NameRule::secret, PlainEnd::separated, false, secret_words,
         /*one_word=*/key_grammar(false),
         // kKeyLike: key, token, cookie hold a "k", secret and pass an "s",
         // pwd a "p", bearer a "b", auth an "a".
         {"kKsSpPbBaA"}},
        // ('Authorization', 'Basic x'), (b'cookie', b'x'), ["password", "x"].
        {"tuple", R"([(\[])" + kBlanks + std::string(kStringPrefix) + kQuote + kName + kQuote + kBlanks + "," + kBlanks +
                      std::string(kStringPrefix) + kQuoteOpens,
         NameRule::secret_or_header, PlainEnd::blank, false, {"(", "[", ")", "]", "b'", "('", "[\"", "\", \""}, {},
         {"([", ",", "\"'"}},
        // {"name": "password", "value": "x"}, {"name":"Cookie","value":"x"}.
        {"record",
         R"(\b(?i:name))" + kQuote + "?" + kBlanks + "[:=]" + kBlanks + kQuote + "?" + kName + kQuote + "?" + kBlanks +
             "," + kBlanks + kQuote + "?" + R"((?i:value))" + kQuote + "?" + kBlanks + "[:=]" + kBlanks + kOpen,
         NameRule::secret_or_header, PlainEnd::blank, false, {"name", "value", "{\"name\": \"", "\", \"value\": \"", "{", "}"},
         {}, {"nN", ",", ":="}},
        // Cookie(version=0, name='sessionid', value='x', port=None, ...).
        {"cookie repr", R"(Cookie\([^()\n\r]*?\bvalue)" + kBlanks + "=" + kBlanks + kOpen, NameRule::none,
         PlainEnd::blank, false, {"Cookie(", "version=0", "name='sid'", "value=", ", ", ")"}, {}, {"(", "="}},
        // <Cookie sessionid=x for .example.org/>, as a cookie jar prints it.
        {"cookie in a jar", R"(<Cookie[ \t]+[^\s=<>]+=)" + kOpen, NameRule::none, PlainEnd::blank, false,
         {"<Cookie ", "sid=", " for ", ".example.org/>", "<RequestsCookieJar[", "]>"}, {}, {"<", "="}},
        // sessionid=x, "JSESSIONID": "x", PHPSESSID: x: a session's id under
        // the name its cookie has.
        {"session id",
         R"(\b[A-Za-z]*(?i:session[_-]?id|sessid)\b\\*["']?[ \t]*(?::=|=>|->|[:=]))" + kBlanks + kOpen, NameRule::none,
         PlainEnd::cookie, false, {"sessionid", "session_id", "JSESSIONID", "PHPSESSID", "sessid"}, {}, {"sS", ":=>"}},
        // <SimpleCookie: sessionid='x' theme='y'>: every cookie up to the ">";
        // <Morsel: sessionid=x; Path=/; HttpOnly> likewise.
        {"simple cookie", R"(<(?:SimpleCookie|Morsel):[ \t]*[^\s=<>]+=)", NameRule::none, PlainEnd::angle, false,
         {"<SimpleCookie: ", "<Morsel: ", "sid=", "; Path=/; HttpOnly", ">"}, {}, {"<", ":", "="}},
        // auth=('ada', 'x'), HTTPBasicAuth('ada', 'x'), {'auth': ('ada', 'x')},
        // "auth": ["ada", "x"]: the second element.
        {"auth pair",
         R"((?i:auth)(?:\\*["'])?(?:[ \t]*[=:][ \t]*)?[(\[][ \t]*)" + std::string(kStringPrefix) +
             R"(\\*["'][^"'\n]*\\*["'][ \t]*,[ \t]*)" + std::string(kStringPrefix) + kQuoteOpens,
         NameRule::none, PlainEnd::blank, false, {"auth=('", "HTTPBasicAuth('", "{'auth': ('", "ada", "', '", "')"}, {},
         {"([", ",", "\"'"}},
        // mysql -px, mysqldump -p'x': the password glued to -p.
        {"mysql password",
         R"((?:^|[\s'"/])mysql(?:dump|admin|import|show|check)?(?:\.exe)?(?:[ \t][^\n\r]*?)?[ \t]-p)" + kOpen, NameRule::none,
         PlainEnd::shell_word, false, {"mysql ", "mysqldump ", "-u root ", "-p", " db"}, {}, {"m", "-"}},
        // <password>x</password>, <ns:apiKey type="string">x</ns:apiKey>.
        {"element",
         R"(<(?:[A-Za-z0-9_-]+:)?(?P<name>[A-Za-z0-9_-]+)(?:[ \t][^<>\n]*[^/<>\n])?>)" + kOpen,
         NameRule::secret_or_header, PlainEnd::element, false, {"<password>", "</password>", "<ns:token type=\"s\">"}, {},
         {"<", ">"}},
        // tokens=['x', 'y'], "api_keys": ["x"]: the whole list.
        {"list of secrets",
         R"((?P<name>[A-Za-z0-9_-]*(?i:keys|tokens|secrets|passwords|passwds))\\*["']?[ \t]*[:=][ \t]*\[)",
         NameRule::plural_secret, PlainEnd::bracket, false, {"tokens=['", "\"api_keys\": [\"", "', '", "']"}, {},
         {"[", ":="}},
        // A name on one line and its value on the next: "- name: API_TOKEN"
        // then "  value: x", as a container's environment lists it.
        {"name line, value line",
         R"((?m)\b(?i:name)[ \t]*:[ \t]*["']?(?P<name>[A-Za-z0-9_-]+)["']?[ \t]*\r?\n[ \t]*(?:-[ \t]+)?(?i:value)[ \t]*:[ \t]*)" +
             kOpen,
         NameRule::secret_or_header, PlainEnd::line, false, {"- name: ", "API_TOKEN", "\n  value: "}, {}, {"\n", ":"}},
        // A block scalar: "password: |" then the value on the next line.
        {"block scalar",
         R"((?m)^[ \t]*(?:-[ \t]+)?["']?(?P<name>[A-Za-z0-9_-]+)["']?[ \t]*:[ \t]*[|>][-+0-9]*[ \t]*\r?\n[ \t]+)",
         NameRule::secret_or_header, PlainEnd::line, false, {"password: |\n  ", ": >-\n    "}, {}, {"\n", ":", "|>"}},
        // A validation error that names the field on the line above its
        // message: "api_key" then "  String should have at most 10
        // characters [type=string_too_long, input_value='x', ...]".
        {"field above its input",
         R"((?m)^[ \t]*(?:[A-Za-z0-9_-]+\.)*(?P<name>[A-Za-z0-9_-]+)[ \t]*\r?\n[^\n]*?\binput_value=)" + kPrefixedOpen,
         NameRule::secret_or_header, PlainEnd::blank, false,
         {"api_key\n", "  String should have at most 10 characters [type=string_too_long, ", "input_value=",
          ", input_type=str]"},
         {}, {"\n", "="}},
        // curl -b x, -b'x', --cookie=x, -u ada:x, --user ada:x, -U ada:x,
        // --proxy-user ada:x, --oauth2-bearer x.
        {"curl flag",
         R"((?:^|\s)(?:-[buU]|--(?:cookie|user|proxy-user|oauth2-bearer)(?:=|[ \t]))[ \t]*)" + kOpen, NameRule::none,
         PlainEnd::shell_word, true,
         {"curl ", "curl.exe ", "-b", "-b'", "--cookie", "--cookie=", "-u", "-U", "--user", "--user=", "--proxy-user",
          "--oauth2-bearer"}},
        // The same flags as elements of an argument list whose first element
        // is curl: ['curl', '-u', 'ada:x'], ["curl", "-b", "sid=x"].
        {"curl flag in a list",
         R"(\\*["'](?:(?:-[buU]|--(?:cookie|user|proxy-user|oauth2-bearer))\\*["'][ \t]*,[ \t]*)" + kPrefixedOpen +
             "|--(?:cookie|user|proxy-user|oauth2-bearer)=)",
         NameRule::none, PlainEnd::blank, true, {"['curl', ", "'-u', '", "\"-b\", \"", "'--oauth2-bearer', '", "'--user="}},
        // curl -H 'X-Api-Key: x', --header "Cookie: x".
        {"curl header",
         R"((?:^|\s)(?:-H|--header(?:=|[ \t]))[ \t]*(?P<arg>\\*["'])?)" + kName + kBlanks + ":" + kBlanks + kOpen,
         NameRule::secret_or_header, PlainEnd::shell_word, true, {"-H", "--header", "-H'", "X-Api-Key: "}},
    };
  }();
  return rows;
}

}  // namespace tarn::logs::scrub
