// The command dispatcher over the contract's table: which names it handles,
// where bodies run, the argument errors, and that every call is answered once.
#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/command.hpp"
#include "app/dispatch.hpp"
#include "async/one_shot.hpp"
#include "async/runtime.hpp"
#include "shell/call_args.hpp"
#include "shell/detail/core.hpp"
#include "shell/invocation.hpp"
#include "util/json.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Where one call's answers go, with the thread each arrived on.
class Reply final : public shell::ReplySink {
 public:
  void deliver(std::string envelope) override {
    if (on_deliver) on_deliver();
    std::lock_guard lock(mutex_);
    envelopes_.push_back(std::move(envelope));
    threads_.push_back(thread_name());
    changed_.notify_all();
  }
  // Waits until at least one answer is there.
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !envelopes_.empty(); });
  }
  std::vector<std::string> envelopes() const {
    std::lock_guard lock(mutex_);
    return envelopes_;
  }
  std::string thread() const {
    std::lock_guard lock(mutex_);
    return threads_.empty() ? std::string() : threads_.front();
  }
  // Runs as an answer is handed over, before it is stored; set before the
  // call is dispatched.
  std::function<void()> on_deliver;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> envelopes_;
  std::vector<std::string> threads_;
};

// An application handle without a display: the dispatcher only passes it on.
shell::App test_app() { return shell::App(std::make_shared<shell::Core>()); }

struct Call {
  std::shared_ptr<Reply> reply = std::make_shared<Reply>();
  shell::Invocation invocation;
};

Call make_call(std::string name, json args = json::object()) {
  auto reply = std::make_shared<Reply>();
  return Call{reply, shell::Invocation(std::move(name), std::move(args), "main", reply)};
}

const CommandInfo& info(std::string_view name) {
  for (const auto& c : generated::commands()) {
    if (c.name == name) return c;
  }
  throw std::logic_error("no command " + std::string(name));
}

// Arguments that satisfy the contract's declared types.
json valid_args(const CommandInfo& command) {
  json args = json::object();
  for (const auto& a : command.args) {
    switch (a.type) {
      case ArgType::string: args[std::string(a.name)] = "x"; break;
      case ArgType::number: args[std::string(a.name)] = 1.5; break;
      case ArgType::u64: args[std::string(a.name)] = std::uint64_t{7}; break;  // unsigned, as parsed page JSON is
      case ArgType::boolean: args[std::string(a.name)] = true; break;
      case ArgType::json: args[std::string(a.name)] = json{{"any", 1}}; break;
      case ArgType::string_list: args[std::string(a.name)] = json::array({"a"}); break;
    }
  }
  return args;
}

// Fake bodies for every command: each answers its own name and notes the
// thread it ran on.
struct Seen {
  std::mutex mutex;
  std::map<std::string, std::string> threads;
  void note(const std::string& command) {
    std::lock_guard lock(mutex);
    threads[command] = thread_name();
  }
};

asio::awaitable<Answer> async_fake(CommandCall call, std::shared_ptr<Seen> seen) {
  seen->note(call.command());
  co_return json(call.command());
}

std::vector<CommandBody> fake_bodies(const std::shared_ptr<Seen>& seen) {
  std::vector<CommandBody> bodies;
  for (const auto& c : generated::commands()) {
    if (c.kind == CommandKind::sync) {
      bodies.push_back({c.name, SyncBody([seen](CommandCall& call) -> Answer {
                          seen->note(call.command());
                          return json(call.command());
                        })});
    } else {
      bodies.push_back({c.name, AsyncBody([seen](CommandCall call) { return async_fake(std::move(call), seen); })});
    }
  }
  return bodies;
}

// Access ports that let every call through and take no lock.
asio::awaitable<std::optional<std::string>> always_open(const shell::App&) { co_return std::nullopt; }
asio::awaitable<async::AsyncMutex::Guard> private_lock(const shell::App&) {
  static async::AsyncMutex unshared;
  co_return co_await unshared.lock();
}
AccessPorts open_access() { return AccessPorts{always_open, private_lock}; }

// `bodies`, with a fake body for every command they leave out.
std::vector<CommandBody> completed(std::vector<CommandBody> bodies) {
  std::set<std::string_view> named;
  for (const auto& body : bodies) named.insert(body.name);
  for (auto& fake : fake_bodies(std::make_shared<Seen>())) {
    if (!named.contains(fake.name)) bodies.push_back(std::move(fake));
  }
  return bodies;
}

