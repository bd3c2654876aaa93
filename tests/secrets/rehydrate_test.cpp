// Rehydration through the ports of an application handle: a fake core link
// that records each pushed document, a live endpoint placed in the
// supervisor's record, the audit port and the host's event listeners.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/rehydration.hpp"
#include "app/state.hpp"
#include "memory_vault.hpp"
#include "secrets/audit.hpp"
#include "shell/detail/core.hpp"
#include "support/fake_services.hpp"

namespace tarn::secrets {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each audited action as "action detail".
class RecordingAudit final : public AuditSink {
 public:
  // The action and detail are joined by one space, so an empty detail still leaves a trailing
  // space, as the "rehydrated " expectation below relies on.
  void record(std::string_view action, std::string_view detail) override {
    recorder.add(std::string(action) + " " + std::string(detail));
  }
  test::Recorder recorder;
};

// Drives one coroutine to completion on a private io_context: io.run() returns once the spawned
// task has finished, and get() hands back its Status or rethrows anything the coroutine let
// escape.
Status run(asio::awaitable<Status> task) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return done.get();
}

// Adds to MemoryVault's in-memory store an audit recorder, an app handle holding app state and
// fake services, and a listener that captures each credentials-changed event.
class Rehydrate : public MemoryVault {
 protected:
  void SetUp() override {
    MemoryVault::SetUp();
    // The audit sink is set process-wide, so TearDown resets it to nullptr before the vault
    // fixture tears down and the recorder never outlives the test.
    set_audit_sink(audit_);
    app_.manage(app::make_app_state(10s));
    app_.manage(std::make_shared<app::Services>(fakes_.services()));
    // The listener may be called from another thread, so each payload is stored under mutex_ as
    // its dumped JSON text; an empty object shows up as "{}".
    app_.listen(std::string(kCredentialsChangedEvent), [this](std::string_view, const json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(payload.dump());
    });
  }
  void TearDown() override {
    set_audit_sink(nullptr);
    MemoryVault::TearDown();
  }

