#include <gtest/gtest.h>

#include "logs/redact.hpp"

namespace tarn::logs {
namespace {

struct Case {
  std::string in;
  std::string out;
};

void expect_table(std::initializer_list<Case> cases, std::optional<std::string_view> home = std::nullopt) {
  for (const Case& c : cases) EXPECT_EQ(redact_log_text(c.in, home), c.out) << "input: " << c.in;
}

TEST(RedactLogText, Links) {
  expect_table({
      {"see https://a.example/x?q=1 now", "see «url» now"},
      {"(https://a.example/x) next", "(«url») next"},
      {"<http://a.example>", "<«url»>"},
      {"'ftp://h/f' \"file:///etc/x\" [http://x]", "'«url»' \"«url»\" [«url»]"},
      {"https://a\thttp://b", "«url»\t«url»"},
      {"HTTPS://a.example/x", "HTTPS://a.example/x"},  // upper case: no link
      {"xhttps://a.example", "xhttps://a.example"},    // glued to a word
      {"_https://a.example", "_https://a.example"},
      {"\xC3\xA9https://a.example", "\xC3\xA9https://a.example"},  // a Unicode letter is a word character
      {"-https://a.example", "-«url»"},
      {"https:// x", "https:// x"},  // nothing after the prefix
      {"https://", "https://"},
      {"http:/a", "http:/a"},
  });
}

TEST(RedactLogText, EmailAddresses) {
  expect_table({
      {"mail a.b-c+d%e@ex-ample.co.uk now", "mail «email» now"},
      {"a@b.co1", "«email»1"},
      {"<u@x.io>,v@y.org", "<«email»>,«email»"},
      {"x@localhost", "x@localhost"},
      {"x@a.b", "x@a.b"},     // one letter after the dot
      {"@ex.com", "@ex.com"},  // no local part
      {"u@.com", "u@.com"},    // nothing between "@" and "."
      {"u@b.c.de9", "«email»9"},
      {"u@b.co-x", "«email»-x"},
      {"u@b.uk.1", "«email».1"},  // the rightmost dot with letters after it
      // The second "@" would need a local part inside the first address.
      {"a@b.co@c.de", "«email»@c.de"},
      {"a@b.co @c.de x@c.de", "«email» @c.de «email»"},
  });
}

TEST(RedactLogText, LongTokensAndRuns) {
  expect_table({
      {"k abcdefghij123456789 z", "k abcdefghij123456789 z"},   // 19
      {"k abcdefghij1234567890 z", "k «redacted» z"},           // 20
      {"k " + std::string(40, 'q') + " z", "k " + std::string(40, 'q') + " z"},
      {"k " + std::string(40, '7') + " z", "k " + std::string(40, '7') + " z"},
      {"key-abc123def456ghi789jk.", "«redacted»."},
      {"sk-live-4f9a8b7c6d5e4f3a2b1c", "«redacted»"},
      {"-abcdefghij1234567890-", "-«redacted»-"},
      {"xabcdefghij1234567890\xC3\xA9", "xabcdefghij1234567890\xC3\xA9"},  // no boundary at the end
      {"\xC3\xA9" "abcdefghij1234567890 z", "\xC3\xA9" "abcdefghij1234567890 z"},  // nor at the start
      {"_abcdefghij1234567890", "_abcdefghij1234567890"},
      // Broken by "_" every 8 characters: no token, but a run of 35.
      {"a1b2c3d4_a1b2c3d4_a1b2c3d4_a1b2c3d4", "«redacted»"},
      {"a1b2c3d4_a1b2c3d4_a1b2c3d4_a1b2c", "«redacted»"},                      // 32
      {"a1b2c3d4_a1b2c3d4_a1b2c3d4_a1b2", "a1b2c3d4_a1b2c3d4_a1b2c3d4_a1b2"},  // 31
      {"abcdefgh_abcdefgh_abcdefgh_abcdefgh", "abcdefgh_abcdefgh_abcdefgh_abcdefgh"},
  });
}

// A base64 token is hidden whole, before the later passes cut it at "/" and
// "+" into pieces too short to judge; a path of small letters stays.
TEST(RedactLogText, Base64TokensWhole) {
  expect_table({
      {"k Ab3/Cd4+Ef5=Gh6/Ij7+Kl8/Mn9+Op0/Qr1 z", "k «redacted» z"},
      {"k Ab3/Cd4+Ef5=Gh6/Ij7+Kl8/Mn9+Op0/ z", "k «redacted» z"},            // 32
      {"k Ab3/Cd4+Ef5=Gh6/Ij7+Kl8/Mn9+Op0 z", "k Ab3/Cd4+Ef5=Gh6/Ij7+Kl8/Mn9+Op0 z"},  // 31
      {"k AbCdEfGhIj/KlMnOpQr/StUvWx12/yZa z", "k «redacted» z"},           // capitals beside small letters
      {"k /srv/data/projects2/tarn/build/src/app/x z", "k /srv/data/projects2/tarn/build/src/app/x z"},
      // A path of words in capitals and small letters is no base64.
      {"k docs/Getting-Started/Install/Linux/Debian12 z", "k docs/Getting-Started/Install/Linux/Debian12 z"},
      // A key with a stretch long enough to be a token on its own beside
      // shorter ones: hidden whole, before the token pass takes the long
      // stretch alone and leaves the rest.
      {"k Ab3Cd4Ef5Gh6Ij7Kl8Mn9Op0/Qr1+St2/Uv3 z", "k «redacted» z"},
      {"k Qr1+St2/Uv3/Ab3Cd4Ef5Gh6Ij7Kl8Mn9Op0 z", "k «redacted» z"},
  });
}

TEST(RedactLogText, Symbols) {
  expect_table({
      {"buy RELIANCE now", "buy «sym» now"},
      {"M&M", "«sym»"},
      {"NIFTY50 up", "«sym» up"},
      {"(TCS)", "(«sym»)"},
      {"end ABC", "end «sym»"},
      {"INFO ERROR HTTPS USD TARNAGENT", "INFO ERROR HTTPS USD TARNAGENT"},
      {"AB", "AB"},
      {"xABC", "xABC"},
      {"\xC3\x89" "ABC", "\xC3\x89" "ABC"},
      {"ABC_DEF", "ABC_DEF"},
      {"ABCDEFGHIJKLMNOPQRST", "«sym»"},               // 20
      {"ABCDEFGHIJKLMNOPQRSTU", "ABCDEFGHIJKLMNOPQRSTU"},  // 21: no boundary within 20
      {"Abc", "Abc"},
      {"INFOX", "«sym»"},
      // A key word stays, for the word scrubber to see its value; its value
      // is hidden here already, glued or after blanks.
      {"PASSWORD=x", "PASSWORD=«redacted»"},
      {"SECRET: x", "SECRET: «redacted»"},
      {"GITHUBTOKEN x", "GITHUBTOKEN «redacted»"},
      {"PASSWORDS x", "«sym» x"},
      // A credential header's name in capitals stays only before its
      // separator; a word that merely begins like one is a symbol.
      {"COOKIE: x", "COOKIE: «redacted»"},
      {"COOKIES are here", "«sym» are here"},
      {"SET-COOKIES = 1", "«sym»-«sym» = 1"},
      {"AUTHORIZATIONS x", "«sym» x"},
      // Words met again in one line are judged as they were the first time.
      {"TCS INFO TCS INFO TCS INFO PASSWORDS TCS PASSWORDS INFO PASSWORDS", "«sym» INFO «sym» INFO «sym» INFO «sym» «sym» «sym» INFO «sym»"},
      {"INFO TCS INFO TCS INFO TCS INFO", "INFO «sym» INFO «sym» INFO «sym» INFO"},
  });
}

TEST(RedactLogText, PassesInOrderAndMarkersStay) {
  expect_table(
      {
          {"open /home/u/a.txt failed", "open ~/a.txt failed"},
          {"file:///home/u/x", "«url»"},
          {"https://x.y/AAA1 and me@x.io and ABCD and t0k3nt0k3nt0k3nt0k3n",
           "«url» and «email» and «sym» and «redacted»"},
          {"«url» «email» «redacted» «sym»", "«url» «email» «redacted» «sym»"},
          {"GET https://api.example/v1 -> 200 for ID123", "GET «url» -> 200 for «sym»"},
          {"a\xff RELIANCE \xfe", "a\xff «sym» \xfe"},
          {"", ""},
      },
      "/home/u");
}

// The rule, with a few of the kept words: a kept word stays, the same word
// with one more capital is a symbol.
TEST(RedactLogText, KeepsTheCommonWordsOnly) {
  for (const std::string word : {"INFO", "GET", "HTTPS", "MD5", "BASE64", "ETIMEDOUT", "SIGTERM", "NSE", "UTC"}) {
    EXPECT_EQ(redact_log_text("x " + word + " y", std::nullopt), "x " + word + " y") << word;
    EXPECT_EQ(redact_log_text("x " + word + "Q y", std::nullopt), "x «sym» y") << word;
  }
  for (const std::string word : {"RELIANCE", "INFY", "SENSEX", "ABC"}) {
    EXPECT_EQ(redact_log_text("x " + word + " y", std::nullopt), "x «sym» y") << word;
  }
}

TEST(RedactLogLines, DropsLoggerLinesAndKeepsTheRest) {
  struct LinesCase {
    std::string in;
    std::string out;
  };
  const LinesCase cases[] = {
      {"12:00 INFO tarnagent.tools call x\nplain RELIANCE", "plain «sym»"},
      {"a\n12:00 DEBUG tarnagent.browser page\nb", "a\nb"},
      {"tarnagent.tools x\nb", "tarnagent.tools x\nb"},  // no space before
      {"x tarnagent.toolsy\nb", "x tarnagent.toolsy\nb"},
      {"x\n", "x\n"},
      {"\n\n", "\n\n"},
      {"", ""},
      {"a\r\nhttps://b\r", "a\r\n«url»\r"},
      {"x tarnagent.tools y", ""},
      {"open /home/u/a\nme@x.io", "open ~/a\n«email»"},
  };
  for (const LinesCase& c : cases) EXPECT_EQ(redact_log_lines(c.in, "/home/u"), c.out) << c.in;
}

}  // namespace
}  // namespace tarn::logs
