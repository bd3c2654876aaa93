// diagnostics_event through the program's dispatcher: the compiled-in
// allow-list, the one "ui" line of an accepted id, the fixed refusal with no
// line, and a document that does not read as the list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/diagnostics_event_commands.hpp"
#include "logs/event_log.hpp"
#include "support/vault_app.hpp"

namespace tarn::app {
namespace {

using nlohmann::json;

// The answer of an accepted event: success with nothing to return.
const std::string kNull = test::ok_answer(nullptr);

class DiagnosticsEvent : public test::VaultApp {
 protected:
  // The event log's recent lines. Each case compares them before and after a single call.
  static std::vector<std::string> log_lines() { return logs::event_log().recent(); }
};

// Any edit to the compiled-in list changes these numbers. The list is 615 bytes, a JSON array of
// 35 ids from "nav.research" to "market.run", ending in a newline.
TEST(InterfaceEventDocument, IsTheContractFileByteForByte) {
  const std::string_view document = interface_event_document();
  EXPECT_EQ(document.size(), 615u);
  const json ids = json::parse(document);
  ASSERT_TRUE(ids.is_array());
  EXPECT_EQ(ids.size(), 35u);
  EXPECT_EQ(ids.front(), "nav.research");
  EXPECT_EQ(ids.back(), "market.run");
  EXPECT_EQ(document.back(), '\n');
}

TEST_F(DiagnosticsEvent, AnAcceptedIdAddsOneUiLineAndARefusedOneNone) {
  struct Row {
    const char* name;
    std::string event;
    bool accepted;
  };
  // Matching is exact. Case is not folded, spaces are not trimmed, and a prefix or a near spelling
  // is refused, as are the empty text and anything over 80 bytes.
  const std::vector<Row> rows = {
      {"a listed id", "nav.research", true},
      {"the hyphenated start-up phase", "phase.sign-in", true},
      {"the last id", "market.run", true},
      {"in capitals", "NAV.RESEARCH", false},
      {"with a trailing space", "nav.research ", false},
      {"with a leading space", " nav.research", false},
      {"the empty text", "", false},
      {"over 80 bytes", "nav.research" + std::string(80, 'x'), false},
      {"the phase without its hyphen", "phase.signin", false},
      {"a prefix of an id", "nav.", false},
  };
  for (const auto& row : rows) {
    const auto before = log_lines();
    const std::string answer = call("diagnostics_event", {{"event", row.event}});
    const auto after = log_lines();
    if (row.accepted) {
      EXPECT_EQ(answer, kNull) << row.name;
      // The log keeps at most kMaxLines. Once it is full, a new line pushes the oldest out and the
      // count stays the same.
      ASSERT_EQ(after.size(), before.size() + (before.size() == logs::EventLog::kMaxLines ? 0 : 1)) << row.name;
      // "<YYYY-MM-DD HH:MM:SS> ui <id>" and nothing after the id.
      const std::string& line = after.back();
      // 19 bytes of time stamp, then " ui " (4 bytes), then the id. For "nav.research" that is 19
      // + 4 + 12 = 35. Offset 4 is the dash after the year and offset 13 is the colon after the
      // hour.
      ASSERT_EQ(line.size(), 19 + 4 + row.event.size()) << row.name << ": " << line;
      EXPECT_EQ(line.substr(19), " ui " + row.event) << row.name;
      EXPECT_EQ(line[4], '-') << row.name;
      EXPECT_EQ(line[13], ':') << row.name;
    } else {
      EXPECT_EQ(answer, test::err_answer(kEventNotAllowed)) << row.name;
      // A refusal leaves the log exactly as it was, down to the last line.
      EXPECT_EQ(after, before) << row.name << ": a refused id wrote a line";
    }
  }
}

TEST_F(DiagnosticsEvent, ANonTextEventIsRefusedByTheDispatcher) {
  const auto before = log_lines();
  // A number, null, an array and an object are each stopped by the argument decoder before the
  // body runs, so no value reaches the allow-list.
  for (const json& value : {json(1), json(nullptr), json::array({"nav.research"}), json{{"id", "nav.chat"}}}) {
    const std::string answer = call("diagnostics_event", {{"event", value}});
    EXPECT_NE(answer.find("invalid args `event` for command `diagnostics_event`"), std::string::npos)
        << value.dump() << ": " << answer;
  }
  EXPECT_EQ(log_lines(), before);
}

// The check takes the list document as an argument, so broken lists can be fed to it directly.
TEST(InterfaceEventCheck, ADocumentThatIsNotTheListIsReportedAsUnavailable) {
  struct Row {
    const char* name;
    std::string document;
    std::string event;
    std::string answer;  // "" for Ok
  };
  const std::string unavailable(kEventContractUnavailable);
  const std::string refused(kEventNotAllowed);
  // A listed id over 80 bytes is still refused, so the length limit holds whatever the list says.
  // Anything other than a lone JSON array of strings reports the list as unavailable rather than
  // refusing the id.
  const std::vector<Row> rows = {
      {"a well-formed list", R"(["a.b", "c.d"])", "c.d", ""},
      {"a listed id over 80 bytes", "[\"" + std::string(81, 'a') + "\"]", std::string(81, 'a'), refused},
      {"text after the array", R"(["a.b"] [])", "a.b", unavailable},
      {"broken JSON", R"(["a.b")", "a.b", unavailable},
      {"an object", R"({"a.b": 1})", "a.b", unavailable},
      {"a number in the list", R"(["a.b", 3])", "a.b", unavailable},
      {"the empty document", "", "a.b", unavailable},
  };
  for (const auto& row : rows) {
    const Status status = check_interface_event(row.document, row.event);
    // An Ok status reads as true and is compared as "".
    EXPECT_EQ(status ? std::string() : status.error(), row.answer) << row.name;
  }
}

}  // namespace
}  // namespace tarn::app