  // Fills the supervisor's locked live slot with a fake endpoint. Tests that skip this call see a
  // core that is not running, and rehydrate_core then does nothing at all.
  void core_running() {
    core::CoreEndpoint endpoint;
    endpoint.token = "control-token";
    endpoint.pid = 4242;
    endpoint.port = 45123;
    *app::app_state(app_).supervisor->live.lock() = endpoint;
  }
  // Returns a copy taken under the lock, so assertions never read the vector while the listener
  // appends to it.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  test::FakeServices fakes_;
  std::shared_ptr<RecordingAudit> audit_ = std::make_shared<RecordingAudit>();
  shell::App app_{std::make_shared<shell::Core>()};
  // Mutable so that the const events() accessor can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Without a live endpoint the call still succeeds, yet there is no push, no retirement query, no
// vault read, no audit entry and no event.
TEST_F(Rehydrate, WithNoCoreRunningNothingHappens) {
  put("llm/LLM_API_KEY", "k");
  const Status done = run(app::rehydrate_core(app_, json{{"llm", json::array({"LLM_API_KEY"})}}));
  EXPECT_TRUE(done.ok());
  EXPECT_TRUE(fakes_.core->calls().empty());
  EXPECT_TRUE(fakes_.brokers->retirement_asked().empty()) << "no payload is built";
  EXPECT_TRUE(backend_->calls().empty()) << "the vault is not read";
  EXPECT_TRUE(audit_->recorder.events().empty());
  EXPECT_TRUE(events().empty());
}

// Pushes, audit entries and events pile up across rows, so the n-th row expects exactly n of each.
// The third row turns retirement on, which adds two portfolio keys to the drop list beside the
// caller's own; the drop member is always written before set.
TEST_F(Rehydrate, AnAcceptedPushIsAuditedAndAnnounced) {
  struct Row {
    const char* name;
    std::optional<json> drop;
    bool retirement;
    std::string pushed;
  };
  const Row rows[] = {
      {"no drop list", std::nullopt, false, R"({"set":[{"scope":"llm","values":{"LLM_API_KEY":"k"}}]})"},
      {"a drop list", json{{"llm", json::array({"LLM_MODEL"})}}, false,
       R"({"drop":{"llm":["LLM_MODEL"]},"set":[{"scope":"llm","values":{"LLM_API_KEY":"k"}}]})"},
      {"a drop list beside the retirement", json{{"llm", json::array({"LLM_API_KEY"})}, {"portfolio", json::array({"PORTFOLIO_KITE_API_KEY"})}},
       true,
       R"({"drop":{"llm":["LLM_API_KEY"],"portfolio":["PORTFOLIO_KITE_API_KEY","PORTFOLIO_KITE_ACCESS_TOKEN"]},)"
       R"("set":[{"scope":"llm","values":{"LLM_API_KEY":"k"}}]})"},
  };
  put("llm/LLM_API_KEY", "k");
  core_running();
  std::size_t n = 0;
  for (const Row& row : rows) {
    ++n;
    fakes_.brokers->retirement = row.retirement;
    // A row without a drop list uses the one-argument overload, and the pushed document then has
    // no "drop" member at all.
    const Status done = row.drop ? run(app::rehydrate_core(app_, *row.drop)) : run(app::rehydrate_core(app_));
    EXPECT_TRUE(done.ok()) << row.name;
    const auto pushed = fakes_.core->pushed();
    // ASSERT ends the loop on a wrong count, since back() would otherwise compare a different
    // push.
    ASSERT_EQ(pushed.size(), n) << row.name;
    EXPECT_EQ(pushed.back(), row.pushed) << row.name;
    ASSERT_EQ(audit_->recorder.events().size(), n) << row.name;
    EXPECT_EQ(audit_->recorder.events().back(), "rehydrated ") << row.name;
    EXPECT_EQ(events(), std::vector<std::string>(n, "{}")) << row.name << ": one notice per push";
  }
}

// The caller's error wraps the core's text in a sentence, while the audit entry keeps the core's
// raw text after "rehydrate_failed". No event is sent and the vault keeps its entry.
TEST_F(Rehydrate, ARefusedPushIsAuditedWithItsTextAndAnnouncesNothing) {
  put("llm/LLM_API_KEY", "k");
  core_running();
  // push_answer makes the fake core answer the push with this failure instead of accepting it.
  fakes_.core->push_answer = fail(std::string("runtime config rejected (HTTP 500)"));
  const Status done = run(app::rehydrate_core(app_));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "the running core rejected the new credentials: runtime config rejected (HTTP 500)");
  EXPECT_EQ(fakes_.core->pushed(), std::vector<std::string>{R"({"set":[{"scope":"llm","values":{"LLM_API_KEY":"k"}}]})"});
  EXPECT_EQ(audit_->recorder.events(), std::vector<std::string>{"rehydrate_failed runtime config rejected (HTTP 500)"});
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(vault(), (std::map<std::string, std::string>{{"llm/LLM_API_KEY", "k"}})) << "the vault stays as it was";
}

// Both faults strike before anything is pushed, and the text shown to the caller is the one
// audited after "rehydrate_build_failed ". For the vault-read fault that text carries the "vault
// operation failed: " prefix twice.
TEST_F(Rehydrate, AFailedBuildIsAuditedWithItsShownTextAndPushesNothing) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string shown;
  };
  const Row rows[] = {
      {"retirement state unreadable",
       [this] { fakes_.brokers->retirement = fail(std::string("The Zerodha cleanup marker could not be read.")); },
       "vault operation failed: The Zerodha cleanup marker could not be read."},
      {"a vault read fails",
       [this] { backend_->inject({Op::get, "llm/LLM_API_KEY", std::nullopt, StoreError::bad_encoding()}); },
       "vault operation failed: vault operation failed: Data is not UTF-8 encoded"},
  };
  put("llm/LLM_API_KEY", "k");
  core_running();
  for (const Row& row : rows) {
    // Each row starts with no retirement and no injected faults, so one row's arrangement cannot
    // leak into the next.
    fakes_.brokers->retirement = false;
    backend_->clear_faults();
    row.arrange();
    const Status done = run(app::rehydrate_core(app_, json{{"llm", json::array({"LLM_API_KEY"})}}));
    ASSERT_FALSE(done.ok()) << row.name;
    EXPECT_EQ(done.error(), row.shown) << row.name;
    EXPECT_EQ(audit_->recorder.events().back(), "rehydrate_build_failed " + row.shown) << row.name;
  }
  // Exactly one audit entry per failed row and nothing else, across the two rows.
  EXPECT_EQ(audit_->recorder.events().size(), 2u);
  EXPECT_TRUE(fakes_.core->pushed().empty());
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace tarn::secrets