TEST(Dispatcher, EveryCommandReachesItsBodyOnTheRightThread) {
  auto seen = std::make_shared<Seen>();
  auto made = Dispatcher::make(generated::commands(), fake_bodies(seen), open_access());
  ASSERT_TRUE(made.ok()) << made.error();
  const shell::App app = test_app();

  std::vector<std::pair<const CommandInfo*, Call>> calls;
  std::map<std::string, bool> answered_before_return;
  std::thread deliverer([&] {
    async::set_thread_name("deliverer");
    for (const auto& c : generated::commands()) {
      Call call = make_call(std::string(c.name), valid_args(c));
      EXPECT_TRUE(made->dispatch(app, call.invocation)) << c.name;
      answered_before_return[std::string(c.name)] = !call.reply->envelopes().empty();
      calls.emplace_back(&c, std::move(call));
    }
  });
  deliverer.join();

  for (auto& [c, call] : calls) {
    ASSERT_TRUE(call.reply->wait()) << c->name;
    EXPECT_EQ(call.reply->envelopes(), std::vector<std::string>{shell::ok_envelope(json(c->name))}) << c->name;
    std::lock_guard lock(seen->mutex);
    const std::string& body_thread = seen->threads[std::string(c->name)];
    if (c->kind == CommandKind::sync) {
      EXPECT_TRUE(answered_before_return[std::string(c->name)]) << c->name;
      EXPECT_EQ(body_thread, "deliverer") << c->name;
      EXPECT_EQ(call.reply->thread(), "deliverer") << c->name;
    } else {
      EXPECT_EQ(body_thread.rfind("tarn-shell-", 0), 0u) << c->name << " ran on " << body_thread;
      EXPECT_EQ(call.reply->thread().rfind("tarn-shell-", 0), 0u) << c->name;
    }
  }
}

TEST(Dispatcher, NamesMatchExactlyByteForByte) {
  auto seen = std::make_shared<Seen>();
  auto made = Dispatcher::make(generated::commands(), fake_bodies(seen), open_access());
  ASSERT_TRUE(made.ok());
  const shell::App app = test_app();
  for (const std::string& name : std::vector<std::string>{"SHOW_MAIN", "Show_main", "show_main ", " show_main", "show_mai", "show_main_",
                                 "show_main\n", std::string("show_main\0", 10), "", "core", "quit"}) {
    Call call = make_call(name);
    EXPECT_FALSE(made->dispatch(app, call.invocation)) << '"' << name << '"';
    EXPECT_FALSE(call.invocation.answered()) << '"' << name << '"';
  }
  std::this_thread::sleep_for(50ms);  // an async body, had one started, would have run by now
  std::lock_guard lock(seen->mutex);
  EXPECT_TRUE(seen->threads.empty());
}

// The program's bodies decode their own arguments with the shared decoders;
// the dispatcher adds no check of its own.
TEST(Dispatcher, ArgumentErrorsNameTheArgumentTheCommandAndTheProblem) {
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tray_popover_fit", json::object(), "invalid args `height` for command `tray_popover_fit`: missing required argument"},
      {"tray_popover_fit", {{"height", "12"}},
       "invalid args `height` for command `tray_popover_fit`: invalid type: a string, expected a number"},
      {"update_cancel", {{"offerId", nullptr}}, "invalid args `offerId` for command `update_cancel`: missing required argument"},
      {"cancel_core_request", {{"requestId", -1}},
       "invalid args `requestId` for command `cancel_core_request`: invalid value: a negative number, expected an "
       "unsigned 64-bit integer"},
      {"cancel_core_request", {{"requestId", 1.5}},
       "invalid args `requestId` for command `cancel_core_request`: invalid value: a floating-point number, expected "
       "an unsigned 64-bit integer"},
      {"cancel_core_request", json::array({1}), "invalid args `requestId` for command `cancel_core_request`: missing required argument"},
      {"secret_set_enabled", {{"scope", "llm"}, {"name", "X"}, {"enabled", "yes"}},
       "invalid args `enabled` for command `secret_set_enabled`: invalid type: a string, expected a boolean"},
      {"speech_transcribe", {{"pcm", "AAA="}, {"contextualStrings", json::array({"a", 2})}, {"requestId", 1}},
       "invalid args `contextualStrings` for command `speech_transcribe`: invalid type: a number at index 1, expected "
       "a string"},
      {"kite_exchange", {{"expectedUserId", 5}, {"requestId", 1u}},
       "invalid args `expectedUserId` for command `kite_exchange`: invalid type: a number, expected a string"},
      // The first failing argument wins.
      {"secret_set", {{"value", 1}}, "invalid args `scope` for command `secret_set`: missing required argument"},
  };
  const Dispatcher& dispatcher = command_dispatcher();
  const shell::App app = test_app();
  for (const auto& c : cases) {
    Call call = make_call(c.command, c.args);
    ASSERT_TRUE(dispatcher.dispatch(app, call.invocation)) << c.command;
    const bool sync = info(c.command).kind == CommandKind::sync;
    if (sync) {
      EXPECT_EQ(call.reply->envelopes().size(), 1u) << c.command << ": a sync call is answered in place";
      EXPECT_EQ(call.reply->thread(), thread_name()) << c.command;
    }
    ASSERT_TRUE(call.reply->wait()) << c.command;
    EXPECT_EQ(call.reply->envelopes(), std::vector<std::string>{shell::err_envelope(c.error)}) << c.command;
    if (!sync) {
      EXPECT_EQ(call.reply->thread().rfind("tarn-shell-", 0), 0u) << c.command << ": answered by its task";
    }
  }
}

