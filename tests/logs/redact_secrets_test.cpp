#include <gtest/gtest.h>

#include "logs/redact.hpp"
#include "support/temp_env.hpp"

namespace tarn::logs {
namespace {

struct Case {
  std::string in;
  std::string out;
};

std::string repeat(std::string_view unit, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += unit;
  return s;
}

void expect_table(std::initializer_list<Case> cases, std::optional<std::string_view> home = std::nullopt) {
  for (const Case& c : cases) EXPECT_EQ(redact_secrets(c.in, home), c.out) << "input: " << c.in;
}

TEST(RedactSecrets, WordAfterAKeyWord) {
  expect_table({
      {"token abc", "token [redacted]"},
      {"Authorization: Bearer xyz", "Authorization: [redacted] [redacted]"},
      // "password=" is redacted itself (rule token=...); a run of blanks is
      // one separator and stays, and the word after it is the value.
      {"password=  next", "[redacted]  [redacted]"},
      {"password:  \t next word", "password:  \t [redacted] [redacted]"},
      {"\"api_key\": \"v1\"", "\"api_key\": \"[redacted]\""},
      {"'secret', v", "'secret', [redacted]"},
      {"_key v", "_key [redacted]"},
      {"GITHUB_TOKEN v", "GITHUB_TOKEN [redacted]"},
      {"client_secret: v", "client_secret: [redacted]"},
      {"bearer token v w", "bearer [redacted] [redacted] w"},  // the redacted word is a key word too
      {"token https://example.com", "token [redacted]"},         // the first rule wins
      {"tokens v", "tokens v"},
      {"key v", "key v"},
      {"api_keys v", "api_keys v"},
      {"token", "token"},
      {"token ", "token "},
      {"token\n", "token\n"},
      {"a  token", "a  token"},  // an empty word's key is empty
      {"", ""},
  });
}

TEST(RedactSecrets, LinksEmailsAndAssignments) {
  expect_table({
      {"see x://y", "see [url]"},
      {"see (ftp://host/a) now", "see [url] now"},
      {"HTTPbin", "[url]"},
      {"http", "[url]"},
      {"htt", "htt"},
      {"xhttp", "xhttp"},
      {"mail a@b.c now", "mail [email] now"},
      {"@.", "[email]"},
      {"a@b", "a@b"},
      {"x.y", "x.y"},
      {"TOKEN=abc", "[redacted]"},
      {"db_password=hunter2", "[redacted]"},
      {"my_key=1", "[redacted]"},
      {"clientsecret=1", "[redacted]"},
      // A key word glued to its value by ":" hides the value as well.
      {"token:abc", "token:[redacted]"},
      // KELVIN SIGN lower-cases to "k".
      {"api_\u212Aey=1", "[redacted]"},
  });
}

TEST(RedactSecrets, LongHexAndTokenWords) {
  const std::string hex31 = "0123456789abcdef0123456789ABCDE";
  ASSERT_EQ(hex31.size(), 31u);
  // 40 characters with 32 hexadecimal digits spread through them; the "~"
  // keeps the token-character rule out, so only the count can catch it.
  const std::string spread = repeat("abcd1234x~", 4);
  const std::string spread31 = repeat("abcd1234x~", 3) + "abcd123xx~";
  const std::string slash31 = repeat("x/", 15) + "x";
  const std::string tilde32 = "~" + repeat("x/", 16).substr(1);
  expect_table({
      {hex31, hex31},
      {hex31 + "F", "[redacted]"},
      {"id " + hex31 + "0 end", "id [redacted] end"},
      {spread, "[redacted]"},
      {spread31, spread31},
      {slash31, slash31},
      {slash31 + "/", "[redacted]"},
      {tilde32, tilde32},
      {repeat("Zz-_+=.", 4) + "zzzz", "[redacted]"},
      {repeat("Zz-_+=.", 4) + "zzz", repeat("Zz-_+=.", 4) + "zzz"},
      {repeat("z", 31) + "\xC3\xA9", repeat("z", 31) + "\xC3\xA9"},  // not ASCII
  });
}

// A path of words inside a word (quoted, after "~", before a comma) stays;
// a long token glued to punctuation is still hidden, "/" or not, and so is
// a bare word of 32 token characters, a path or not.
TEST(RedactSecrets, PathsOfWordsInsideAWordStay) {
  const std::string key32 = "Kq7Lm2Xp9Rt4Yh3Uj6Ik9Ol2Pz5Xc8Vb";
  ASSERT_EQ(key32.size(), 32u);
  const std::string key31 = key32.substr(0, 31);
  expect_table({
      // A token glued to quotes or brackets is hidden from 32 characters.
      {"'" + key32 + "'", "'[redacted]'"},
      {"[\"" + key32 + "\"]", "[\"[redacted]\"]"},
      {"(" + key31 + ")", "(" + key31 + ")"},
      {"  File \"/usr/lib/python3.12/site-packages/aiohttp/client_reqrep.py\", line 12, in start",
       "  File \"/usr/lib/python3.12/site-packages/aiohttp/client_reqrep.py\", line 12, in start"},
      {"  File \"~/.local/share/tarnagent/venv/lib/python3.11/asyncio/base_events.py\", line 691",
       "  File \"~/.local/share/tarnagent/venv/lib/python3.11/asyncio/base_events.py\", line 691"},
      {"saved ~/Downloads/tarn-report-2026-12-17.txt", "saved ~/Downloads/tarn-report-2026-12-17.txt"},
      {"open('~/Documents/exports/portfolio_2026-q4/holdings.csv')",
       "open('~/Documents/exports/portfolio_2026-q4/holdings.csv')"},
      {"(see docs/Getting-Started/Install/Linux/Debian12)", "(see docs/Getting-Started/Install/Linux/Debian12)"},
      // Tokens cut by "/", ".", "-" or "_" whose pieces read as no word.
      {"'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY'", "'[redacted]'"},
      {"(eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJl)", "([redacted])"},
      {"'ghp_Kq7Lm2Xp9Rt4Yh3Uj6Ik9Ol2Pz5Xc8Vb1'", "'[redacted]'"},
      {"\"Kq7Lm2Xp/Ab3Cd4Ef/Gh5Ij6Kl/Mn7Op8Qr\"}", "\"[redacted]\"}"},
      {"'sk/abcdefgh/ijklmnop/qrstuvwx/yz012+345'", "'[redacted]'"},
      // Bare, the long-word rule hides any word of 32 token characters.
      {"see docs/Getting-Started/Install/Linux/Debian12", "see [redacted]"},
  });
}

TEST(RedactSecrets, WhiteSpaceSeparatesAndIsKept) {
  expect_table({
      {"token\vabc", "token\v[redacted]"},
      {"token\xC2\x85" "abc", "token\xC2\x85[redacted]"},
      {"token\xE3\x80\x80" "abc d", "token\xE3\x80\x80[redacted] d"},
      {"token\xE2\x80\x8B" "abc", "token\xE2\x80\x8B" "abc"},  // U+200B is no white space
      {"\tone\n\ntwo  \r\n", "\tone\n\ntwo  \r\n"},
      {"password:\t\tx", "password:\t\t[redacted]"},
      {"token\xC2\xA0\xC2\xA0" "abc d", "token\xC2\xA0\xC2\xA0[redacted] d"},
      {"a\xff token \xfe", "a\xff token [redacted]"},
  });
}

TEST(RedactSecrets, HomeFolderBecomesTilde) {
  expect_table(
      {
          {"/home/u/notes.txt", "~/notes.txt"},
          {"/HOME/U/x", "~/x"},
          {"cd /home/u && ls /home/u/a", "cd ~ && ls ~/a"},
          {"/home/user/x", "~ser/x"},  // a plain substring rewrite
          {"/home/u/" + repeat("ab", 20), "[redacted]"},
      },
      "/home/u");
  const std::string home = "C:\\Users\\U";
  expect_table(
      {
          {"{\"path\":\"C:\\\\Users\\\\U\\\\a.txt\"}", "{\"path\":\"~\\\\a.txt\"}"},
          {"C:/users/u/a.txt", "~/a.txt"},
          {"c:\\users\\u\\a.txt", "~\\a.txt"},
      },
      home);
  EXPECT_EQ(rewrite_home("/home/u", std::nullopt), "/home/u");
  EXPECT_EQ(rewrite_home("/home/u", ""), "/home/u");
}

TEST(RedactSecrets, TakesTheHomeFolderFromTheEnvironment) {
  tarn::testing::ScopedEnv env;
  env.set("HOME", "/home/u");
  EXPECT_EQ(redact_secrets("open /home/u/a"), "open ~/a");
  env.set("HOME", "home/u");
  EXPECT_EQ(redact_secrets("open home/u/a"), "open home/u/a");
}

}  // namespace
}  // namespace tarn::logs
