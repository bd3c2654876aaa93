// redact_secrets on a key word and its value written as "key = value",
// "key:value" or JSON, beside rows the word rules settled before, which must
// come out as they always did.
#include <gtest/gtest.h>

#include "logs/redact.hpp"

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
    {"SpacedColon", "password : hunter2 next", "password [redacted] [redacted] next"},
    {"QuotedEqualsAndCommas", "token \"=\" , abc", "token [redacted] [redacted] [redacted]"},
    {"JsonObject", "{\"password\":\"hunter2\"}", "{\"password\":[redacted]"},
    {"JsonObjectWithSpace", "{\"password\": \"hunter2\"}", "{\"password\": [redacted]"},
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
    {"EmptyWordStillEndsTheKeyWord", "password=  next", "[redacted] [redacted] next"},
    {"AuthorizationBearer", "Authorization: Bearer xyz", "Authorization: [redacted] [redacted]"},
    {"QuotedKeyAndValue", "\"api_key\": \"v1\"", "\"api_key\": [redacted]"},
    {"AssignmentMarkerWins", "db_password=hunter2", "[redacted]"},
    {"LinkWins", "redirect_token:https://example.com/x", "[url]"},
    {"TokenCharactersWithEquals", "Zz-_+=.Zz-_+=.Zz-_+=.Zz-_+=.zzz", "Zz-_+=.Zz-_+=.Zz-_+=.Zz-_+=.zzz"},
    {"HomeInJson", "{\"path\":\"/home/u/a.txt\"}", "{\"path\":\"~/a.txt\"}"},
    // A key name however it is spelled: case, "_", "-" and camelCase steps
    // do not matter.
    {"CamelCase", "apiKey: v", "apiKey: [redacted]"},
    {"CamelCaseGlued", "apiKey=v", "apiKey=[redacted]"},
    {"CamelCaseInJson", "{\"clientSecret\":\"v\"}", "{\"clientSecret\":[redacted]"},
    {"AcronymBeforeAWord", "APIKey v", "APIKey [redacted]"},
    {"KebabCase", "x-api-key: v", "x-api-key: [redacted]"},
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

}  // namespace
}  // namespace tarn::logs