TEST(Dispatcher, TypedDecodersOfBodies) {
  const shell::App app = test_app();
  auto call_with = [&](json args) { return CommandCall(app, make_call("kite_status", std::move(args)).invocation); };
  EXPECT_EQ(*call_with({{"requestId", 18446744073709551615ull}}).arg<std::uint64_t>("requestId"),
            18446744073709551615ull);
  EXPECT_EQ(call_with({{"requestId", "7"}}).arg<std::uint64_t>("requestId").error(),
            "invalid args `requestId` for command `kite_status`: invalid type: a string, expected an unsigned 64-bit "
            "integer");
  EXPECT_EQ(call_with({{"names", json::object()}}).arg<std::vector<std::string>>("names").error(),
            "invalid args `names` for command `kite_status`: invalid type: an object, expected an array of strings");
  EXPECT_EQ(*call_with({{"x", nullptr}}).optional_arg<std::string>("x"), std::nullopt);
  EXPECT_EQ(**call_with({{"x", "v"}}).optional_arg<std::string>("x"), "v");
  EXPECT_EQ(*call_with({{"x", nullptr}}).optional_arg<json>("x"), std::nullopt);
  EXPECT_EQ(*call_with({{"x", json::array()}}).arg<json>("x"), json::array());
}

// A page's message read as the channel reads it. Beside the value, a call
// keeps the texts of the numbers that go on as the page wrote them (those of
// core_request's query); however deep and many the numbers elsewhere, what it
// keeps of them stays within a small multiple of the message.
TEST(DispatcherArguments, WhatACallKeepsOfItsNumbersStaysNearTheMessagesSize) {
  std::string numbers_of_a_level;
  for (int i = 0; i < 40; ++i) numbers_of_a_level += "1.5,";
  std::string nested = "[" + numbers_of_a_level.substr(0, numbers_of_a_level.size() - 1) + "]";
  for (int level = 1; level < 500; ++level) nested = "[" + numbers_of_a_level + nested + "]";
  const std::string message =
      R"({"operation":"news.list","query":{"from":1.50,"size":18446744073709551616,"q":"x"},"body":)" + nested + "}";

  NumberTexts numbers;
  auto args = shell::read_call_args(message, numbers);
  ASSERT_TRUE(args.ok()) << args.error().message();
  EXPECT_EQ(*args, json::parse(message));
  std::size_t kept = 0;
  for (const auto& [pointer, text] : numbers) kept += pointer.size() + text.size() + 2 * sizeof(std::string) + 32;
  EXPECT_LE(kept, 16 * message.size()) << numbers.size() << " number texts kept for a message of " << message.size()
                                       << " bytes";

  const shell::Invocation call("core_request", std::move(args).value(), std::move(numbers), "main",
                               std::make_shared<Reply>());
  const NumberTexts query{{"/from", "1.50"}, {"/size", "18446744073709551616"}};
  EXPECT_EQ(tarn::json::number_texts_under(call.number_texts(), "/query"), query) << "the query's numbers as written";
}

asio::awaitable<Answer> wait_then_answer(CommandCall, async::OneShot<> gate) {
  co_await gate.wait();
  co_return json("late");
}

