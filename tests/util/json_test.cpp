/*
 * Checks two strict JSON readers, parse_strict and parse_strict_ordered, against each other and
 * against nlohmann::json::parse. Where the DOM parser would accept repeated names, trailing text
 * or bytes after a NUL, both readers refuse with an error kind and a byte position. Error messages
 * give a position but never any input text; a repeated name is kept apart in duplicate_key.
 * parse_strict can also record the source text of numbers it stores as doubles under a JSON
 * pointer, and number_texts_under narrows such a map to one pointer. A table of edge cases
 * requires the two readers to agree on value, dump, kind, position and repeated name.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarn::json {
namespace {

// One refused input, with the error kind and the zero-based byte offset that both readers must
// report for it.
struct BadCase {
  std::string text;
  ErrorKind kind;
  std::size_t position;  // for a duplicate: the closing quote of the repeated name
};

TEST(StrictJson, RefusesWhatTheDomParserWouldAccept) {
  // Offsets are zero-based bytes. In {"a":1,"a":2} the second name's closing quote sits at 9. For
  // trailing text the offset is the first byte after the root that is not white space, so {"a":1}
  // x gives 8. A newline is skipped but a NUL is not, so in {"a":1}\n\0\n the NUL at 8 is the
  // fault. In the ill-formed string the offset is 2, the byte after the lead, not the lead at 1.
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
      // A NUL byte is no end of the input: what follows it is never dropped.
      {std::string("{\"role\":\"user\"}\0{\"role\":\"admin\"}", 32), ErrorKind::trailing_text, 15},
      {std::string("[1]\0", 4), ErrorKind::trailing_text, 3},
      {std::string("1 \0", 3), ErrorKind::trailing_text, 2},
      {std::string("{\"a\":1}\n\0\n", 10), ErrorKind::trailing_text, 8},
      {std::string("[1,\0]", 5), ErrorKind::syntax, 3},
      {std::string("\0", 1), ErrorKind::syntax, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_strict(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().position, c.position);
    // The SAX-based reader is held to the same kind and byte as the direct one for every case.
    const auto ordered = parse_strict_ordered(c.text);
    ASSERT_FALSE(ordered.ok());
    EXPECT_EQ(ordered.error().kind, c.kind);
    EXPECT_EQ(ordered.error().position, c.position);
  }
}

// The kind of a fault comes from the bytes, never from what the input says.
TEST(StrictJson, AFaultIsJudgedByTheBytesNotByTheWordsOfTheInput) {
  // The first two inputs only name a UTF-8 fault in their words, so they are syntax faults. The
  // first is an unterminated string ending at 17, its length. The second is an unknown escape
  // letter at 19. Only the third, with a real bad byte at 18, is invalid_utf8.
  const BadCase cases[] = {
      {"\"ill-formed UTF-8", ErrorKind::syntax, 17},
      {R"(["ill-formed UTF-8\q"])", ErrorKind::syntax, 19},
      {"[\"ill-formed UTF-8\xFF\"]", ErrorKind::invalid_utf8, 18},
  };
  for (const auto& c : cases) {
    const auto direct = parse_strict(c.text);
    const auto sax = parse_strict_ordered(c.text);
    ASSERT_FALSE(direct.ok()) << c.text;
    ASSERT_FALSE(sax.ok()) << c.text;
    EXPECT_EQ(kind_name(direct.error().kind), kind_name(c.kind)) << c.text << ": the direct reader";
    EXPECT_EQ(kind_name(sax.error().kind), kind_name(c.kind)) << c.text << ": the SAX reader";
    EXPECT_EQ(direct.error().position, c.position) << c.text << ": the direct reader";
    EXPECT_EQ(sax.error().position, c.position) << c.text << ": the SAX reader";
  }
}

TEST(StrictJson, DuplicateKeyIsNamedButNotInTheMessage) {
  // The repeated name is reported to the caller through duplicate_key, while the human-readable
  // message must not contain it.
  const auto r = parse_strict(R"({"session_token":"x","session_token":"y"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().duplicate_key, "session_token");
  EXPECT_EQ(r.error().message().find("session_token"), std::string::npos);
}

TEST(StrictJson, ErrorTextsNeverEchoTheInput) {
  const std::string secret = "sk-live-9f8e7d6c5b4a39281706f5e4d3c2b1a0";
  // The same token-like string sits in a different broken place in each input. The message must
  // carry none of its fragments, yet still name the byte offset.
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
      R"("just a string")", "  42  ", "[]", R"({"e":"\u00e9\ud83d\ude00"})", R"({"e":"\u00C9\uD83D\uDE00"})",
  };
  // Each accepted document must equal what nlohmann::json::parse builds, including lower- and
  // upper-case hex digits in surrogate-pair escapes.
  for (const char* d : docs) {
    const auto r = parse_strict(d);
    ASSERT_TRUE(r.ok()) << d << ": " << r.error().message();
    EXPECT_EQ(*r, nlohmann::json::parse(d)) << d;
  }
}

TEST(StrictJson, OrderedReaderKeepsDocumentOrderAndBoundsDepth) {
  const auto r = parse_strict_ordered(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(r.ok());
  // The ordered reader keeps members in source order, so its dump matches the input byte for byte
  // rather than sorting z, a, m.
  EXPECT_EQ(r->dump(), R"({"z":1,"a":2,"m":3})");

  // kMaxDepth + 1 nested arrays is refused as too_deep while exactly kMaxDepth is accepted, so the
  // limit is inclusive.
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  const auto d = parse_strict(deep);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind, ErrorKind::too_deep);
  const std::string ok_depth = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse_strict(ok_depth).ok());
}

TEST(StrictJson, KeepsTheTextOfEveryNumberHeldAsADoubleAtOnePlace) {
  struct Row {
    const char* name;
    const char* text;
    const char* within;
    NumberTexts expected;
  };
  // Text is kept only for numbers held as doubles: fractions, exponents and integers beyond the
  // 64-bit ranges. So 18446744073709551615 and -3 are left out. Only the value at within and its
  // direct members or elements count, so /q/r/s is absent when within is /q. Keys are JSON
  // pointers, with ~1 for / and ~0 for ~.
  const Row rows[] = {
      {"integers beyond 64 bits and fractions, not the integers that fit",
       R"({"q":{"r":18446744073709551616,"s":18446744073709551615,"t":1.0,"u":-9223372036854775809,"v":-3}})", "/q",
       {{"/q/r", "18446744073709551616"}, {"/q/t", "1.0"}, {"/q/u", "-9223372036854775809"}}},
      {"the members of the document", R"({"a":1.5,"b":{"c":2.5}})", "", {{"/a", "1.5"}}},
      {"nothing deeper down", R"({"q":{"r":{"s":1.5},"t":[2.5]},"u":3.5})", "/q", {}},
      {"nothing elsewhere", R"({"p":{"r":1.5},"q":{}})", "/q", {}},
      {"array elements by index", "[1e2,[7,0.5]]", "", {{"/0", "1e2"}}},
      {"inside an element", "[1e2,[7,0.5]]", "/1", {{"/1/1", "0.5"}}},
      {"names escaped as pointer tokens", R"({"a/b":{"c~d":2.50}})", "/a~1b", {{"/a~1b/c~0d", "2.50"}}},
      {"the value at the place itself", R"({"q":0.25})", "/q", {{"/q", "0.25"}}},
      {"the document itself", "3.25E-1", "", {{"", "3.25E-1"}}},
      {"no number", R"({"a":"1.5"})", "", {}},
  };
  for (const Row& row : rows) {
    // The map starts with a stale entry to show that parse_strict replaces its contents rather
    // than adding to them.
    NumberTexts numbers{{"/stale", "1"}};
    const auto parsed = parse_strict(row.text, numbers, row.within);
    ASSERT_TRUE(parsed.ok()) << row.name;
    EXPECT_EQ(*parsed, nlohmann::json::parse(row.text)) << row.name;
    EXPECT_EQ(numbers, row.expected) << row.name;
  }
  // A refused text also empties the map instead of leaving the stale entry.
  NumberTexts refused{{"/stale", "1"}};
  EXPECT_FALSE(parse_strict(R"({"a":1.5,"a":2.5})", refused).ok());
  EXPECT_TRUE(refused.empty()) << "a refused text leaves nothing";
}

TEST(StrictJson, NumberTextsUnderAPointer) {
  // number_texts_under keeps keys equal to the pointer or continuing it with '/', and strips the
  // pointer. So /q matches /q/r but not /q! or /q2/x. Unlike within, it keeps deeper entries such
  // as /r/0.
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

// parse_strict reads in one pass of its own; parse_strict_ordered keeps the
// SAX reader. Both must accept the same texts, build the same values and
// refuse with the same kind at the same byte, over the corners where a
// hand-written reader goes wrong. (The JSON fuzz target checks the same on
// random input.)
TEST(StrictJson, TheTwoReadersAgree) {
  // deep opens kMaxDepth arrays; the rows below nest one more array, or two objects, inside it to
  // pass the limit.
  const std::string deep(kMaxDepth, '[');
  const std::string deep_closed = deep + std::string(kMaxDepth, ']');
  struct Row {
    const char* name;
    std::string text;
  };
  const Row rows[] = {
      {"empty", ""},
      {"only white space", " \t\r\n"},
      {"a form feed is no white space", "\f1"},
      {"a byte order mark", "\xEF\xBB\xBF{\"a\":1}"},
      {"a byte order mark alone", "\xEF\xBB\xBF"},
      {"half a byte order mark", "\xEF\xBB"},
      {"a byte order mark gone wrong", "\xEF\xBC\xBF 1"},
      {"a lone 0xEF", "\xEF"},
      {"a byte order mark after white space", " \xEF\xBB\xBF 1"},
      {"literals", "[true,false,null]"},
      {"a cut literal", "[tru"},
      {"a wrong literal", "[nul1]"},
      {"a capital literal", "True"},
      {"numbers", "[0,-0,1,-1,1.5,-0.0,1e5,1E-5,1e+5,123456789012345678]"},
      {"the largest integers", "[18446744073709551615,-9223372036854775808]"},
      {"integers beyond 64 bits", "[18446744073709551616,-9223372036854775809]"},
      {"a number beyond a double", "[1e400]"},
      {"a negative number beyond a double", "-1e400"},
      {"a number below a double's least", "[1e-400,4.9e-324]"},
      {"a leading zero", "[01]"},
      {"a leading zero at the root", "01"},
      {"a minus alone", "-"},
      {"a minus before a letter", "[-a]"},
      {"a point without digits", "[1.]"},
      {"a point before a letter", "[1.x]"},
      {"an exponent without digits", "[1e]"},
      {"an exponent sign without digits", "[1e+]"},
      {"an exponent before a letter", "1eq"},
      {"a plus sign", "[+1]"},
      {"a number then a letter", "[1x]"},
      {"hexadecimal", "0x10"},
      {"escapes", R"(["\"\\\/\b\f\n\r\t\u0041\u00e9\u4e2d\ud83d\ude00\u0000"])"},
      {"upper-case hex digits in unicode escapes", R"(["\u00C9\uD83D\uDE00\u00Af"])"},
      {"an unknown escape", R"(["\x"])"},
      {"a backslash at the end", "[\"\\"},
      {"a short unicode escape", R"(["\u12"])"},
      {"a unicode escape at the end", "[\"\\u12"},
      {"a non-hex unicode escape", R"(["\u12g4"])"},
      {"a high surrogate alone", R"(["\ud83d"])"},
      {"a high surrogate then a letter", R"(["\ud83dx"])"},
      {"a high surrogate then another escape", R"(["\ud83d\n"])"},
      {"a high surrogate then a high surrogate", R"(["\ud83d\ud83d"])"},
      {"a high surrogate at the end", "[\"\\ud83d"},
      {"a high surrogate then a backslash at the end", "[\"\\ud83d\\"},
      {"a low surrogate alone", R"(["\ude00"])"},
      {"a control character", "[\"a\tb\"]"},
      {"a delete character", "[\"a\x7F" "b\"]"},
      {"an unterminated string", "[\"abc"},
      {"two-byte UTF-8", "\"\xC3\xA9\""},
      {"three-byte UTF-8", "\"\xE4\xB8\xAD\xED\x9F\xBF\xEE\x80\x80\""},
      {"four-byte UTF-8", "\"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\""},
      {"an overlong two-byte lead", "\"\xC0\x80\""},
      {"a continuation byte as a lead", "\"\x80\""},
      {"an overlong three-byte form", "\"\xE0\x80\x80\""},
      {"an encoded surrogate", "\"\xED\xA0\x80\""},
      {"an overlong four-byte form", "\"\xF0\x80\x80\x80\""},
      {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\""},
      {"a lead byte of 0xF5", "\"\xF5\x80\x80\x80\""},
      {"a cut sequence", "\"\xE4\xB8\""},
      {"a cut sequence at the end", "\"\xE4\xB8"},
      {"an unterminated string naming the UTF-8 fault", "\"ill-formed UTF-8"},
      {"a bad escape after the words of the UTF-8 fault", R"(["ill-formed UTF-8\q"])"},
      {"a bad byte outside a string", "[\xC3\xA9]"},
      {"a bad byte in trailing text", "1 \"\xFF\""},
      {"objects", R"({"b":{"c":[1,{"d":null}]},"a":[]})"},
      {"an empty name", R"({"":1})"},
      {"a repeated empty name", R"({"":1,"":2})"},
      {"names that differ by an escape", R"({"a":1,"\u0061":2})"},
      {"a repeated name before a broken value", R"({"a":1,"a":x})"},
      {"a name without a colon", R"({"a" 1})"},
      {"a number as a name", R"({1:2})"},
      {"a trailing comma in an object", R"({"a":1,})"},
      {"a trailing comma in an array", "[1,]"},
      {"a leading comma", "[,1]"},
      {"a missing comma", "[1 2]"},
      {"a missing comma after a string", R"(["a" "b"])"},
      {"a colon in an array", "[1:2]"},
      {"a wrong closing bracket", "[1}"},
      {"a wrong closing brace", R"({"a":1])"},
      {"an unclosed array", "[1,"},
      {"an unclosed object", R"({"a":)"},
      {"a closing bracket alone", "]"},
      {"two roots", "{} []"},
      {"a root then a number", "1 23"},
      {"a root then a string", "1 \"abc\""},
      {"a root then a cut string", "1 \"abc"},
      {"a root then a bad literal", "[] tru"},
      {"a root then a comment", "1 // no"},
      {"nesting at the limit", deep_closed},
      {"nesting beyond the limit", deep + "[]" + std::string(kMaxDepth, ']')},
      {"objects beyond the limit", "[" + deep.substr(1) + "{\"a\":{}}" + std::string(kMaxDepth, ']')},
      {"a NUL byte", std::string("[1,\0 2]", 7)},
      {"a NUL byte after the root", std::string("234\0\0x", 6)},
      {"a NUL byte in a string", std::string("[\"a\0\"]", 6)},
  };
  for (const Row& row : rows) {
    const auto direct = parse_strict(row.text);
    const auto sax = parse_strict_ordered(row.text);
    // When only one reader accepts, the other comparisons have nothing to compare, so the row is
    // reported and skipped.
    if (direct.ok() != sax.ok()) {
      ADD_FAILURE() << row.name << ": the direct reader " << (direct.ok() ? "accepts" : "refuses");
      continue;
    }
    if (direct.ok()) {
      // The ordered value is converted to a plain json so key order does not matter. Comparing the
      // dumps as well also checks how each number is printed.
      EXPECT_EQ(*direct, nlohmann::json(*sax)) << row.name;
      EXPECT_EQ(direct->dump(), nlohmann::json(*sax).dump()) << row.name;
    } else {
      // On refusal the kind, byte offset and repeated name must all match.
      EXPECT_EQ(kind_name(direct.error().kind), kind_name(sax.error().kind)) << row.name;
      EXPECT_EQ(direct.error().position, sax.error().position) << row.name;
      EXPECT_EQ(direct.error().duplicate_key, sax.error().duplicate_key) << row.name;
    }
  }
}

}  // namespace
}  // namespace tarn::json
