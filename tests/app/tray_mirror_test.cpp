// The tray mirror without a display: the snapshot decoder, the menu lines,
// the echo of tray_mirror_get and the rebuild of the lines in a menu model,
// through the build's dispatcher.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/tray_mirror.hpp"
#include "shell/detail/core.hpp"
#include "support/command_call.hpp"
#include "util/json.hpp"

namespace tarn::app {
namespace {

using nlohmann::json;

// The three keys the decoder requires, with the values of a connected, signed-in, loaded core; the
// tests build their cases from it with with() and without().
json base_snapshot() { return {{"conn", "connected"}, {"signed_in", true}, {"loaded", true}}; }

// Takes the value by copy, so each case changes its own snapshot and base_snapshot() stays as it
// was; an existing key is replaced, a new one added.
json with(json value, const std::string& key, json field) {
  value[key] = std::move(field);
  return value;
}

// Works on a copy like with(); erasing a key the object lacks leaves it as it was.
json without(json value, const std::string& key) {
  value.erase(key);
  return value;
}

// Each message names the innermost field first and then its path outward, as in "for field
// `sparkline` at index 0 for field `markets`".
TEST(MirrorDecoder, RefusalsNameTheFieldTheRecordAndTheType) {
  struct Case {
    std::string name;
    json value;
    std::string error;
  };
  // The length bounds follow the record's fields: DayMove needs all 3 (currency, pct, valued);
  // MarketLine needs the label and may add pct, price, prev_close and sparkline, so 1 to 5; the
  // snapshot needs conn, signed_in and loaded and may add day_moves, research and markets, so 3 to
  // 6. For step, 3.0 is refused for being a float even though it is whole, and 4294967296 is one
  // past the largest 32-bit value.
  const std::vector<Case> cases = {
      // The required keys in the order conn, signed_in, loaded.
      {"no keys", json::object(), "missing field `conn`"},
      {"only conn", {{"conn", "x"}}, "missing field `signed_in`"},
      {"no loaded", without(base_snapshot(), "loaded"), "missing field `loaded`"},
      {"no conn but loaded", without(base_snapshot(), "conn"), "missing field `conn`"},
      {"snapshot a string", "x", "invalid type: a string, expected struct MirrorSnapshot"},
      {"snapshot null", nullptr, "invalid type: null, expected struct MirrorSnapshot"},
      {"conn a number", with(base_snapshot(), "conn", 1), "invalid type: a number, expected a string for field `conn`"},
      {"loaded a string", with(base_snapshot(), "loaded", "yes"),
       "invalid type: a string, expected a boolean for field `loaded`"},
      {"day move a string", with(base_snapshot(), "day_moves", {"x"}),
       "invalid type: a string, expected struct DayMove at index 0 for field `day_moves`"},
      {"day move without valued", with(base_snapshot(), "day_moves", {{{"currency", "INR"}, {"pct", 1}}}),
       "missing field `valued` at index 0 for field `day_moves`"},
      {"day moves null", with(base_snapshot(), "day_moves", nullptr),
       "invalid type: null, expected an array for field `day_moves`"},
      {"markets null", with(base_snapshot(), "markets", nullptr),
       "invalid type: null, expected an array for field `markets`"},
      {"market a number", with(base_snapshot(), "markets", {5}),
       "invalid type: a number, expected struct MarketLine at index 0 for field `markets`"},
      {"sparkline null", with(base_snapshot(), "markets", {{{"label", "N"}, {"sparkline", nullptr}}}),
       "invalid type: null, expected an array for field `sparkline` at index 0 for field `markets`"},
      {"research a number", with(base_snapshot(), "research", 5),
       "invalid type: a number, expected struct ResearchStep for field `research`"},
      {"step 3.0", with(base_snapshot(), "research", {{"subject", "s"}, {"step", 3.0}}),
       "invalid value: a floating-point number, expected an unsigned 32-bit integer for field `step` for field "
       "`research`"},
      {"step -1", with(base_snapshot(), "research", {{"subject", "s"}, {"step", -1}}),
       "invalid value: a negative number, expected an unsigned 32-bit integer for field `step` for field `research`"},
      {"step 2^32", with(base_snapshot(), "research", {{"subject", "s"}, {"step", 4294967296ull}}),
       "invalid value: a number above 4294967295, expected an unsigned 32-bit integer for field `step` for field "
       "`research`"},
      // Records as arrays: the required fields at least, the record's fields at most.
      {"short day move", with(base_snapshot(), "day_moves", json::array({json::array({"INR", 1})})),
       "invalid length 2, expected struct DayMove with 3 elements at index 0 for field `day_moves`"},
      {"long day move", with(base_snapshot(), "day_moves", {{"INR", 1, 2, 3}}),
       "invalid length 4, expected struct DayMove with 3 elements at index 0 for field `day_moves`"},
      {"empty market", with(base_snapshot(), "markets", {json::array()}),
       "invalid length 0, expected struct MarketLine with 1 to 5 elements at index 0 for field `markets`"},
      {"long market", with(base_snapshot(), "markets", {{"N", 1, 2, 3, json::array(), 6}}),
       "invalid length 6, expected struct MarketLine with 1 to 5 elements at index 0 for field `markets`"},
      {"short snapshot", json::array({"connected", true}),
       "invalid length 2, expected struct MirrorSnapshot with 3 to 6 elements"},
  };
  // ASSERT stops at the first case the decoder wrongly accepts, so the later cases are not checked
  // in that run.
  for (const Case& c : cases) {
    const auto got = decode_mirror_snapshot(c.value);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
}

// This shows that when a record is given as an array, its fields are read by position.
TEST(MirrorDecoder, ObjectsArraysAndDefaults) {
  // Arrays as records, with optional fields left off their ends; unknown
  // keys anywhere are ignored; an integer is a float.
  const json value = {{"conn", "connected"},
                      {"signed_in", false},
                      {"loaded", true},
                      {"extra", {{"deep", 1}}},
                      {"day_moves", {{"INR", 1, 2.5}, {{"currency", "USD"}, {"pct", -0.5}, {"valued", 3}, {"x", 0}}}},
                      {"research", {"AAPL", 12}},
                      {"markets", json::array({json::array({"Nifty 50"}), json::array({"S&P", nullptr, 10.5}),
                                               {{"label", "Dow"}, {"sparkline", {1, 2.5}}}})}};
  // day_moves[0] is {"INR", 1, 2.5}, so valued is the third element, 2.5. markets[1] is {"S&P",
  // null, 10.5}, so its pct is empty and its price is 10.5.
  const auto got = decode_mirror_snapshot(value);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->conn, "connected");
  EXPECT_FALSE(got->signed_in);
  ASSERT_EQ(got->day_moves.size(), 2u);
  EXPECT_EQ(got->day_moves[0].currency, "INR");
  EXPECT_EQ(got->day_moves[0].valued, 2.5);
  EXPECT_EQ(got->day_moves[1].pct, -0.5);
  ASSERT_TRUE(got->research);
  EXPECT_EQ(got->research->step, 12u);
  ASSERT_EQ(got->markets.size(), 3u);
  EXPECT_FALSE(got->markets[0].pct);
  EXPECT_TRUE(got->markets[0].sparkline.empty());
  EXPECT_FALSE(got->markets[1].pct);
  EXPECT_EQ(got->markets[1].price, 10.5);
  EXPECT_EQ(got->markets[2].sparkline, (std::vector<double>{1, 2.5}));

  // The shortest array snapshot holds conn, signed_in and loaded only, and the optional lists come
  // out empty.
  const auto minimal = decode_mirror_snapshot(json::array({"connecting", true, false}));
  ASSERT_TRUE(minimal.ok()) << minimal.error();
  EXPECT_EQ(minimal->conn, "connecting");
  EXPECT_TRUE(minimal->day_moves.empty());
  EXPECT_FALSE(minimal->research);
  // A null research counts as absent, though a null day_moves or markets is refused in the test
  // above.
  const auto null_research = decode_mirror_snapshot(with(base_snapshot(), "research", nullptr));
  ASSERT_TRUE(null_research.ok());
  EXPECT_FALSE(null_research->research);

  // A repeated key never reaches the decoder: the channel's strict reader refuses it.
  const auto duplicate = tarn::json::parse_strict(R"({"snapshot": {"conn": "a", "conn": "b"}})");
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().kind, tarn::json::ErrorKind::duplicate_key);
}

// This sets conn to connected and loaded to true; every other field keeps MirrorSnapshot's
// default.
MirrorSnapshot loaded(std::vector<DayMove> moves, std::optional<ResearchStep> research, std::vector<MarketLine> markets) {
  MirrorSnapshot s;
  s.conn = "connected";
  s.loaded = true;
  s.day_moves = std::move(moves);
  s.research = std::move(research);
  s.markets = std::move(markets);
  return s;
}

MirrorSnapshot unloaded(std::string conn) {
  MirrorSnapshot s;
  s.conn = std::move(conn);
  return s;
}

// The {} members leave price, prev_close and sparkline empty; only the label and pct matter to the
// lines.
MarketLine market(std::string label, std::optional<double> pct) { return MarketLine{std::move(label), pct, {}, {}, {}}; }

// Each loaded snapshot ends its lines with "Research only". Day moves show a sign and two
// decimals, and an empty currency shows as "—". Markets show one decimal with U+2212 as the minus
// sign, so -0.56 becomes "−0.6", and zero becomes "+0.0". The step is shown against 10 even at 12.
// Cuts count characters, not bytes: a currency keeps 8 ("ÄÖÜäöüßé"), a subject 24, a market label
// 32.
TEST(MirrorLines, Table) {
  struct Case {
    std::string name;
    MirrorSnapshot snapshot;
    std::vector<std::string> lines;
  };
  // Ten day moves and five markets go past the limits, so the case expects only C0 to C7 and M0 to
  // M2.
  std::vector<DayMove> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({"C" + std::to_string(i), 0, 1});
  std::vector<MarketLine> five;
  for (int i = 0; i < 5; ++i) five.push_back(market("M" + std::to_string(i), std::nullopt));
  // When not loaded, only the exact strings matter: "connecting" gets an ellipsis, "connected"
  // gives no line, "exhausted" asks for a restart, and any other value, "Connecting" and the empty
  // string included, reads "core offline".
  const std::vector<Case> cases = {
      {"loaded, nothing", loaded({}, {}, {}), {"Research only"}},
      {"rounding", loaded({{"INR", 1.234, 1}, {"USD", 0.125, 1}, {"EUR", 0.375, 1}, {"", -0.004, 1}, {"JPY", 0, 1}}, {}, {}),
       {"Day move · INR +1.23%", "Day move · USD +0.12%", "Day move · EUR +0.38%", "Day move · — -0.00%",
        "Day move · JPY +0.00%", "Research only"}},
      {"limits 8 and 3", loaded(ten, {}, five),
       {"Day move · C0 +0.00%", "Day move · C1 +0.00%", "Day move · C2 +0.00%", "Day move · C3 +0.00%",
        "Day move · C4 +0.00%", "Day move · C5 +0.00%", "Day move · C6 +0.00%", "Day move · C7 +0.00%", "M0", "M1",
        "M2", "Research only"}},
      {"cuts by characters",
       loaded({{"ÄÖÜäöüßéXY", 1, 1}}, ResearchStep{"Ünïcödé subject of thirty chars", 3},
              {market("Ω-label that is forty characters long!!", -0.56)}),
       {"Day move · ÄÖÜäöüßé +1.00%", "Researching Ünïcödé subject of thirt — step 3 of 10",
        "Ω-label that is forty characters \u22120.6%", "Research only"}},
      {"markets", loaded({}, {}, {market("Nifty 50", -0.56), market("Dow", -1.26), market("S&P", 0)}),
       {"Nifty 50 \u22120.6%", "Dow \u22121.3%", "S&P +0.0%", "Research only"}},
      {"pct null shows the label alone", loaded({}, {}, {market("Sensex", std::nullopt)}), {"Sensex", "Research only"}},
      {"step 12", loaded({}, ResearchStep{"AAPL", 12}, {}), {"Researching AAPL — step 12 of 10", "Research only"}},
      {"connecting", unloaded("connecting"), {"connecting\u2026"}},
      {"connected", unloaded("connected"), {}},
      {"exhausted", unloaded("exhausted"), {"core needs a restart"}},
      {"Connecting", unloaded("Connecting"), {"core offline"}},
      {"disconnected", unloaded("disconnected"), {"core offline"}},
      {"empty conn", unloaded(""), {"core offline"}},
  };
  // EXPECT, not ASSERT, so every row is checked and every mismatch is reported by name.
  for (const Case& c : cases) EXPECT_EQ(mirror_lines(c.snapshot), c.lines) << c.name;
}

// Returns the dispatcher's answer as JSON text, either {"ok":…} or {"err":…}, which the tests
// compare as whole strings.
std::string call(const shell::App& app, std::string name, json args = json::object()) {
  return test::dispatch_call(app, std::move(name), std::move(args));
}

// Folds the id, the enabled state and the text into one string per item, so a single vector
// compare checks where the lines sit, their order and that they are disabled.
std::vector<std::string> menu_ids(const shell::Menu& menu) {
  std::vector<std::string> ids;
  for (const auto& item : menu.items()) ids.push_back(item.id() + (item.enabled() ? "" : " (off)") + ": " + item.text());
  return ids;
}

TEST(MirrorCommands, EchoInDeclarationOrderAndTheRebuildOfTheLines) {
  shell::App app(std::make_shared<shell::Core>());
  // With no TrayMirror managed, the get fails but the set below still answers ok.
  EXPECT_EQ(call(app, "tray_mirror_get"), R"({"err":"the tray mirror is not managed"})");
  // Without the states the snapshot is still taken (nothing to keep or rebuild).
  EXPECT_EQ(call(app, "tray_mirror_set", {{"snapshot", base_snapshot()}}), R"({"ok":null})");

  // The mirror lines are expected between the disabled "status" item and "show".
  ASSERT_TRUE(app.manage(std::make_shared<TrayMirror>()));
  auto menu = shell::Menu::create({shell::MenuItem::create("status", "Status", false),
                                   shell::MenuItem::create("show", "Show"), shell::MenuItem::create("quit", "Quit")});
  ASSERT_TRUE(menu.ok());
  ASSERT_TRUE(app.manage(std::make_shared<TrayMenu>(*menu)));
  EXPECT_EQ(call(app, "tray_mirror_get"), R"({"ok":null})");

  // The keys come out of order and carry extra keys. The echo below lists the fields in
  // declaration order and drops the unknown ones. The infinite pct is kept, so the menu shows
  // "+inf%", but it is written as null in the JSON echo. The integer valued 2 comes back as 2.0
  // because the field is a float.
  const json snapshot = {{"unknown", 1},
                         {"markets", json::array({{{"sparkline", json::array()}, {"label", "Nifty"}, {"pct", std::numeric_limits<double>::infinity()}},
                                                      json::array({"Dow"})})},
                         {"loaded", true},
                         {"research", {{"step", 2}, {"subject", "AAPL"}, {"x", "y"}}},
                         {"conn", "connected"},
                         {"signed_in", true},
                         {"day_moves", {{{"valued", 2}, {"pct", 1.5}, {"currency", "INR"}}}}};
  EXPECT_EQ(call(app, "tray_mirror_set", {{"snapshot", snapshot}}), R"({"ok":null})");
  EXPECT_EQ(call(app, "tray_mirror_get"),
            R"({"ok":{"conn":"connected","signed_in":true,"loaded":true,)"
            R"("day_moves":[{"currency":"INR","pct":1.5,"valued":2.0}],"research":{"subject":"AAPL","step":2},)"
            R"("markets":[{"label":"Nifty","pct":null,"price":null,"prev_close":null,"sparkline":[]},)"
            R"({"label":"Dow","pct":null,"price":null,"prev_close":null,"sparkline":[]}]}})");
  // Line items are numbered mirror-0 upward in line order and are all disabled.
  EXPECT_EQ(menu_ids(*menu), (std::vector<std::string>{"status (off): Status", "mirror-0 (off): Day move · INR +1.50%",
                                                       "mirror-1 (off): Researching AAPL — step 2 of 10",
                                                       "mirror-2 (off): Nifty +inf%", "mirror-3 (off): Dow",
                                                       "mirror-4 (off): Research only", "show: Show", "quit: Quit"}));

  // A refused snapshot changes nothing: neither the kept one nor the lines.
  const std::string kept = call(app, "tray_mirror_get");
  // The error names the argument and the command, then gives the decoder's own message.
  EXPECT_EQ(call(app, "tray_mirror_set", {{"snapshot", without(base_snapshot(), "loaded")}}),
            R"({"err":"invalid args `snapshot` for command `tray_mirror_set`: missing field `loaded`"})");
  EXPECT_EQ(call(app, "tray_mirror_set", json::object()),
            R"({"err":"invalid args `snapshot` for command `tray_mirror_set`: missing required argument"})");
  EXPECT_EQ(call(app, "tray_mirror_get"), kept);
  // Still 3 fixed items plus the 5 lines from the accepted snapshot.
  EXPECT_EQ(menu->size(), 8u);

  // Loaded, then connected and not loaded: no line is left.
  EXPECT_EQ(call(app, "tray_mirror_set", {{"snapshot", with(base_snapshot(), "loaded", false)}}), R"({"ok":null})");
  // Connected and not loaded gives an empty line list, so every mirror item is removed.
  EXPECT_EQ(menu_ids(*menu), (std::vector<std::string>{"status (off): Status", "show: Show", "quit: Quit"}));
  // The menu is not checked after this set; only the next set's single line is checked.
  EXPECT_EQ(call(app, "tray_mirror_set", {{"snapshot", with(base_snapshot(), "conn", "exhausted")}}), R"({"ok":null})");
  EXPECT_EQ(call(app, "tray_mirror_set", {{"snapshot", json::array({"exhausted", false, false})}}), R"({"ok":null})");
  EXPECT_EQ(menu_ids(*menu),
            (std::vector<std::string>{"status (off): Status", "mirror-0 (off): core needs a restart", "show: Show",
                                      "quit: Quit"}));
}

// An empty menu makes inserting the "core offline" line fail with the menu's "past the end" error.
TEST(MirrorCommands, AFailedInsertAnswersTheMenuErrorAndKeepsTheSnapshot) {
  shell::App app(std::make_shared<shell::Core>());
  ASSERT_TRUE(app.manage(std::make_shared<TrayMirror>()));
  auto empty = shell::Menu::create({});
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(app.manage(std::make_shared<TrayMenu>(*empty)));
  const std::string answer =
      call(app, "tray_mirror_set", {{"snapshot", with(with(base_snapshot(), "loaded", false), "conn", "disconnected")}});
  EXPECT_EQ(answer.rfind(R"({"err":)", 0), 0u) << answer;
  EXPECT_NE(answer.find("past the end"), std::string::npos) << answer;
  // The get does not return null, so the decoded snapshot was kept even though the menu update
  // failed.
  EXPECT_NE(call(app, "tray_mirror_get"), R"({"ok":null})");
  EXPECT_EQ(empty->size(), 0u);
  // TrayMenu records no lines when none were inserted.
  EXPECT_TRUE(app.state<TrayMenu>().lines.empty());
}

}  // namespace
}  // namespace tarn::app