TEST(Dispatcher, AnAsyncAnswerMayFollowTheAnswerOfALaterSyncCall) {
  async::OneShot<> gate;
  std::vector<CommandBody> bodies;
  bodies.push_back({"core_status", AsyncBody([gate](CommandCall call) { return wait_then_answer(std::move(call), gate); })});
  bodies.push_back({"update_status", SyncBody([](CommandCall&) -> Answer { return json("now"); })});
  auto made = Dispatcher::make(generated::commands(), completed(std::move(bodies)), open_access());
  ASSERT_TRUE(made.ok()) << made.error();
  const shell::App app = test_app();

  Call first = make_call("core_status");
  Call second = make_call("update_status");
  ASSERT_TRUE(made->dispatch(app, first.invocation));
  ASSERT_TRUE(made->dispatch(app, second.invocation));
  EXPECT_EQ(second.reply->envelopes(), std::vector<std::string>{shell::ok_envelope("now")});
  EXPECT_TRUE(first.reply->envelopes().empty());
  gate.set();
  ASSERT_TRUE(first.reply->wait());
  EXPECT_EQ(first.reply->envelopes(), std::vector<std::string>{shell::ok_envelope("late")});
}

asio::awaitable<Answer> async_throws_std(CommandCall) {
  throw std::runtime_error("boom");
  co_return json();
}
asio::awaitable<Answer> async_throws_other(CommandCall) {
  throw 42;
  co_return json();
}
asio::awaitable<Answer> async_refuses(CommandCall) { co_return fail(std::string("The core is not running yet.")); }

TEST(Dispatcher, EveryCallIsAnsweredExactlyOnceAlsoWhenItsBodyThrows) {
  std::vector<CommandBody> bodies;
  bodies.push_back({"update_status", SyncBody([](CommandCall&) -> Answer { throw std::runtime_error("boom"); })});
  bodies.push_back({"update_cancel", SyncBody([](CommandCall& call) -> Answer {
                      call.invocation().resolve("early");  // a body that answers itself: the first answer wins
                      return json("ignored");
                    })});
  bodies.push_back({"core_status", AsyncBody(async_throws_std)});
  bodies.push_back({"core_restart", AsyncBody(async_throws_other)});
  bodies.push_back({"core_ensure_started", AsyncBody(async_refuses)});
  // A body that throws before its task starts.
  bodies.push_back({"kite_status", AsyncBody([](CommandCall) -> asio::awaitable<Answer> { throw std::bad_alloc(); })});
  auto made = Dispatcher::make(generated::commands(), completed(std::move(bodies)), open_access());
  ASSERT_TRUE(made.ok()) << made.error();
  const shell::App app = test_app();

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"update_status", shell::err_envelope("Command update_status failed unexpectedly.")},
      {"update_cancel", shell::ok_envelope("early")},
      {"core_status", shell::err_envelope("Command core_status failed unexpectedly.")},
      {"core_restart", shell::err_envelope("Command core_restart failed unexpectedly.")},
      {"core_ensure_started", shell::err_envelope("The core is not running yet.")},
      {"kite_status", shell::err_envelope("Command kite_status failed unexpectedly.")},
  };
  std::vector<std::shared_ptr<Reply>> replies;
  for (const auto& [name, envelope] : expected) {
    Call call = make_call(name, name == "update_cancel" ? json{{"offerId", "o"}} : json::object());
    ASSERT_TRUE(made->dispatch(app, std::move(call.invocation))) << name;
    replies.push_back(call.reply);  // the dispatcher's task holds the only invocation now
  }
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_TRUE(replies[i]->wait()) << expected[i].first;
  std::this_thread::sleep_for(100ms);  // room for a second answer, were there one
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(replies[i]->envelopes(), std::vector<std::string>{expected[i].second}) << expected[i].first;
  }
}

