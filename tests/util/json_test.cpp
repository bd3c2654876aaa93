#include "util/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarn::json {
namespace {

struct BadCase {
  const char* text;
  ErrorKind kind;
  std::size_t position;  // for a duplicate: the closing quote of the repeated name
};

TEST(StrictJson, RefusesWhatTheDomParserWouldAccept) {
  const BadCase cases[] = {
      {R"({"a":1,"a":2})", ErrorKind::duplicate_key, 9},
      {R"({"x":{"y":[{"k":1,"k":1}]}})", ErrorKind::duplicate_key, 20},
      {R"([{"a":1},{"a":2,"b":{"c":0,"c":0}}])", ErrorKind::duplicate_key, 29},
      {R"({"a":1} x)", ErrorKind::trailing_text, 8},
      {R"(1 2)", ErrorKind::trailing_text, 2},
      {R"({"a":1}{})", ErrorKind::trailing_text, 7},
      {R"({"a":})", ErrorKind::syntax, 5},
      {R"()", ErrorKind::syntax, 0},
      {"\"\xC3\x28\"", ErrorKind::invalid_utf8, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_strict(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().position, c.position);
    EXPECT_FALSE(parse_strict_ordered(c.text).ok());
  }
}

TEST(StrictJson, DuplicateKeyIsNamedButNotInTheMessage) {
  const auto r = parse_strict(R"({"session_token":"x","session_token":"y"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().duplicate_key, "session_token");
  EXPECT_EQ(r.error().message().find("session_token"), std::string::npos);
}

TEST(StrictJson, ErrorTextsNeverEchoTheInput) {
  const std::string secret = "sk-live-9f8e7d6c5b4a39281706f5e4d3c2b1a0";
  const std::string inputs[] = {
      "{\"key\": \"" + secret + "\"",           // unterminated object
      "{\"key\": " + secret + "}",              // bare word
      "{\"key\": \"" + secret + "\"} " + secret,  // trailing text
      secret,
      "[\"" + secret + "\", tru]",
  };
  for (const auto& in : inputs) {
    const auto r = parse_strict(in);
    ASSERT_FALSE(r.ok()) << in;
    const std::string msg = r.error().message();
    EXPECT_EQ(msg.find("sk-live"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("9f8e"), std::string::npos) << msg;
    EXPECT_NE(msg.find(" at byte "), std::string::npos) << msg;
  }
}

TEST(StrictJson, AcceptsValidDocumentsLikeTheDomParser) {
  const char* docs[] = {
      R"({"a":[1,2.5,-3,"x",null,true,{"a":1}],"b":{"a":{"a":{}}}})",
      R"("just a string")", "  42  ", "[]", R"({"e":"\u00e9\ud83d\ude00"})",
  };
  for (const char* d : docs) {
    const auto r = parse_strict(d);
    ASSERT_TRUE(r.ok()) << d << ": " << r.error().message();
    EXPECT_EQ(*r, nlohmann::json::parse(d)) << d;
  }
}

TEST(StrictJson, OrderedReaderKeepsDocumentOrderAndBoundsDepth) {
  const auto r = parse_strict_ordered(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dump(), R"({"z":1,"a":2,"m":3})");

  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  const auto d = parse_strict(deep);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind, ErrorKind::too_deep);
  const std::string ok_depth = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse_strict(ok_depth).ok());
}

TEST(StrictJson, KeepsTheTextOfEveryNumberHeldAsADouble) {
  struct Row {
    const char* name;
    const char* text;
    NumberTexts expected;
  };
  const Row rows[] = {
      {"integers beyond 64 bits and fractions, not the integers that fit",
       R"({"q":{"r":18446744073709551616,"s":18446744073709551615,"t":1.0,"u":-9223372036854775809,"v":-3}})",
       {{"/q/r", "18446744073709551616"}, {"/q/t", "1.0"}, {"/q/u", "-9223372036854775809"}}},
      {"array elements by index", "[1e2,[7,0.5]]", {{"/0", "1e2"}, {"/1/1", "0.5"}}},
      {"names escaped as pointer tokens", R"({"a/b":{"c~d":2.50}})", {{"/a~1b/c~0d", "2.50"}}},
      {"the document itself", "3.25E-1", {{"", "3.25E-1"}}},
      {"no number", R"({"a":"1.5"})", {}},
  };
  for (const Row& row : rows) {
    NumberTexts numbers{{"/stale", "1"}};
    const auto parsed = parse_strict(row.text, numbers);
    ASSERT_TRUE(parsed.ok()) << row.name;
    EXPECT_EQ(*parsed, nlohmann::json::parse(row.text)) << row.name;
    EXPECT_EQ(numbers, row.expected) << row.name;
  }
  NumberTexts refused{{"/stale", "1"}};
  EXPECT_FALSE(parse_strict(R"({"a":1.5,"a":2.5})", refused).ok());
  EXPECT_TRUE(refused.empty()) << "a refused text leaves nothing";
}

TEST(StrictJson, NumberTextsUnderAPointer) {
  const NumberTexts numbers{{"/p", "1.5"}, {"/q", "2.5"}, {"/q!", "3.5"}, {"/q/r", "4.5"},
                            {"/q/r/0", "5.5"}, {"/q2/x", "6.5"}};
  struct Row {
    const char* pointer;
    NumberTexts expected;
  };
  const Row rows[] = {
      {"/q", {{"", "2.5"}, {"/r", "4.5"}, {"/r/0", "5.5"}}},
      {"/q/r", {{"", "4.5"}, {"/0", "5.5"}}},
      {"/none", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(number_texts_under(numbers, row.pointer), row.expected) << row.pointer;
}

}  // namespace
}  // namespace tarn::json
