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

}  // namespace
}  // namespace tarn::json
