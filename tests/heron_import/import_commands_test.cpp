// heron_import, heron_keychain_import and heron_import_status as the page
// reaches them, through the dispatcher of the program's own Services, signed
// out and signed in.
#include <gtest/gtest.h>

#include <thread>

#include "auth/gate.hpp"
#include "auth/session_record.hpp"
#include "auth/host_app.hpp"
#include "auth/session_fixture.hpp"
#include "heron_import/receipt.hpp"
#include "support/command_call.hpp"

namespace tarn::heron_import {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Constructed once at namespace scope, before any test runs, and kept for the whole test program.
static const tarn::testing::PrivateDataHome kDataHome;

// The answer expected when no import has begun: the not-started report inside an "ok" envelope.
constexpr const char* kNotStarted =
    R"({"ok":{"version":2,"ran":false,"state":"not_started","session":"fresh_sign_in","updated_at":0,)"
    R"("imported":[],"already_present":[],"skipped":[],"unreadable":[]}})";

// The error envelope as the dispatcher answers it, built with the same JSON dump so the escaping
// matches.
std::string err(std::string_view text) { return json{{"err", text}}.dump(); }

class ImportCommands : public auth::SessionFixture {
 protected:
  // Every command is sent with an empty object as its arguments and waits up to 30 seconds.
  std::string call(std::string command) { return test::dispatch_call(app_, std::move(command), json::object(), 30s); }
  std::filesystem::path receipt() const { return host_.data_dir / std::string(kReceiptFileName); }

  auth::HostApp host_;
  // Members are constructed in declaration order, so host_ exists before this reference binds to
  // its app. Declaring the reference first would bind it to an object not yet built.
  shell::App& app_ = host_.app;
};

TEST_F(ImportCommands, SignedOutOnlyTheSettingsImportAnswers) {
  // A receipt is planted so that the refusals below come from the sign-in gate, not from an absent
  // file.
  tarn::testing::write_text(receipt(), R"({"version":2})");
  EXPECT_EQ(call("heron_import"), R"({"ok":null})");
  EXPECT_EQ(call("heron_import_status"), err(auth::kSignInFirst));
  EXPECT_EQ(call("heron_keychain_import"), err(auth::kSignInFirst));
}

TEST_F(ImportCommands, SignedInTheReportsAndTheReceipt) {
  // Storing a session token is what makes the later calls run signed in.
  put(auth::app(auth::kAuthSessionToken), "session-token");
  EXPECT_EQ(call("heron_import"), R"({"ok":null})");
  EXPECT_EQ(call("heron_keychain_import"), kNotStarted);
  EXPECT_EQ(call("heron_import_status"), R"({"ok":null})") << "no receipt";

  // The members keep the report's order whatever the receipt's order was.
  tarn::testing::write_text(receipt(), R"({"unreadable":["x"],"version":2,"ran":true,"state":"done"})");
  // Members absent from the receipt take their defaults: an empty session and updated_at 0.
  EXPECT_EQ(call("heron_import_status"),
            R"({"ok":{"version":2,"ran":true,"state":"done","session":"","updated_at":0,"imported":[],)"
            R"("already_present":[],"skipped":[],"unreadable":["x"]}})");
  // A repeated member makes the receipt unreadable.
  tarn::testing::write_text(receipt(), R"({"version":2,"ran":true,"ran":false})");
  EXPECT_EQ(call("heron_import_status"), err(kReceiptUnreadable));
  tarn::testing::write_text(receipt(), R"({"version":1})");
  EXPECT_EQ(call("heron_import_status"), err(kReceiptVersionUnsupported));
  // The keychain import touches no receipt.
  EXPECT_EQ(call("heron_keychain_import"), kNotStarted);
  // The file still holds the version 1 text written above.
  EXPECT_EQ(tarn::testing::read_text(receipt()), R"({"version":1})");

  std::filesystem::remove(receipt());
  // The lock stays held until the test ends. Meanwhile status reports the not-started report with
  // its state set to "running", even without a receipt.
  std::lock_guard held(import_lock());
  EXPECT_EQ(call("heron_import_status"),
            R"({"ok":{"version":2,"ran":false,"state":"running","session":"fresh_sign_in","updated_at":0,)"
            R"("imported":[],"already_present":[],"skipped":[],"unreadable":[]}})");
}

}  // namespace
}  // namespace tarn::heron_import
