// redact_secrets on a key word and its value written as "key = value",
// "key:value" or JSON, beside rows the word rules settled before, which must
// come out as they always did.
#include <gtest/gtest.h>

#include "logs/redact.hpp"
#include "support/credential_header_rows.hpp"
#include "support/credential_pair_rows.hpp"
#include "support/scrub_shapes.hpp"

namespace tarn::logs {
namespace {

struct Row {
  const char* name;
  std::string in;
  std::string out;
};

const Row kRows[] = {
    // The value behind a key word loses its text.
    {"SpacedEquals", "password = hunter2", "password [redacted] [redacted]"},
    // An unquoted value after the separator and a blank runs to the line's
    // end: a passphrase is several words.
    {"SpacedColon", "password : hunter2 next", "password [redacted] [redacted] [redacted]"},
    {"SpacedColonOnOneOfTwoLines", "password : hunter2 next\nuser ada", "password [redacted] [redacted] [redacted]\nuser ada"},
    {"QuotedEqualsAndCommas", "token \"=\" , abc", "token [redacted] [redacted] [redacted]"},
    {"JsonObject", "{\"password\":\"hunter2\"}", "{\"password\":\"[redacted]\"}"},
    // A quoted value after a blank is hidden inside its quotes.
    {"JsonObjectWithSpace", "{\"password\": \"hunter2\"}", "{\"password\": \"[redacted]\"}"},
    {"JsonArrayKey", "[\"api_key\"]=k1 x", "[\"api_key\"]=[redacted] x"},
    {"GluedColon", "client_secret:s3cr3t", "client_secret:[redacted]"},
    {"GluedColonMidText", "sent password:hunter2 to x", "sent password:[redacted] to x"},
    {"GluedEqualsOfAKeyWordWithoutAMarker", "bearer=xyz", "bearer=[redacted]"},
    {"SecondSeparatorStaysInTheValue", "refresh_token:a:b", "refresh_token:[redacted]"},
    // Settled before: still as they were.
    {"KeyAloneIsNoKeyWord", "key: hunter2", "key: hunter2"},
    {"KeyAloneGlued", "key:hunter2", "key:hunter2"},
    {"LongerWordIsNoKeyWord", "tokens:v", "tokens:v"},
    {"PunctuationWithoutAKeyWord", "a = b", "a = b"},
    {"ARunOfBlanksIsOneSeparator", "password=  next", "[redacted]  [redacted]"},
    {"AuthorizationBearer", "Authorization: Bearer xyz", "Authorization: [redacted] [redacted]"},
    {"QuotedKeyAndValue", "\"api_key\": \"v1\"", "\"api_key\": \"[redacted]\""},
    {"AssignmentMarkerWins", "db_password=hunter2", "[redacted]"},
    {"LinkBehindAKeyWordIsItsValue", "redirect_token:https://example.com/x", "redirect_token:[redacted]"},
    {"TokenCharactersWithEquals", "Zz-_+=.Zz-_+=.Zz-_+=.Zz-_+=.zzz", "Zz-_+=.Zz-_+=.Zz-_+=.Zz-_+=.zzz"},
    {"HomeInJson", "{\"path\":\"/home/u/a.txt\"}", "{\"path\":\"~/a.txt\"}"},
    // A key name however it is spelled: case, "_", "-" and camelCase steps
    // do not matter.
    {"CamelCase", "apiKey: v", "apiKey: [redacted]"},
    {"CamelCaseGlued", "apiKey=v", "apiKey=[redacted]"},
    {"CamelCaseInJson", "{\"clientSecret\":\"v\"}", "{\"clientSecret\":\"[redacted]\"}"},
    {"AcronymBeforeAWord", "APIKey v", "APIKey [redacted]"},
    // The step after an acronym inside a name: "key" stands apart only there.
    {"AcronymInsideAName", "userAPIKey: v", "userAPIKey: [redacted]"},
    {"TwoLetterAcronym", "openAIKey v", "openAIKey [redacted]"},
    {"OneLetterBeforeTheAcronym", "xAPIKey=v", "xAPIKey=[redacted]"},
    {"KebabCase", "x-api-key: v", "x-api-key: [redacted]"},
    {"KeyInAnyMixOfCapitals", "x_kEy: v", "x_kEy: [redacted]"},
    {"NoStepAtAll", "clientsecret v", "clientsecret [redacted]"},
    {"Passphrase", "passphrase v", "passphrase [redacted]"},
    {"PasswordAtTheEnd", "db_password v", "db_password [redacted]"},
    {"VaultNameInLowerCase", "irc_password v", "irc_password [redacted]"},
    {"TwoWords", "api key v w", "api key [redacted] w"},
    {"TwoWordsWithAColon", "API Key: v", "API Key: [redacted]"},
    {"TwoWordsGlued", "api key=v", "api key=[redacted]"},
    {"KeyWordThenKey", "secret key v w", "secret [redacted] [redacted] w"},
    // Words that only look like one.
    {"KeyEndingAPlainWord", "monkey v", "monkey v"},
    {"KeyAfterAPlainWord", "the key v", "the key v"},
    {"KeysAfterApi", "api keys v", "api keys v"},
    {"SecretServiceIsAName", "no Secret Service: credentials are kept", "no Secret Service: credentials are kept"},
};

TEST(RedactKeyValue, ValuesOfKeyWordsNeverReachTheLog) {
  for (const Row& row : kRows) EXPECT_EQ(redact_secrets(row.in, "/home/u"), row.out) << row.name;
}

// A name of two words is a word of at most a secret name's length before a
// key word, or a key word of any length before "key"; a longer word before a
// name is not part of it, and the value is still the name's.
TEST(RedactKeyValue, LongWordsBeforeAName) {
  const std::string long_word(70, 'a');
  const std::string long_key_word = std::string(60, 'x') + "_token";
  const Row rows[] = {
      {"a long key word, then key", long_key_word + " key: Hu7Tr2Wq", long_key_word + " key: \u00ABredacted\u00BB"},
      {"a long key word, then key, glued", long_key_word + " key=Hu7Tr2Wq", long_key_word + " key=\u00ABredacted\u00BB"},
      {"a long word before two words", long_word + " API Key: Hu7Tr2Wq", long_word + " API Key: \u00ABredacted\u00BB"},
      {"a long word before a key word", long_word + " password: Hu7Tr2Wq more", long_word + " password: \u00ABredacted\u00BB"},
      {"a short word before a key word", "my password: Hu7Tr2Wq", "my password: \u00ABredacted\u00BB"},
  };
  for (const Row& row : rows) EXPECT_EQ(redact_log_text(row.in, std::nullopt), row.out) << row.name;
}

// Words after a short name (pwd, a last part "pass") that answer whether a
// setting is there, or the shell's working folder, are no values; a value
// after the same words still is, and so is a key word's value after such a
// name, wherever the words before stand. Each row on both scrubbers and on
// the event log's road (redact_log_lines, then redact_secrets).
TEST(RedactKeyValue, AnswersAndFoldersAfterAShortNameAreNoValues) {
  const struct {
    const char* name;
    std::string in;
    std::string secrets_out;
    std::string log_text_out;
  } rows[] = {
      {"the shell's folder", "PWD=/srv/app", "PWD=/srv/app", "PWD=/srv/app"},
      {"the shell's folder after a colon", "pwd: /srv/app/releases", "pwd: /srv/app/releases", "pwd: /srv/app/releases"},
      {"a password in PWD", "PWD=Hu7Tr2WqTk", "PWD=[redacted]", "PWD=\u00ABredacted\u00BB"},
      {"unset after a linking word", "DB_PASS is unset", "DB_PASS is unset", "DB_PASS is unset"},
      {"a value after a linking word", "DB_PASS is Hu7Tr2WqTk", "DB_PASS [redacted] [redacted]",
       "DB_PASS is \u00ABredacted\u00BB"},
      {"yes after pass", "pass: yes", "pass: yes", "pass: yes"},
      {"none after a colon", "MYSQL_PWD: none", "MYSQL_PWD: none", "MYSQL_PWD: none"},
      {"a value after pass", "pass: Hu7Tr2WqTk", "pass: [redacted]", "pass: \u00ABredacted\u00BB"},
      // Found by the fuzzer: a key word after a short name's prose still
      // names the value after it, whatever words stand before.
      {"a key word after a short name", "apixpiresct horse battery staplePDB_PASS token\t\tQ9JkJYR6\tnext",
       "apixpiresct horse battery staplePDB_PASS token\t\t[redacted]\tnext",
       "apixpiresct horse battery staplePDB_PASS token\t\t\u00ABredacted\u00BB\tnext"},
      {"the same without the words before", "staplePDB_PASS token\t\tQ9JkJYR6\tnext",
       "staplePDB_PASS [redacted]\t\t[redacted]\tnext",
       "staplePDB_PASS token\t\t\u00ABredacted\u00BB\tnext"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(redact_secrets(row.in, "/home/u"), row.secrets_out) << row.name;
    EXPECT_EQ(redact_log_text(row.in, "/home/u"), row.log_text_out) << row.name;
    EXPECT_EQ(redact_secrets(redact_log_lines(row.in, "/home/u"), "/home/u"),
              redact_secrets(row.log_text_out, "/home/u"))
        << row.name;
  }
}

// A credential header's value is the rest of its line, whatever its scheme:
// both scrubbers hide all of it, and the next line is judged on its own.
struct HeaderRow {
  const char* name;
  std::string in;
  std::string secrets_out;   // redact_secrets
  std::string log_text_out;  // redact_log_text
};

const HeaderRow kHeaderRows[] = {
    {"BasicIsAUserAndPassword", "Authorization: Basic dXNlcjpodW50ZXIy", "Authorization: [redacted] [redacted]",
     "Authorization: «redacted»"},
    {"WithoutTheColonsSpace", "authorization:Basic dXNlcjpodW50ZXIy", "authorization:[redacted] [redacted]",
     "authorization:«redacted»"},
    {"DigestOfManyWords", "AUTHORIZATION: Digest username=\"ada\", realm=\"r\", response=\"6629fae4\"",
     "AUTHORIZATION: [redacted] [redacted] [redacted] [redacted]", "AUTHORIZATION: «redacted»"},
    {"BearerAsBefore", "Authorization: Bearer xyz", "Authorization: [redacted] [redacted]",
     "Authorization: «redacted»"},
    {"Proxy", "Proxy-Authorization: Basic cHJveHk6cGFzcw==", "Proxy-Authorization: [redacted] [redacted]",
     "Proxy-Authorization: «redacted»"},
    {"ProxyGluedInCapitals", "PROXY-AUTHORIZATION:Negotiate YIIGhgYJ", "PROXY-AUTHORIZATION:[redacted] [redacted]",
     "PROXY-AUTHORIZATION:«redacted»"},
    {"Cookie", "Cookie: theme=dark; sid=Ck4Jq8Lw", "Cookie: [redacted] [redacted]", "Cookie: «redacted»"},
    {"CookieGlued", "cookie:sid=Ck4Jq8Lw", "cookie:[redacted]", "cookie:«redacted»"},
    {"SetCookie", "Set-Cookie: sid=Sc5Vb2Nm; Path=/; HttpOnly", "Set-Cookie: [redacted] [redacted] [redacted]",
     "Set-Cookie: «redacted»"},
    {"SetCookieAfterText", "got set-cookie:sid=Sc5Vb2Nm; Secure", "got set-cookie:[redacted] [redacted]",
     "got set-cookie:«redacted»"},
    {"InAJsonDump", "{\"Cookie\": \"sid=Ck4Jq8Lw; x=y\"}", "{\"Cookie\": \"[redacted] [redacted]\"}",
     "{\"Cookie\": \"«redacted»\"}"},
    // Each header of a request printed with escaped line breaks ends at the
    // next escaped break; what follows it is another header.
    {"TwoHeadersInAByteString", "b'GET / HTTP/1.1\\r\\nAuthorization: Basic dXNlcjpodW50ZXIy\\r\\nCookie: sid=Ck4Jq8Lw\\r\\n'",
     "b'GET / [url] [redacted] [redacted]\\r\\nCookie: [redacted]\\r\\n'",
     "b'GET / HTTP/1.1\\r\\nAuthorization: «redacted»\\r\\nCookie: «redacted»\\r\\n'"},
    // A quoted value ends at its closing quote, an escaped one at the
    // closing quote escaped alike.
    {"EscapedJsonMap", "{\\\"Cookie\\\":\\\"sid=Ck4Jq8Lw\\\",\\\"Accept\\\":\\\"*/*\\\"}",
     "{\\\"Cookie\\\":\\\"[redacted]\\\",\\\"Accept\\\":\\\"*/*\\\"}",
     "{\\\"Cookie\\\":\\\"«redacted»\\\",\\\"Accept\\\":\\\"*/*\\\"}"},
    {"LogfmtQuotedValue", "authorization=\"Basic dXNlcjpodW50ZXIy\" status=401",
     "authorization=\"[redacted] [redacted]\" status=401", "authorization=\"«redacted»\" status=401"},
    {"QuoteEscapedInsideTheValue", "authorization=\"Digest username=\\\"ada\\\", response=\\\"Dg7Hs2Kq\\\"\" ok",
     "authorization=\"[redacted] [redacted] [redacted]\" ok", "authorization=\"«redacted»\" ok"},
    {"CamelCaseName", "{setCookie: 'sid=Sk3Lm8Qa'}", "{setCookie: '[redacted]'}", "{setCookie: '«redacted»'}"},
    {"UnderscoreName", "SET_COOKIE: sid=Su6Wd4Rf", "SET_COOKIE: [redacted]", "SET_COOKIE: «redacted»"},
    {"SpaceBeforeTheColon", "Proxy_Authorization : Basic cHg6cHc=", "Proxy_Authorization : [redacted] [redacted]",
     "Proxy_Authorization : «redacted»"},
    // Unquoted after a glued flag: the rest of the line goes with it.
    {"GluedFlag", "curl -H\"Cookie: sid=Ck4Jq8Lw\" https://example.org/", "curl -H\"Cookie: [redacted] [redacted]",
     "curl -H\"Cookie: «redacted»"},
    {"AfterASignThatIsNoLetter", "\u2192Cookie: sid=Ck4Jq8Lw", "\u2192Cookie: [redacted]", "\u2192Cookie: «redacted»"},
    {"EmptyQuotedValue", "cookie=\"\" next", "cookie=\"\" next", "cookie=\"\" next"},
    {"TheValueEndsWithItsLine", "Cookie: sid=Ck4Jq8Lw\r", "Cookie: [redacted]\r", "Cookie: «redacted»\r"},
    // Words that are no header: left to the other rules.
    {"TheWordCookie", "cookie jar emptied", "cookie jar emptied", "cookie jar emptied"},
    {"AHeaderNamedInText", "no Set-Cookie header", "no Set-Cookie header", "no Set-Cookie header"},
    {"ALongerName", "cookies: 3 kept", "cookies: 3 kept", "cookies: 3 kept"},
    {"GluedToAWord", "xcookie: v", "xcookie: v", "xcookie: v"},
};

TEST(RedactCredentialHeaders, TheWholeValueIsHiddenByBothScrubbers) {
  for (const HeaderRow& row : kHeaderRows) {
    EXPECT_EQ(redact_secrets(row.in, "/home/u"), row.secrets_out) << row.name;
    EXPECT_EQ(redact_log_text(row.in, "/home/u"), row.log_text_out) << row.name;
  }
  // Several lines: the header's line only.
  EXPECT_EQ(redact_secrets("Cookie: sid=Ck4Jq8Lw\r\nAccept: text/plain\nnext line", "/home/u"),
            "Cookie: [redacted]\r\nAccept: text/plain\nnext line");
  EXPECT_EQ(redact_log_lines("Cookie: sid=Ck4Jq8Lw\r\nAccept: text/plain", "/home/u"),
            "Cookie: «redacted»\r\nAccept: text/plain");
}

// Both scrubbers, the line scrubber, and the two as the event log and the
// diagnostic report run them (redact_log_lines, then redact_secrets).
const struct {
  const char* name;
  std::string (*scrub)(std::string_view, std::optional<std::string_view>);
} kScrubbers[] = {
    {"redact_secrets", [](std::string_view t, std::optional<std::string_view> h) { return redact_secrets(t, h); }},
    {"redact_log_text", &redact_log_text},
    {"redact_log_lines", &redact_log_lines},
    {"both, as the event log and report run them", &tarn::testing::report_scrub},
};

// Every printed shape with every header name, through both scrubbers and the
// line scrubber the diagnostic report runs: no word of the value is left, and
// what the header's end leaves outside it is still there.
TEST(RedactCredentialHeaders, EveryShapeAndNameHidesTheValue) {
  const auto rows = tarn::testing::credential_header_rows();
  ASSERT_FALSE(rows.empty());
  for (const auto& scrubber : kScrubbers) {
    for (const auto& row : rows) {
      const std::string out = scrubber.scrub(row.text, "/home/u");
      for (const std::string& word : row.value_words) {
        EXPECT_EQ(out.find(word), std::string::npos) << scrubber.name << ", " << row.name << ": " << word << " in " << out;
      }
      EXPECT_NE(out.find(row.kept), std::string::npos)
          << scrubber.name << ", " << row.name << ": lost " << row.kept << " in " << out;
    }
    for (const std::string& line : tarn::testing::credential_header_prose()) {
      EXPECT_EQ(scrubber.scrub(line, "/home/u"), line) << scrubber.name;
    }
  }
}

// Name/value pairs in every printed shape, through both scrubbers and the
// passes the event log and the diagnostic report run: no word of a value is
// left, redact_log_text hides each value with one marker, the text around
// each value comes out as it went in, and nothing throws.
TEST(RedactCredentialPairs, EveryPassHidesEachValueOnceAndKeepsTheTextAround) {
  for (const auto& scrubber : kScrubbers) {
    for (const auto& row : tarn::testing::credential_pair_rows()) {
      std::string out;
      EXPECT_NO_THROW(out = scrubber.scrub(row.text, "/home/u")) << scrubber.name << ", " << row.name;
      for (const std::string& value : row.values) {
        for (const std::string& word : tarn::testing::value_words(value)) {
          EXPECT_EQ(out.find(word), std::string::npos) << scrubber.name << ", " << row.name << ": " << word << " in " << out;
        }
      }
      for (const std::string& kept : row.kept) {
        EXPECT_NE(out.find(kept), std::string::npos) << scrubber.name << ", " << row.name << ": lost " << kept << " in " << out;
      }
      if (scrubber.scrub == &redact_log_text) {
        std::size_t markers = 0;
        for (auto at = out.find("«redacted»"); at != std::string::npos; at = out.find("«redacted»", at + 1)) ++markers;
        EXPECT_EQ(markers, row.values.size()) << row.name << ": " << out;
      }
    }
  }
}

}  // namespace
}  // namespace tarn::logs