TEST(Dispatcher, RefusesAnInconsistentTable) {
  auto sync_body = SyncBody([](CommandCall&) -> Answer { return json(); });
  auto async_body = AsyncBody(async_refuses);
  EXPECT_EQ(Dispatcher::make(generated::commands(), {{"no_such_command", sync_body}}).error(),
            "a body for the unknown command no_such_command");
  EXPECT_EQ(Dispatcher::make(generated::commands(), {{"show_main", async_body}}).error(),
            "the body of show_main is async, the command is not");
  EXPECT_EQ(Dispatcher::make(generated::commands(), {{"bootstrap", sync_body}}).error(),
            "the body of bootstrap is sync, the command is not");
  EXPECT_EQ(Dispatcher::make(generated::commands(), {{"bootstrap", async_body}, {"bootstrap", async_body}}).error(),
            "two bodies for command bootstrap");
  EXPECT_EQ(Dispatcher::make(generated::commands(), {{"bootstrap", AsyncBody()}}).error(),
            "the body of bootstrap is empty");
  // A command left out has nothing to answer with: the table is refused.
  std::vector<CommandBody> without_update_cancel;
  for (auto& body : completed({})) {
    if (body.name != "update_cancel") without_update_cancel.push_back(std::move(body));
  }
  const auto refused = Dispatcher::make(generated::commands(), std::move(without_update_cancel));
  ASSERT_FALSE(refused.ok()) << "a table without a body for update_cancel was accepted";
  EXPECT_EQ(refused.error(), "command update_cancel has no body");
}

// The program's own table: every command of the contract has its body.
TEST(Dispatcher, TheProgramsBodiesCoverTheContract) {
  const auto made = Dispatcher::make(generated::commands(), built_command_bodies(), program_access_ports());
  EXPECT_TRUE(made.ok()) << made.error();
}

// ---- the access check of a row ----

// A small table of its own: one row per access kind, each with an argument
// so the order of the argument check against the gate shows.
constexpr ArgInfo kOneArg[] = {{"text", ArgType::string, false}};
constexpr CommandInfo kAccessRows[] = {
    {"open_row", "shell", CommandKind::async, 1, kOneArg, CommandAccess::none},
    {"gated_row", "shell", CommandKind::async, 1, kOneArg, CommandAccess::core},
    {"locked_row", "shell", CommandKind::async, 1, kOneArg, CommandAccess::core_locked},
};
constexpr std::string_view kRefusal = "Sign in before using the research core.";

// Ports that record the order they were asked in and refuse or pass as told.
struct AccessLog {
  std::mutex mutex;
  std::vector<std::string> steps;
  bool refuse = true;
  async::AsyncMutex account_lock;
  void note(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return steps;
  }
};

asio::awaitable<std::optional<std::string>> logged_gate(std::shared_ptr<AccessLog> log) {
  log->note("gate");
  if (log->refuse) co_return std::string(kRefusal);
  co_return std::nullopt;
}
asio::awaitable<async::AsyncMutex::Guard> logged_lock(std::shared_ptr<AccessLog> log) {
  auto guard = co_await log->account_lock.lock();
  log->note("lock");
  co_return guard;
}
asio::awaitable<Answer> logged_body(CommandCall call, std::shared_ptr<AccessLog> log) {
  // A locked row's body runs with the lock held: a second taker must wait.
  log->note(log->account_lock.try_lock() ? "body unlocked" : "body");
  co_return json(call.command());
}

asio::awaitable<void> retake(std::shared_ptr<AccessLog> log) { co_await log->account_lock.lock(); }

AccessPorts logged_access(const std::shared_ptr<AccessLog>& log) {
  return AccessPorts{[log](const shell::App&) { return logged_gate(log); },
                     [log](const shell::App&) { return logged_lock(log); }};
}

std::vector<CommandBody> logged_bodies(const std::shared_ptr<AccessLog>& log,
                                       std::span<const CommandInfo> rows = kAccessRows) {
  std::vector<CommandBody> bodies;
  for (const auto& row : rows) {
    bodies.push_back({row.name, AsyncBody([log](CommandCall call) { return logged_body(std::move(call), log); })});
  }
  return bodies;
}

