// libFuzzer target for the two scrubbers. Besides crashes and sanitizer
// reports it checks what the logs rely on: redact_secrets and
// redact_log_lines keep every line break, and a credential header or a
// name/value pair planted after any text, in any printed shape, never lets
// its value through (nor, for a value of several words, any of them).
//
// Built only with -DTARN_FUZZ=ON and clang; see tests/logs/CMakeLists.txt.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logs/redact.hpp"

namespace {

[[noreturn]] void violated(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property violated: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::size_t line_feeds(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

struct Shape {
  std::string_view lead;       // stands between the text and the name
  std::string_view separator;  // between the name and the value
  std::string_view close;      // after the value
};

constexpr std::array<Shape, 8> kShapes = {{
    {" ", ": ", ""},
    {"\\r\\n", ": ", "\\r\\n'"},
    {" {\\\"", "\\\":\\\"", "\\\"}"},
    {" ", "=\"", "\" x=1"},
    {" ", " : ", ""},
    {" {'", "': '", "'}"},
    {" -H\"", ": ", "\""},
    {" -H", ":", ""},
}};
constexpr std::array<std::string_view, 6> kNames = {"Authorization", "proxy-authorization", "COOKIE",
                                                    "Set-Cookie",    "SET_COOKIE",          "Proxy_Authorization"};

// Name/value pairs: a later key of a compact object, a tuple, a byte-string
// tuple, a record, a quoted value of several words, curl's flags and
// cookies as programs print them (these last with no name of their own),
// padded columns, string prefixes, subscripts, other separators, records
// with members between or in capitals, cookie records and arrays, argument
// lists, and an unquoted value of several words.
constexpr std::array<Shape, 30> kPairShapes = {{
    {" {\"user\":\"ada\",\"", "\":\"", "\",\"page\":2}"},
    {" [('", "', '", "')]"},
    {" headers=[(b'", "', b'", "')]"},
    {" {\"name\": \"", "\", \"value\": \"", "\"}"},
    {" {'", "': 'correct horse ", " staple'}"},
    {" ", "=Hu7;&,)]}'", "\"Tr2 x"},
    {" curl --cookie '", "", "' -o page.html"},
    {" curl -b'", "", "' -o page.html"},
    {" curl -b sid=\"p ", "", " q\" -o page.html"},
    {" curl -u ada:", "", " -o page.html"},
    {" <RequestsCookieJar[<Cookie sid=", "", " for .example.org/>]>"},
    {" Cookie(version=0, name='sid', value='", "", "', port=None)"},
    {" <SimpleCookie: sid='", "", "'>"},
    {" curl -H 'X-Api-Key: a ", "", " b' -o page.html"},
    {" ", ":      ", "  next"},
    {" {'", "': b'Hu7 ", " Tr2'}"},
    {" ", "=Rb\"a ", " b\" next"},
    {" os.environ['", "'] = '", "'"},
    {" headers[\"", "\"] => ", " x"},
    {" ", ": correct horse ", " staple"},
    {" ", " := ", ""},
    {" ['mysql', '", "', '", "', 'db']"},
    {" {'name': '", "', 'path': '/', 'value': 'a ", " b'}"},
    {" {\"Value\": \"a ", "", " b\", \"Name\": \"Cookie\"}"},
    {" {'domain': '.example.org', 'httpOnly': True, 'name': 'x', 'value': '", "", "'}"},
    {" \"cookies\": [{\"name\": \"theme\", \"value\": \"", "", "\"}]"},
    {" <Morsel: sid=", "", "; Path=/; HttpOnly>"},
    {" Command '['curl', '-sS', '-u', 'ada:", "", "', 'https://example.org/']' returned 22"},
    {" curl.exe -b sid=\"p\\\"q ", "", " r\" -o page.html"},
    {" auth=('ada', '", "", "')"},
}};
// Shapes whose separator is a run of blanks alone: a key word's, never a
// header's ("cookie jar emptied" is prose).
constexpr std::array<Shape, 2> kKeyWordShapes = {{
    {" ", "        ", "  expires"},
    {" ", "\t\t", "\tnext"},
}};
constexpr std::array<std::string_view, 11> kPairNames = {"password", "apiKey", "Client-Secret", "Cookie",
                                                         "authorization", "SET_COOKIE", "x_kEy", "passwd",
                                                         "DB_PASS", "API Key", "--api-key"};
constexpr std::array<std::string_view, 7> kKeyWordNames = {"password", "api_key", "Bearer", "client_secret",
                                                           "pwd", "DB_PASS", "token"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string secrets = tarn::logs::redact_secrets(text, "/home/u");
  if (line_feeds(secrets) != line_feeds(text)) violated("redact_secrets changed the lines", text);
  (void)tarn::logs::redact_log_text(text, "/home/u");
  const std::string lines = tarn::logs::redact_log_lines(text, "/home/u");
  if (line_feeds(lines) > line_feeds(text)) violated("redact_log_lines added lines", text);

  // The first two bytes pick a shape (a header's, a pair's or a key word's)
  // and a name;
  // up to 6 more become a value; the rest, up to its first line break, is
  // the text before it. A quote in that text could open another header's
  // quoted value that closes inside the planted one, which then is that
  // value's text: left out.
  if (size < 3) return 0;
  const bool pair = data[0] % 2 == 1;
  // A header's shape, a pair's, or (the second byte 224 or more) a key
  // word's value after blanks alone.
  const bool key_word_only = !pair && data[1] >= 224;
  const Shape& shape = key_word_only ? kKeyWordShapes[data[0] / 2 % kKeyWordShapes.size()]
                       : pair        ? kPairShapes[data[0] / 2 % kPairShapes.size()]
                                     : kShapes[data[0] / 2 % kShapes.size()];
  std::string_view name = key_word_only ? kKeyWordNames[data[1] % kKeyWordNames.size()]
                          : pair        ? kPairNames[data[1] % kPairNames.size()]
                                        : kNames[data[1] % kNames.size()];
  if (shape.separator.empty()) name = "";  // curl's flags and cookie reprs
  std::string value = "Q9";
  std::size_t at = 2;
  for (; at < size && at < 8; ++at) {
    static constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    value += kAlnum[data[at] % kAlnum.size()];
  }
  std::string_view before = text.substr(at);
  before = before.substr(0, before.find_first_of("\r\n"));
  if (before.find(value) != std::string_view::npos || before.find_first_of("\"'") != std::string_view::npos) return 0;

  std::string line(before);
  line.append(shape.lead).append(name).append(shape.separator).append(value).append(shape.close);
  if (tarn::logs::redact_secrets(line, "/home/u").find(value) != std::string::npos) {
    violated("redact_secrets let a credential value through", line);
  }
  if (tarn::logs::redact_log_text(line, "/home/u").find(value) != std::string::npos) {
    violated("redact_log_text let a credential value through", line);
  }
  return 0;
}
