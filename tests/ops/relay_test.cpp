// The operation relay as the interface reaches it: core_request and
// cancel_core_request through the program's dispatcher, over the program's
// core link and the stand-in research core in a generated sealed runtime,
// started by the real supervisor. What reached the core is read back from
// the stand-in's log.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/core_link.hpp"
#include "app/dispatch.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "async/runtime.hpp"
#include "core/control.hpp"
#include "core/test_async.hpp"
#include "core/quiet_sink.hpp"
#include "core/test_support.hpp"
#include "ops/relay.hpp"
#include "shell/detail/core.hpp"
#include "support/fake_services.hpp"
#include "ops/stand_in_app.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace relay_harness;

// A gate that holds every caller until released.
class GateHold {
 public:
  // Marks the gate as entered and wakes wait_entered, then blocks until release; it always returns
  // nullopt, so the gate passes once released.
  std::optional<std::string> pass() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return std::nullopt;
  }
  // Returns false if no caller reaches pass within the limit.
  bool wait_entered(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return entered_; });
  }
  // The release is permanent: any later pass returns at once.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags are read and written only under mutex_, and changed_ wakes waiters on either side.
  bool entered_ = false;
  bool released_ = false;
};

// ---- shaping ----

TEST(CoreRequest, ShapesEveryKindOfAnswer) {
  // Raw answers that break the usual JSON route: a 503 whose body is not JSON, a 200 with an empty
  // body and a 404 with an HTML body.
  const std::string unreadable_503 =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 5\r\nConnection: close\r\n\r\nnope!";
  const std::string empty_200 = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string html_404 =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 13\r\nConnection: close\r\n\r\n<html></html>";
  // Each route maps a path to a status and a JSON body, or to a raw answer.
  StandIn core(json{{"routes",
                     {
                         {"/health", {{"status", 200}, {"body", {{"ok", true}, {"n", {1, 2}}}}}},
                         {"/planning", {{"status", 400}, {"body", {{"errors", {"horizon"}}}}}},
                         {"/flags", {{"status", 400}, {"body", {{"ok", false}}}}},
                         {"/state", {{"status", 503}, {"body", {{"detail", "Busy with research."}}}}},
                         {"/diagnostics", {{"raw", unreadable_503}}},
                         {"/profile", {{"raw", empty_200}}},
                         {"/chat/sessions", {{"raw", html_404}}},
                         {"/ipo/list", {{"status", 404}, {"body", {{"error", {{"message", "No such offering."}}}}}}},
                     }}});
  ASSERT_TRUE(core.start());

  struct Row {
    std::string name;
    json args;
    json expected;  // the envelope; for "decoding" rows only kind and status
    std::optional<std::string> path;  // where the request must (or must not) arrive
  };
  // A 200 is ok. A 400 is ok only on planning.compute; elsewhere it is bad_status. A 503 is busy,
  // with the body's detail or a fixed text when the body cannot be read. An empty or non-JSON body
  // is decoding. A 404's error message is appended. An unknown op has no path, and the host-only
  // op is refused before it is sent.
  const std::vector<Row> rows = {
      {"200", request("health.get"), json{{"ok", {200, {{"n", {1, 2}}, {"ok", true}}}}}, "/health"},
      {"400 on a route that accepts a 400 body", request("planning.compute", {{"body", {{"horizon", -1}}}}),
       json{{"ok", {400, {{"errors", {"horizon"}}}}}}, "/planning"},
      {"400 elsewhere", request("flags.set", {{"body", json::object()}}),
       error_object("bad_status", "control API returned HTTP 400", 400), "/flags"},
      {"503 with a detail", request("state.get"), error_object("busy", "Busy with research.", 503), "/state"},
      {"503 unreadable", request("diagnostics.get"),
       error_object("busy", "Tarn Agent is still processing the previous request. Retry shortly.", 503),
       "/diagnostics"},
      {"200 empty", request("profile.get"), error_object("decoding", "", 200), "/profile"},
      {"404 not JSON", request("chat.sessions"), error_object("decoding", "", 404), "/chat/sessions"},
      {"404 with an error message", request("ipo.list"),
       error_object("bad_status", "control API returned HTTP 404: No such offering.", 404), "/ipo/list"},
      {"unknown operation", request("nope.missing"),
       error_object("unknown_operation", "operation 'nope.missing' is not in the CoreOperation allowlist"),
       std::nullopt},
      {"host-only operation", request("runtime.config", {{"body", json::object()}}),
       error_object("unknown_operation", "operation 'runtime.config' is restricted to the trusted host"),
       "/runtime/config"},
  };
  // The decoding detail ends with the elapsed time, which changes from run to run, so it is
  // matched by this pattern and then blanked before the whole envelope is compared.
  const std::regex decoding(R"(^The core sent data this build cannot read: .+ \(after [0-9]+\.[0-9]s\)$)");
  for (const Row& row : rows) {
    // The count is taken before the call, so each row checks only its own send.
    const std::size_t before = row.path ? core.requests(*row.path).size() : 0;
    json answer = core.call("core_request", row.args);
    if (row.expected.contains("err")) {
      ASSERT_TRUE(answer.contains("err")) << row.name << ": " << answer;
      json& err = answer["err"];
      EXPECT_EQ(err.size(), 3u) << row.name << ": kind, detail and status, always";
      if (row.expected["err"]["kind"] == "decoding") {
        EXPECT_TRUE(std::regex_match(err["detail"].get<std::string>(), decoding)) << row.name << ": " << err;
        err["detail"] = "";
      }
    }
    EXPECT_EQ(answer, row.expected) << row.name;
    if (row.path) {
      // Only unknown_operation answers, whether the op is unknown or host-only, must leave the
      // core untouched; every other row sends exactly one request.
      const bool sent = !row.expected.contains("err") || row.expected["err"]["kind"] != "unknown_operation";
      EXPECT_EQ(core.requests(*row.path).size(), before + (sent ? 1 : 0)) << row.name;
    }
    // Every outcome, error or not, must leave the registry empty.
    EXPECT_EQ(core.in_flight(), 0u) << row.name;
  }
}

