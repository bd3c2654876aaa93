// Compares the URL layer with url_tables.json, which make_url_tables.mjs
// generated from Node's built-in URL and URLSearchParams.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "url/encoding.hpp"
#include "url/url.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tarn::url {
namespace {

// The table is read and parsed on first use and kept in a function-local static; if the lambda
// throws, the static stays uninitialised and the next call tries again. TARN_URL_TABLES must
// expand to a string literal, since it is joined to the message by literal concatenation.
const nlohmann::json& tables() {
  static const nlohmann::json loaded = [] {
    const auto text = read_file(TARN_URL_TABLES);
    if (!text) throw std::runtime_error("cannot read " TARN_URL_TABLES ": " + text.error());
    auto parsed = json::parse_strict(*text);
    if (!parsed) throw std::runtime_error("url_tables.json: " + parsed.error().message());
    return std::move(*parsed);
  }();
  return loaded;
}

std::string trace(const nlohmann::json& row) {
  std::string out = "input " + row["input"].dump();
  if (!row["base"].is_null()) out += " against base " + row["base"].dump();
  return out;
}

// A null base parses the input alone. Otherwise the base text is parsed and the input resolved
// against it, so a base that fails to parse makes the row fail.
Result<Url, ParseError> parse_row(const nlohmann::json& row) {
  const auto input = row["input"].get<std::string>();
  if (row["base"].is_null()) return Url::parse(input);
  return Url::parse(input, row["base"].get<std::string>());
}

// Rows with an expected_difference are left to KnownDifferencesGiveOurAnswer. A failure row counts
// as compared once we refuse it too. A row we refuse wrongly is reported but not counted, so the
// floor of 300 at the end also trips when many rows go unchecked.
TEST(UrlTable, EveryRowMatchesTheReference) {
  const auto& rows = tables()["parse"];
  // Stops a truncated or empty table from letting the loop pass without checking anything.
  ASSERT_GE(rows.size(), 300u);
  std::size_t compared = 0;
  for (const auto& row : rows) {
    if (row.contains("expected_difference")) continue;
    SCOPED_TRACE(trace(row));
    const auto url = parse_row(row);
    if (row.value("failure", false)) {
      EXPECT_FALSE(url.ok()) << "parsed as " << url->href();
      ++compared;
      continue;
    }
    if (!url.ok()) {
      ADD_FAILURE() << "refused: " << describe(url.error());
      continue;
    }
    EXPECT_EQ(url->href(), row["href"]);
    EXPECT_EQ(url->protocol(), row["protocol"]);
    EXPECT_EQ(url->username(), row["username"]);
    EXPECT_EQ(url->password(), row["password"]);
    EXPECT_EQ(url->host(), row["host"]);
    EXPECT_EQ(url->hostname(), row["hostname"]);
    EXPECT_EQ(url->port(), row["port"]);
    EXPECT_EQ(url->pathname(), row["pathname"]);
    EXPECT_EQ(url->search(), row["search"]);
    EXPECT_EQ(url->hash(), row["hash"]);
    ++compared;
  }
  EXPECT_GE(compared, 300u);
}

// Serialising and parsing again must give the same text: a link the policy
// approved reaches the browser as the same link.
TEST(UrlTable, SerialisedFormReadsBackUnchanged) {
  // Rows with an expected difference are not skipped here, so our own answer for them must also
  // read back unchanged.
  for (const auto& row : tables()["parse"]) {
    if (row.value("failure", false)) continue;
    SCOPED_TRACE(trace(row));
    const auto url = parse_row(row);
    if (!url.ok()) continue;  // reported by the tests above
    const auto again = Url::parse(url->href());
    if (!again.ok()) {
      ADD_FAILURE() << url->href() << " does not parse: " << describe(again.error());
      continue;
    }
    EXPECT_EQ(again->href(), url->href());
    // Comparing the parsed host catches a host whose serialised text parses again as a different
    // host or kind.
    EXPECT_EQ(again->parsed_host(), url->parsed_host());
  }
}

// Rows where we differ from Node on purpose, each with the reason: libidn2
// refuses some names browsers accept (we fail closed: such links are refused,
// never misread), and Node 20's parser departs from the standard in a few
// places where we follow the standard.
TEST(UrlTable, KnownDifferencesGiveOurAnswer) {
  std::size_t idna = 0;
  std::size_t reference = 0;
  for (const auto& row : tables()["parse"]) {
    if (!row.contains("expected_difference")) continue;
    const auto& difference = row["expected_difference"];
    SCOPED_TRACE(trace(row) + ": " + difference["why"].get<std::string>());
    const auto url = parse_row(row);
    // A null "ours" means we refuse the row. Otherwise our href must equal "ours" and must differ
    // from Node's href, read as "" when the row has none, so a row that has come to agree is
    // flagged.
    if (difference["ours"].is_null()) {
      EXPECT_FALSE(url.ok()) << "now parses as " << url->href();
    } else if (!url.ok()) {
      ADD_FAILURE() << "refused: " << describe(url.error());
    } else {
      EXPECT_EQ(url->href(), difference["ours"]);
      EXPECT_NE(url->href(), row.value("href", "")) << "not a difference any more";
    }
    // Rows explained by libidn2 must be ones Node accepts. When we refuse them, the reason must be
    // invalid_domain rather than some other parse error.
    if (difference["why"].get<std::string>().starts_with("libidn2")) {
      ++idna;
      EXPECT_FALSE(row.value("failure", false)) << "Node refuses it too: not a difference";
      if (!url.ok()) {
        EXPECT_EQ(url.error(), ParseError::invalid_domain);
      }
    } else {
      ++reference;
    }
  }
  // Both counters must be nonzero, so the table still holds at least one difference of each kind.
  EXPECT_GT(idna, 0u);
  EXPECT_GT(reference, 0u);
}

// Each row names a starting href, a value for the setter and the href expected afterwards. A plain
// function pointer is enough because the callers pass lambdas with no captures.
void check_setter(const char* table, void (*apply)(Url&, const std::string&)) {
  for (const auto& row : tables()[table]) {
    SCOPED_TRACE(row.dump());
    auto url = Url::parse(row["href"].get<std::string>());
    if (!url.ok()) {
      ADD_FAILURE() << "refused: " << describe(url.error());
      continue;
    }
    apply(*url, row["value"].get<std::string>());
    EXPECT_EQ(url->href(), row["result"]);
  }
}

TEST(UrlTable, ProtocolSetter) {
  check_setter("protocol_setter", [](Url& url, const std::string& value) {
    // The scheme the setter is asked for: up to the first ":", without tabs
    // and newlines, in lower case.
    std::string requested;
    for (const char c : value.substr(0, value.find(':'))) {
      if (c != '\t' && c != '\n' && c != '\r') requested += c;
    }
    requested = ascii_lower(requested);
    const bool set = url.set_protocol(value);
    // The setter's result must be true exactly when the scheme afterwards equals the requested
    // one. For the value "HT\tTP:x", the text before ":" is "HT\tTP"; dropping the tab and
    // lowering gives "http".
    EXPECT_EQ(set, url.scheme() == requested);
  });
}

TEST(UrlTable, SearchSetter) {
  check_setter("search_setter", [](Url& url, const std::string& value) { url.set_search(value); });
}

TEST(UrlTable, HashSetter) {
  check_setter("hash_setter", [](Url& url, const std::string& value) { url.set_hash(value); });
}

TEST(UrlTable, FormParse) {
  for (const auto& row : tables()["form_parse"]) {
    SCOPED_TRACE(row["input"].dump());
    FormPairs expected;
    for (const auto& pair : row["pairs"]) expected.emplace_back(pair[0], pair[1]);
    EXPECT_EQ(form_urlencoded_parse(row["input"].get<std::string>()), expected);
  }
}

TEST(UrlTable, FormSerialize) {
  for (const auto& row : tables()["form_serialize"]) {
    SCOPED_TRACE(row["pairs"].dump());
    FormPairs pairs;
    for (const auto& pair : row["pairs"]) pairs.emplace_back(pair[0], pair[1]);
    const std::string output = form_urlencoded_serialize(pairs);
    EXPECT_EQ(output, row["output"]);
    // Parsing the serialised output must give back the same pairs, so serialising loses nothing
    // the parser can read.
    EXPECT_EQ(form_urlencoded_parse(output), pairs);
  }
}

}  // namespace
}  // namespace tarn::url