TEST(DispatcherAccess, ARowWithTheCheckRefusesBeforeItsBodyAndARowWithoutItDoesNot) {
  struct Row {
    std::string name;
    std::string command;
    json args;
    bool refuse;
    std::string envelope;
    std::vector<std::string> steps;
  };
  const std::string bad_arg = "invalid args `text` for command `gated_row`: missing required argument";
  const std::string bad_locked_arg = "invalid args `text` for command `locked_row`: invalid type: a number, expected a string";
  // "answer" is noted as the answer is handed over: a locked row still holds
  // the lock then, every other row finds it free.
  const std::vector<Row> rows = {
      {"no check, gate would refuse", "open_row", {{"text", "x"}}, true, shell::ok_envelope("open_row"),
       {"body unlocked", "answer unlocked"}},
      {"gate refuses", "gated_row", {{"text", "x"}}, true, shell::err_envelope(kRefusal), {"gate", "answer unlocked"}},
      {"gate passes", "gated_row", {{"text", "x"}}, false, shell::ok_envelope("gated_row"),
       {"gate", "body unlocked", "answer unlocked"}},
      {"argument error before the gate", "gated_row", json::object(), true, shell::err_envelope(bad_arg),
       {"answer unlocked"}},
      {"locked, gate refuses", "locked_row", {{"text", "x"}}, true, shell::err_envelope(kRefusal),
       {"lock", "gate", "answer"}},
      {"locked, gate passes", "locked_row", {{"text", "x"}}, false, shell::ok_envelope("locked_row"),
       {"lock", "gate", "body", "answer"}},
      {"locked, argument error before the lock", "locked_row", {{"text", 3}}, true, shell::err_envelope(bad_locked_arg),
       {"answer unlocked"}},
  };
  const shell::App app = test_app();
  for (const auto& row : rows) {
    auto log = std::make_shared<AccessLog>();
    log->refuse = row.refuse;
    auto made = Dispatcher::make(kAccessRows, logged_bodies(log), logged_access(log));
    ASSERT_TRUE(made.ok()) << row.name << ": " << made.error();
    Call call = make_call(row.command, row.args);
    call.reply->on_deliver = [log] { log->note(log->account_lock.try_lock() ? "answer unlocked" : "answer"); };
    ASSERT_TRUE(made->dispatch(app, std::move(call.invocation))) << row.name;
    ASSERT_TRUE(call.reply->wait()) << row.name;
    EXPECT_EQ(call.reply->envelopes(), std::vector<std::string>{row.envelope}) << row.name;
    EXPECT_EQ(log->taken(), row.steps) << row.name;
    // Every path gives the lock back: the guard goes right after the answer,
    // on the runtime's thread, so a later taker waits for it rather than
    // finding it free at once.
    auto retaken = asio::co_spawn(async::shell_runtime().executor(), retake(log), asio::use_future);
    EXPECT_EQ(retaken.wait_for(10s), std::future_status::ready) << row.name << ": the lock was never given back";
  }
}

TEST(DispatcherAccess, ATableWhoseRowsNeedAPortMissingIsRefused) {
  auto log = std::make_shared<AccessLog>();
  const AccessPorts without_lock{logged_access(log).gate, {}};
  const auto refused = Dispatcher::make(kAccessRows, logged_bodies(log), without_lock);
  ASSERT_FALSE(refused.ok()) << "a locked row was accepted without a lock port";
  EXPECT_EQ(refused.error(), "command locked_row needs the account lock, and no port gives it");
  const auto gated_rows = std::span(kAccessRows).first(2);
  const auto no_gate = Dispatcher::make(gated_rows, logged_bodies(log, gated_rows), AccessPorts{});
  ASSERT_FALSE(no_gate.ok()) << "a gated row was accepted without a gate port";
  EXPECT_EQ(no_gate.error(), "command gated_row needs the command gate, and no port gives it");
}

// What each command asks before it does anything, and so the check its row
// must carry. Written out by hand, command by command, so that a row whose
// check was dropped, added or changed fails here whatever the generated
// table says.
enum class Asks {
  nothing,   // no gate of its own
  gate,      // the gate, right after its declared arguments
  locked,    // the account-operation lock, then the gate, right after its arguments
  in_body,   // asks itself, where no row can: after a step the page sees, or
             // inside a check or start that other callers share
};

CommandAccess row_access(Asks asks) {
  switch (asks) {
    case Asks::gate: return CommandAccess::core;
    case Asks::locked: return CommandAccess::core_locked;
    case Asks::nothing:
    case Asks::in_body: return CommandAccess::none;
  }
  return CommandAccess::none;
}

std::string_view access_name(CommandAccess access) {
  switch (access) {
    case CommandAccess::none: return "none";
    case CommandAccess::core: return "core";
    case CommandAccess::core_locked: return "core_locked";
  }
  return "?";
}