TEST(CoreRequest, AStoppedCoreAnswersTheClientsTransportText) {
  StandIn core(json::object());
  ASSERT_TRUE(core.start());
  // The endpoint is kept from before the stop, so the call goes to a core that is no longer there.
  const core::CoreEndpoint gone = core.endpoint();
  ASSERT_TRUE(core.stop().ok());
  // The relay is called directly, bypassing the dispatcher, and the error is shaped with
  // core_call_error_json; a transport error carries a null status.
  auto answer = core::test::on_host(ops::call_core_operation(gone, "health.get", std::nullopt, std::nullopt, false));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(ops::core_call_error_json(answer.error()),
            (json{{"kind", "transport"}, {"detail", "The expected core process is unavailable."}, {"status", nullptr}}));
}

// The order of preference: a top-level detail string, then an error string, then the error
// object's detail, then its message. A non-string top-level detail passes on to error, but a
// non-string detail inside error ends the search with nullopt and does not fall back to message.
TEST(CoreErrorText, ReadsTheCoresErrorBodies) {
  struct Row {
    std::string name;
    json body;
    std::optional<std::string> text;
  };
  const std::vector<Row> rows = {
      {"detail string", {{"detail", "d"}, {"error", "e"}}, "d"},
      {"error string", {{"error", "e"}}, "e"},
      {"error object with detail", {{"error", {{"detail", "d"}, {"message", "m"}}}}, "d"},
      {"error object with only message", {{"error", {{"message", "m"}}}}, "m"},
      {"non-string detail in error does not fall back", {{"error", {{"detail", 7}, {"message", "m"}}}}, std::nullopt},
      {"non-string top detail falls to error", {{"detail", {1}}, {"error", "e"}}, "e"},
      {"error of another type", {{"error", 5}}, std::nullopt},
      {"no detail, no error", {{"message", "m"}}, std::nullopt},
      {"not an object", json::array({json{{"detail", "d"}}}), std::nullopt},
      {"a string", "detail", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(ops::core_error_text(row.body), row.text) << row.name;
}

// ---- the query ----

TEST(CoreRequest, SendsTheQueryInNameOrderFormEncodedAndRefusesWhatTheRouteDoesNotTake) {
  StandIn core(json::object());
  ASSERT_TRUE(core.start());
  struct Row {
    std::string name;
    json query;
    std::optional<std::string> sent;  // the query the core saw; none: refused
    std::string refusal;
  };
  // The page's numbers as its JSON text wrote them, whatever the value
  // read from it would write back.
  struct TextRow {
    std::string name;
    std::string query;  // JSON text
    std::string sent;
  };
  const std::vector<TextRow> text_rows = {
      {"an integer beyond 64 bits", R"({"range": 18446744073709551616})", "range=18446744073709551616"},
      {"as the page's script writes 2^64", R"({"range": 18446744073709552000})", "range=18446744073709552000"},
      {"a negative integer beyond 64 bits", R"({"range": -9223372036854775809})", "range=-9223372036854775809"},
      {"an exponent", R"({"range": 1e-7})", "range=1e-7"},
      {"a trailing zero", R"({"range": 2.50})", "range=2.50"},
      {"the largest 64-bit integer", R"({"range": 18446744073709551615})", "range=18446744073709551615"},
  };
  for (const TextRow& row : text_rows) {
    const json answer =
        core.call_text("core_request", R"({"operation": "market.chart", "query": )" + row.query + "}");
    ASSERT_TRUE(answer.contains("ok")) << row.name << ": " << answer;
    EXPECT_EQ(core.requests("/market/chart").back()["query"], row.sent) << row.name;
    // The host's own callers hand the query over as JSON text too.
    auto hosted = core::test::on_host(
        app_services(core.app).core->call_core_operation(core.endpoint(), "market.chart", row.query, std::nullopt, true));
    ASSERT_TRUE(hosted.ok()) << row.name << ": " << hosted.error().detail;
    EXPECT_EQ(core.requests("/market/chart").back()["query"], row.sent) << row.name << ", from the host";
  }

  // Names go in byte order, and a space becomes '+'. A null member is left out. Booleans and
  // numbers are written as JSON text. Bytes outside "*-._", letters and digits are
  // percent-encoded, so 'é' becomes %C3%A9 and '~' becomes %7E. A name the route does not take is
  // refused even when its value is null, as are non-object queries and nested values.
  const std::vector<Row> rows = {
      {"names in byte order, space as plus", json::parse(R"({"symbol": 1, "exchange": "x y"})"), "exchange=x+y&symbol=1", ""},
      {"a null member is left out", {{"symbol", nullptr}, {"exchange", "NSE"}}, "exchange=NSE", ""},
      {"booleans and numbers as JSON text", {{"currency", true}, {"range", 1.5}, {"venue", false}},
       "currency=true&range=1.5&venue=false", ""},
      {"non-ASCII and reserved bytes", {{"symbol", "\xc3\xa9&=/+?#%~ *-._"}},
       "symbol=%C3%A9%26%3D%2F%2B%3F%23%25%7E+*-._", ""},
      {"an empty object sends no query", json::object(), "", ""},
      {"a foreign name, even with null", {{"exchange", "NSE"}, {"zz_foreign", nullptr}}, std::nullopt,
       "operation 'market.chart' does not accept query parameter 'zz_foreign'"},
      {"an array as the query", json::array({"symbol"}), std::nullopt, "Query parameters must be an object."},
      {"a string as the query", "symbol=x", std::nullopt, "Query parameters must be an object."},
      {"a number as the query", 5, std::nullopt, "Query parameters must be an object."},
      {"a nested object", {{"symbol", {{"a", 1}}}}, std::nullopt, "Query parameter 'symbol' must be a scalar."},
      {"a nested array", {{"range", {1, 2}}}, std::nullopt, "Query parameter 'range' must be a scalar."},
  };
  for (const Row& row : rows) {
    const std::size_t before = core.requests("/market/chart").size();
    const json answer = core.call("core_request", request("market.chart", {{"query", row.query}}));
    const auto seen = core.requests("/market/chart");
    if (row.sent) {
      ASSERT_TRUE(answer.contains("ok")) << row.name << ": " << answer;
      ASSERT_EQ(seen.size(), before + 1) << row.name;
      EXPECT_EQ(seen.back()["query"], *row.sent) << row.name;
      // The core echoes the query it received back in its body, and the relay passes that body on
      // unchanged.
      EXPECT_EQ(answer["ok"][1]["query"], *row.sent) << row.name << ": the core's echo, passed back";
    } else {
      EXPECT_EQ(answer, error_object("bad_query", row.refusal)) << row.name;
      EXPECT_EQ(seen.size(), before) << row.name << ": nothing sent";
    }
  }
  // A null query sends an empty query string, the same as an empty object.
  const json absent = core.call("core_request", request("market.chart", {{"query", nullptr}}));
  ASSERT_TRUE(absent.contains("ok")) << absent;
  EXPECT_EQ(core.requests("/market/chart").back()["query"], "") << "a null query is no query";
}

// ---- the registry ----

TEST(CoreRequest, AnIdInFlightIsRefusedUntilItsRequestHasAnswered) {
  // The 1 s delay keeps the first request in flight while the duplicate id is tried.
  StandIn core(json{{"routes", {{"/state", {{"delay", 1.0}}}}}});
  ASSERT_TRUE(core.start());
  // send returns a Pending handle without waiting; received confirms that the request reached the
  // core before the duplicate is tried.
  auto first = core.send("core_request", request("state.get", {{"requestId", 7}}));
  ASSERT_TRUE(core.received("/state"));
  // The duplicate is refused whatever its operation, and the refusal does not disturb the first
  // request.
  EXPECT_EQ(core.call("core_request", request("health.get", {{"requestId", 7}})),
            error_object("duplicate_request_id", "Request id 7 is already in flight."));
  EXPECT_TRUE(core.requests("/health").empty()) << "the duplicate sends nothing";
  EXPECT_FALSE(first->answered()) << "the first runs on";
  const json answered = first->get();
  ASSERT_TRUE(answered.contains("ok")) << answered;
  EXPECT_EQ(answered["ok"][0], 200);
  EXPECT_EQ(core.in_flight(), 0u);

  // Usable again, also after a cancel ended it.
  auto again = core.send("core_request", request("state.get", {{"requestId", 7}}));
  // Waiting for the second arrival at /state makes sure the cancel hits a request that has already
  // been sent.
  ASSERT_TRUE(core.received("/state", 2));
  EXPECT_EQ(core.cancel(7), ok_answer(true));
  EXPECT_EQ(again->get(), cancelled());
  const json third = core.call("core_request", request("health.get", {{"requestId", 7}}));
  EXPECT_TRUE(third.contains("ok")) << third;
  EXPECT_EQ(core.in_flight(), 0u);
}

TEST(CoreRequest, ARequestWithoutAnIdTakesTheCountersNextStartingAtOne) {
  // With no requestId the relay takes the counter's next value, which starts at 1, so an explicit
  // id of 1 collides with it.
  StandIn core(json{{"routes", {{"/state", {{"delay", 5.0}}}}}});
  ASSERT_TRUE(core.start());
  auto first = core.send("core_request", request("state.get"));
  ASSERT_TRUE(core.received("/state"));
  EXPECT_EQ(core.call("core_request", request("health.get", {{"requestId", 1}})),
            error_object("duplicate_request_id", "Request id 1 is already in flight."));
  EXPECT_EQ(core.cancel(1), ok_answer(true));
  EXPECT_EQ(first->get(), cancelled());
  // A given id does not move the counter: the next request without one is 2.
  auto second = core.send("core_request", request("state.get"));
  ASSERT_TRUE(core.received("/state", 2));
  EXPECT_EQ(core.cancel(2), ok_answer(true));
  EXPECT_EQ(second->get(), cancelled());
  EXPECT_EQ(core.in_flight(), 0u);
}

TEST(CoreRequest, ACancelDuringTheRelayAnswersAtOnceAndClosesTheConnection) {
  // The 6 s delay is far longer than the 2 s allowed for the cancel, so a cancelled answer that
  // waited for the core would fail the time check.
  StandIn core(json{{"routes", {{"/state", {{"delay", 6.0}}}}}});
  ASSERT_TRUE(core.start());
  auto pending = core.send("core_request", request("state.get", {{"requestId", 40}}));
  ASSERT_TRUE(core.received("/state"));
  const auto began = Clock::now();
  EXPECT_EQ(core.cancel(40), ok_answer(true));
  EXPECT_EQ(pending->get(3s), cancelled());
  EXPECT_LT(Clock::now() - began, 2s) << "long before the route's delay ends";
  // The StandIn reports closed_early when the connection closes while its delay is still running,
  // which shows the relay dropped the connection rather than just ignoring the reply.
  const auto closed = core.wait_for_event("closed_early", 3s);
  ASSERT_TRUE(closed) << "the stand-in saw the connection close during its delay";
  EXPECT_EQ((*closed)["path"], "/state");
  EXPECT_EQ(core.in_flight(), 0u);
}

TEST(CoreRequest, ACancelWhileTheGateRunsSendsNothing) {
  StandIn core(json::object());
  ASSERT_TRUE(core.start());
  GateHold hold;
  // The gate runs before anything is sent, and GateHold keeps it running until released.
  core.gate->answer = [&] { return hold.pass(); };
  auto pending = core.send("core_request", request("health.get", {{"requestId", 3}}));
  ASSERT_TRUE(hold.wait_entered());
  EXPECT_EQ(core.cancel(3), ok_answer(true));
  // The cancel is answered while the gate is still blocked, without waiting for it.
  EXPECT_EQ(pending->get(3s), cancelled()) << "answered while the gate is still held";
  hold.release();
  std::this_thread::sleep_for(300ms);  // a relay that went on after the gate would have sent by now
  EXPECT_TRUE(core.requests("/health").empty());
  EXPECT_EQ(core.in_flight(), 0u);
}

TEST(CancelCoreRequest, AnswersTrueOnlyWhenItsSignalReachedARequestInFlight) {
  StandIn core(json{{"routes", {{"/state", {{"delay", 5.0}}}}}});
  ASSERT_TRUE(core.start());
  EXPECT_EQ(core.cancel(99), ok_answer(false)) << "an id never registered";

  auto pending = core.send("core_request", request("state.get", {{"requestId", 5}}));
  ASSERT_TRUE(core.received("/state"));
  EXPECT_EQ(core.cancel(5), ok_answer(true));
  // A cancel is true only for a request still in flight, so a second cancel of the same id is
  // false.
  EXPECT_EQ(core.cancel(5), ok_answer(false)) << "a second cancel";
  EXPECT_EQ(pending->get(), cancelled());

  EXPECT_TRUE(core.call("core_request", request("health.get", {{"requestId", 6}})).contains("ok"));
  // Id 6 answered at once and left the registry, so cancelling it finds nothing.
  EXPECT_EQ(core.cancel(6), ok_answer(false)) << "a request that has ended";
  EXPECT_EQ(core.in_flight(), 0u);
}

TEST(CancelAllCoreRequests, EndsEveryRequestInFlightAndDoesNothingWithNone) {
  StandIn core(json{{"routes", {{"/state", {{"delay", 5.0}}}}}});
  ASSERT_TRUE(core.start());
  // With nothing in flight: nothing registered, nothing left armed.
  app_services(core.app).core->cancel_all_core_requests(core.app);
  EXPECT_EQ(core.in_flight(), 0u);
  const json after = core.call("core_request", request("health.get", {{"requestId", 1}}));
  EXPECT_TRUE(after.contains("ok")) << after;

  auto a = core.send("core_request", request("state.get", {{"requestId", 11}}));
  auto b = core.send("core_request", request("state.get", {{"requestId", 12}}));
  ASSERT_TRUE(core.received("/state", 2));
  app_services(core.app).core->cancel_all_core_requests(core.app);
  EXPECT_EQ(a->get(3s), cancelled());
  EXPECT_EQ(b->get(3s), cancelled());
  EXPECT_EQ(core.cancel(11), ok_answer(false)) << "already cancelled";
  EXPECT_EQ(core.in_flight(), 0u);
}

// Many requests at once, every other one cancelled: each answers exactly
// once with its own outcome, and the registry ends empty.
TEST(CoreRequest, ConcurrentRequestsAndCancelsEachGetTheirOwnAnswer) {
  // Ids 1000 to 1023 are all held in flight by the 4 s delay. Even offsets are cancelled from
  // separate threads, while odd offsets run to their 200 answer.
  StandIn core(json{{"routes", {{"/state", {{"delay", 4.0}}}}}});
  ASSERT_TRUE(core.start());
  constexpr std::uint64_t kFirst = 1000;
  constexpr std::uint64_t kCount = 24;
  std::vector<std::shared_ptr<Pending>> pending;
  for (std::uint64_t id = kFirst; id < kFirst + kCount; ++id) {
    pending.push_back(core.send("core_request", request("state.get", {{"requestId", id}})));
  }
  ASSERT_TRUE(core.received("/state", kCount));
  std::vector<std::thread> cancellers;
  for (std::uint64_t id = kFirst; id < kFirst + kCount; id += 2) {
    cancellers.emplace_back([&core, id] { EXPECT_EQ(core.cancel(id), ok_answer(true)) << id; });
  }
  for (auto& t : cancellers) t.join();
  // pending[i] belongs to id kFirst + i, because the handles were pushed in id order.
  for (std::uint64_t i = 0; i < kCount; ++i) {
    const json answer = pending[i]->get();
    if (i % 2 == 0) {
      EXPECT_EQ(answer, cancelled()) << "id " << kFirst + i;
    } else {
      ASSERT_TRUE(answer.contains("ok")) << "id " << kFirst + i << ": " << answer;
      EXPECT_EQ(answer["ok"][0], 200) << "id " << kFirst + i;
    }
  }
  EXPECT_EQ(core.in_flight(), 0u);
}

// ---- the precheck ----

TEST(RequireCoreEndpoint, TheGateThenHydrationThenTheLiveEndpoint) {
  StandIn core(json::object());
  // Runs the endpoint precheck on the host runtime and returns its result.
  auto precheck = [&]() -> Result<core::CoreEndpoint> {
    return core::test::on_host(app_services(core.app).core->require_core_endpoint(core.app));
  };
  struct Row {
    std::string name;
    std::function<std::optional<std::string>()> gate;
    bool hydrated;
    std::string refusal;  // empty: the live endpoint
  };
  const auto passes = [] { return std::optional<std::string>(); };
  const auto refuses = [] { return std::optional<std::string>("Sign in before using the research core."); };
  const auto throws = []() -> std::optional<std::string> { throw std::runtime_error("vault gone"); };
  // Sets the gate and the hydration flag, then checks for either the live endpoint's token, pid
  // and port or the exact refusal text.
  const auto check = [&](const Row& row) {
    core.gate->answer = row.gate;
    core.state->session->hydrated.store(row.hydrated);
    const auto answer = precheck();
    if (row.refusal.empty()) {
      ASSERT_TRUE(answer.ok()) << row.name << ": " << answer.error();
      EXPECT_EQ(answer->token, core.endpoint().token) << row.name;
      EXPECT_EQ(answer->pid, core.endpoint().pid) << row.name;
      EXPECT_EQ(answer->port, core.endpoint().port) << row.name;
    } else {
      ASSERT_FALSE(answer.ok()) << row.name;
      EXPECT_EQ(answer.error(), row.refusal) << row.name;
    }
  };
  // Before the core starts, order decides the answer. A refusing gate wins even without a core.
  // With a passing gate, an unhydrated session answers "still starting" before the missing core is
  // noticed, and a hydrated one answers "not running yet".
  for (const Row& row : std::vector<Row>{
           {"no core, not hydrated", passes, false, "The research core is still starting."},
           {"no core, hydrated", passes, true, "The core is not running yet."},
           {"no core, the gate refuses", refuses, true, "Sign in before using the research core."},
       }) {
    check(row);
  }
  ASSERT_TRUE(core.start());
  // With the core running, a gate that throws is reported with a fixed message instead of its
  // exception text, and an unhydrated session is still refused.
  for (const Row& row : std::vector<Row>{
           {"a refusing gate", refuses, true, "Sign in before using the research core."},
           {"a throwing gate", throws, true, "The account check stopped unexpectedly."},
           {"running, not hydrated", passes, false, "The research core is still starting."},
           {"running and hydrated", passes, true, ""},
       }) {
    check(row);
  }
  const auto live = core.endpoint();
  // Clearing the supervisor's live endpoint alone brings back "not running yet"; it is restored
  // afterwards so the state matches the running core again.
  core.state->supervisor->live.lock()->reset();
  check({"hydrated, the endpoint just removed", passes, true, "The core is not running yet."});
  *core.state->supervisor->live.lock() = live;
}

TEST(CoreRequest, ARefusedPrecheckIsATransportErrorAndSendsNothing) {
  StandIn core(json::object());
  ASSERT_TRUE(core.start());
  core.gate->answer = [] { return std::optional<std::string>("The app is preparing an update. Try again after it restarts."); };
  // A precheck refusal becomes a transport error with the refusal text and no status, and nothing
  // reaches the core.
  EXPECT_EQ(core.call("core_request", request("health.get")),
            error_object("transport", "The app is preparing an update. Try again after it restarts."));
  core.gate->answer = [] { return std::nullopt; };
  core.state->session->hydrated.store(false);
  EXPECT_EQ(core.call("core_request", request("health.get")),
            error_object("transport", "The research core is still starting."));
  EXPECT_TRUE(core.requests("/health").empty());
  EXPECT_EQ(core.in_flight(), 0u);
}

// ---- the thumbnail port ----

TEST(CoreRequest, OnlyASuccessfulNewsOperationPassesItsDataToTheThumbnailPort) {
  const json stories = {{"items", {{{"image_url", "https://img.example/a.png"}, {"title", "A"}}}}};
  StandIn core(json{{"routes",
                     {
                         {"/news/state", {{"status", 200}, {"body", stories}}},
                         {"/news/gather", {{"status", 500}, {"body", {{"detail", "feed down"}}}}},
                         {"/health", {{"status", 200}, {"body", stories}}},
                     }}});
  ASSERT_TRUE(core.start());
  // The failed news operation and the non-news operation with the same body must both leave the
  // thumbnail port untouched; only news.state's 200 body is passed on.
  EXPECT_EQ(core.call("core_request", request("news.gather", {{"body", json::object()}})),
            error_object("bad_status", "control API returned HTTP 500: feed down", 500));
  EXPECT_EQ(core.call("core_request", request("health.get")), (json{{"ok", {200, stories}}}));
  EXPECT_TRUE(core.fakes.thumbnails->remembered().empty()) << "a failed news operation and another operation";
  EXPECT_EQ(core.call("core_request", request("news.state")), (json{{"ok", {200, stories}}}));
  EXPECT_EQ(core.fakes.thumbnails->remembered(), std::vector<json>{stories});
}

// ---- the dispatcher's part ----

TEST(CoreRequest, ARequestIdThatIsNotAnUnsignedIntegerFailsBeforeTheBodyRuns) {
  StandIn core(json::object());
  ASSERT_TRUE(core.start());
  struct Row {
    std::string name;
    json id;
    std::string error;
  };
  // requestId is checked by the dispatcher before the command body runs, and a value that is not
  // an unsigned 64-bit integer is answered with the dispatcher's own error text.
  const std::vector<Row> rows = {
      {"negative", -1, "invalid value: a negative number, expected an unsigned 64-bit integer"},
      {"fraction", 1.5, "invalid value: a floating-point number, expected an unsigned 64-bit integer"},
      {"text", "7", "invalid type: a string, expected an unsigned 64-bit integer"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(core.call("core_request", request("health.get", {{"requestId", row.id}})),
              (json{{"err", "invalid args `requestId` for command `core_request`: " + row.error}}))
        << row.name;
  }
  EXPECT_TRUE(core.requests("/health").empty());
  EXPECT_EQ(core.in_flight(), 0u);
  // A refused id neither registers a request nor takes a value from the counter, so the next id is
  // still 1.
  EXPECT_EQ(core.state->requests->next_request_id(), 1u) << "the counter did not move";
}

}  // namespace
}  // namespace tarn::app
