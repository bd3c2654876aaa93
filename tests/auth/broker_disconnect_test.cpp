// broker_disconnect through the program's dispatcher: the core's connection
// list decides the broker, a Zerodha connection runs the retirement, any
// other drops the connection at the core and then its session entry.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/dispatch.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "commands/brokers/broker_disconnect.hpp"
#include "shell/detail/core.hpp"
#include "shell/invocation.hpp"
#include "zerodha_fixture.hpp"

namespace tarn::app {
namespace {

using nlohmann::json;
using test::err_answer;
using test::ok_answer;

// A 32-character hexadecimal id mixing lower and upper case letters; the rows that pass it still
// reach brokers.disconnect, so mixed case passes the command's id-shape check, while "abc" in the
// wrong-shape row does not.
const std::string kConnA = "0123456789abcdef0123456789ABCDEF";
const std::string kConnB = "fedcba9876543210fedcba9876543210";
// The vault record put under kConnA before a call: the broker id, its credentials and a null
// expiry.
const std::string kUpstoxRecord = R"({"broker_id":"upstox","credentials":{"access_token":"u"},"expires_at":null})";

// One element of the connection list the core is scripted to return; the command finds the broker
// of a connection from this list, not from the vault record.
json connection(const std::string& id, const std::string& broker) {
  return json{{"connection_id", id}, {"broker_id", broker}};
}

// The base fixture supplies the dispatcher call, the FakeCoreLink in core_, the broker service in
// broker_ and the vault and audit helpers these tests read back.
class BrokerDisconnect : public test::ZerodhaApp {
 protected:
  // Both overloads go through the dispatcher; the string overload wraps the id under connectionId,
  // the argument the command reads.
  std::string disconnect(json args) { return call("broker_disconnect", std::move(args)); }
  std::string disconnect(const std::string& id) { return disconnect(json{{"connectionId", id}}); }
};

// Each row rebuilds the core and the vault entry, runs one disconnect and checks the answer, the
// disconnect body, whether kConnA's entry survives and that the broker service heard nothing.
TEST_F(BrokerDisconnect, OtherBrokerTable) {
  // The answer every non-Zerodha disconnect that succeeds must give; remote_revocation is
  // use_broker_portal here, where the zerodhaKite test below expects revoked.
  const auto portal = ok_answer(json{{"ok", true}, {"portfolio_retained", true}, {"remote_revocation", "use_broker_portal"}});
  // connections is what the core lists; connections_answer, when set, replaces that list's reply;
  // disconnect_answer is the core's reply to brokers.disconnect; disconnect_sent and entry_after
  // are what must hold once the call returns.
  struct Row {
    const char* name;
    json connections;
    std::string id;
    bool entry_saved;
    std::optional<test::FakeCoreLink::OperationAnswer> connections_answer;
    test::FakeCoreLink::OperationAnswer disconnect_answer;
    std::string answer;
    bool disconnect_sent;
    bool entry_after;
  };
  // Rows that fail before disconnecting still carry this reply, so a disconnect sent by mistake
  // would succeed and be caught by the disconnect_sent check.
  const core::CoreReply confirmed{200, R"({"ok":true})"};
  // Rows: an unknown id or a first matching element without broker_id gives kConnectionUnavailable
  // even when a later element matches, so the first match decides; a list that is not an array
  // gives the same sentence, a failed list call gives kConnectionUnreadable; a 200 reply with ok
  // false and a 503 failure keep the entry, so the entry goes only after the core confirms.
  const std::vector<Row> rows = {
      {"upstox with its entry", json::array({connection(kConnA, "upstox")}), kConnA, true, std::nullopt, confirmed,
       portal, true, false},
      {"upstox without an entry", json::array({connection(kConnA, "upstox")}), kConnA, false, std::nullopt, confirmed,
       portal, true, false},
      {"unknown connection", json::array({connection(kConnB, "upstox")}), kConnA, true, std::nullopt, confirmed,
       err_answer(kConnectionUnavailable), false, true},
      {"first match has no broker id",
       json::array({json{{"connection_id", kConnA}}, connection(kConnA, "upstox")}), kConnA, true, std::nullopt,
       confirmed, err_answer(kConnectionUnavailable), false, true},
      {"connections not an array", json::object(), kConnA, true, core::CoreReply{200, R"({"connections":{}})"},
       confirmed, err_answer(kConnectionUnavailable), false, true},
      {"connection list fails", json::array(), kConnA, true,
       test::FakeCoreLink::OperationAnswer(Failure{core::CoreCallError{"transport", "Could not connect to the core.", std::nullopt}}), confirmed,
       err_answer(kConnectionUnreadable), false, true},
      {"wrong-shape id", json::array({connection("abc", "fyers")}), "abc", false, std::nullopt, confirmed,
       err_answer(auth::kInvalidConnection), false, false},
      {"core answers ok false", json::array({connection(kConnA, "fyers")}), kConnA, true, std::nullopt,
       core::CoreReply{200, R"({"ok":false})"}, err_answer(kAccountNotDisconnected), true, true},
      {"core disconnect fails", json::array({connection(kConnA, "fyers")}), kConnA, true, std::nullopt,
       test::FakeCoreLink::OperationAnswer(Failure{core::CoreCallError{"busy", "The core is busy.", 503}}), err_answer(kCoreDisconnectFailed), true, true},
  };
  for (const Row& row : rows) {
    // A fresh FakeCoreLink per row keeps the calls recorded for one row out of the next row's
    // core_bodies check.
    core_ = std::make_shared<test::FakeCoreLink>();
    app_services(app_).core = core_;
    core_running(row.connections);
    // Scripted after core_running so that, for the two rows that set it, the list call gets the
    // row's own reply.
    if (row.connections_answer) core_->script("brokers.connections", *row.connections_answer);
    core_->script("brokers.disconnect", row.disconnect_answer);
    // Clears whatever the previous row left under kConnA; a missing entry is not an error here, so
    // the result is dropped.
    if (auto entry = secrets::open_entry(auth::kBrokerVaultService, kConnA); entry) (void)entry->remove();
    // Rows with entry_saved false show that a disconnect succeeds without any session record to
    // remove.
    if (row.entry_saved) put_record(kConnA, kUpstoxRecord);

    EXPECT_EQ(disconnect(row.id), row.answer) << row.name;
    const std::vector<std::string> sent = core_bodies("brokers.disconnect");
    if (row.disconnect_sent) {
      // Exactly one disconnect, carrying the id as connection_id, and no other disconnect body.
      EXPECT_EQ(sent, (std::vector<std::string>{json{{"connection_id", row.id}}.dump()})) << row.name;
    } else {
      EXPECT_TRUE(sent.empty()) << row.name;
    }
    EXPECT_EQ(records().contains(kConnA), row.entry_after) << row.name;
    // No non-Zerodha row, failing or not, may contact the broker service; only the Zerodha
    // retirement revokes remotely.
    EXPECT_TRUE(broker_.requests().empty()) << row.name;
  }
}

// A zerodhaKite connection takes the retirement path: one Kite logout, a disconnect of every
// Zerodha connection at once, and the removal of the session record and the stored Kite access
// token.
TEST_F(BrokerDisconnect, ZerodhaKiteConnectionRetiresEverySession) {
  core_running(json::array({connection(kConnA, "zerodhaKite")}));
  put_name(auth::kKiteAccessToken, "t1");
  put_name(auth::kKiteApiKey, "k1");
  put_record(kConnA, R"({"broker_id":"zerodhaKite","credentials":{"access_token":"t1","api_key":"k1"}})");

  EXPECT_EQ(disconnect(kConnA),
            ok_answer(json{{"ok", true}, {"portfolio_retained", true}, {"remote_revocation", "revoked"}}));
  EXPECT_EQ(logouts().size(), 1u);
  // The retirement sends all_zerodha instead of a single connection_id.
  EXPECT_EQ(core_bodies("brokers.disconnect"), std::vector<std::string>{R"({"all_zerodha":true})"});
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(name_value(auth::kKiteAccessToken), std::nullopt);
  // One audit line records that the retirement finished.
  EXPECT_EQ(audit_->lines(), std::vector<std::string>{"zerodha_disconnect_complete|"});
}

// The broker id zerodha takes the same retirement path as zerodhaKite; with Kite down the answer
// is the incomplete-cleanup sentence, the record stays and pending() reports an unfinished
// retirement.
TEST_F(BrokerDisconnect, ZerodhaWithKiteUnreachableAnswersTheRetirementSentence) {
  core_running(json::array({connection(kConnA, "zerodha")}));
  put_record(kConnA, R"({"broker_id":"zerodha","credentials":{"access_token":"t1","api_key":"k1"}})");
  broker_.set_down(true);

  EXPECT_EQ(disconnect(kConnA), err_answer(auth::zerodha_cleanup_incomplete_text(1, false)));
  EXPECT_TRUE(records().contains(kConnA));
  EXPECT_TRUE(pending());
}

TEST_F(BrokerDisconnect, CoreGateRefusalPassesUnchangedBeforeAnyCall) {
  core_running(json::array({connection(kConnA, "upstox")}));
  put_record(kConnA, kUpstoxRecord);
  // Making the endpoint lookup fail stands for the core refusing work while it starts.
  core_->endpoint = fail(std::string("The research core is still starting."));

  // The core's sentence comes back word for word, before the connection list is read, the record
  // is touched or a retirement marker is written.
  EXPECT_EQ(disconnect(kConnA), err_answer("The research core is still starting."));
  EXPECT_TRUE(core_->operation_calls().empty());
  EXPECT_TRUE(records().contains(kConnA));
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

// Each answer must name the argument and the command; the "not a text" row's message is empty, and
// find of an empty string matches at 0, so that row checks only the shared prefix.
TEST_F(BrokerDisconnect, ArgumentErrors) {
  struct Row {
    const char* name;
    json args;
    std::string message;
  };
  for (const Row& row : {Row{"missing", json::object(), "missing required argument"},
                         Row{"not a text", json{{"connectionId", 7}}, ""}}) {
    const std::string answer = disconnect(row.args);
    EXPECT_NE(answer.find("invalid args `connectionId` for command `broker_disconnect`"), std::string::npos)
        << row.name << ": " << answer;
    EXPECT_NE(answer.find(row.message), std::string::npos) << row.name << ": " << answer;
  }
  // Argument errors are raised before any call to the core, including the endpoint lookup.
  EXPECT_TRUE(core_->calls().empty());
}

}  // namespace
}  // namespace tarn::app