TEST(DispatcherAccess, EveryRowCarriesTheCheckItsCommandAsksFor) {
  const std::map<std::string_view, Asks> asks = {
      // The host shell: nothing that reaches the core or the vault; bootstrap
      // consults the gate only through its account read.
      {"bootstrap", Asks::nothing},
      {"clipboard_read", Asks::nothing},
      {"clipboard_write", Asks::nothing},
      {"open_external", Asks::nothing},
      {"reveal_path", Asks::nothing},
      {"quit_app", Asks::nothing},
      {"show_main", Asks::nothing},
      {"tray_mirror_get", Asks::nothing},
      {"tray_mirror_set", Asks::nothing},
      {"tray_popover_fit", Asks::nothing},
      {"menu_state_set", Asks::nothing},
      // Credentials and provider settings.
      {"secret_status", Asks::gate},
      {"secret_set", Asks::locked},
      {"secret_set_many", Asks::in_body},  // every value must be a text before the lock
      {"secret_delete", Asks::locked},
      {"secret_set_enabled", Asks::locked},
      {"gateway_values", Asks::gate},
      {"llm_provider_key_set", Asks::locked},
      {"llm_provider_remove", Asks::locked},
      {"llm_provider_activate", Asks::locked},
      {"llm_provider_keys", Asks::gate},
      {"codex_auth_status", Asks::gate},
      // The plugin commands go through the core endpoint check, which asks
      // the gate first; all but the preview take the lock before it.
      {"plugin_preview", Asks::in_body},
      {"plugin_install", Asks::in_body},
      {"plugin_connect", Asks::in_body},
      {"plugin_update", Asks::in_body},
      {"plugin_recheck", Asks::in_body},
      {"plugin_remove", Asks::in_body},
      // The account: sign-in, sign-out and the session reach the vault
      // without the gate; of the earlier edition's imports only the status
      // and the keychain pass it.
      {"oauth_google_start", Asks::nothing},
      {"oauth_google_paste", Asks::nothing},
      {"oauth_google_device_start", Asks::nothing},
      {"account_password", Asks::nothing},
      {"oauth_apple_start", Asks::nothing},
      {"oauth_apple_native", Asks::nothing},
      {"oauth_cancel", Asks::nothing},
      {"sign_out", Asks::nothing},
      {"auth_state", Asks::nothing},
      {"session_verify", Asks::nothing},
      {"account_delete", Asks::nothing},
      {"heron_import", Asks::nothing},
      {"heron_import_status", Asks::gate},
      {"heron_keychain_import", Asks::gate},
      // The core link.
      {"core_request", Asks::in_body},        // its request id is registered first
      {"cancel_core_request", Asks::nothing},
      {"core_restart", Asks::locked},
      {"core_ensure_started", Asks::in_body},  // the start that hydration shares takes both
      {"core_status", Asks::nothing},
      // Brokers.
      {"broker_auth_begin", Asks::in_body},  // the attempt is registered first
      {"broker_auth_cancel", Asks::nothing},
      {"broker_credential_status", Asks::gate},
      {"broker_disconnect", Asks::in_body},  // the lock, then the core endpoint check
      {"kite_credentials_entry", Asks::gate},
      {"kite_exchange", Asks::gate},
      {"kite_login_start", Asks::gate},
      {"kite_status", Asks::gate},
      {"kite_disconnect", Asks::locked},
      {"import_pdf", Asks::nothing},
      {"import_csv", Asks::nothing},
      // Voice and media.
      {"speech_speak", Asks::gate},
      {"speech_transcribe", Asks::gate},
      {"speech_stop", Asks::nothing},
      {"voice_live_prepare", Asks::nothing},  // answers false instead
      {"news_thumbnail", Asks::gate},
      // Support and release.
      {"update_check", Asks::nothing},
      {"update_status", Asks::nothing},
      {"update_cancel", Asks::nothing},
      {"update_install", Asks::nothing},
      {"diagnostics_preview", Asks::nothing},
      {"diagnostics_export", Asks::nothing},
      {"diagnostics_reveal", Asks::nothing},
      {"diagnostics_event", Asks::nothing},
  };
  std::set<std::string_view> rows;
  for (const CommandInfo& command : generated::commands()) {
    rows.insert(command.name);
    const auto it = asks.find(command.name);
    if (it == asks.end()) {
      ADD_FAILURE() << command.name << " has no line here";
      continue;
    }
    EXPECT_EQ(access_name(command.access), access_name(row_access(it->second))) << command.name;
  }
  for (const auto& [name, ignored] : asks) EXPECT_TRUE(rows.contains(name)) << name << " is no command of the table";
}

}  // namespace
}  // namespace tarn::app
