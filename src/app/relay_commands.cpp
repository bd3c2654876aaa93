#include "app/relay_commands.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/services.hpp"
#include "app/state.hpp"
#include "ops/relay.hpp"
#include "util/json.hpp"

namespace tarn::app {

namespace {

using RelayOutcome = Result<ops::OperationReply, core::CoreCallError>;

// ---- the race ----

// How the relay branch ended. An exception is carried out as a value: the
// race waits for a branch that ends without one, so a throwing relay would
// otherwise leave the request waiting for a cancel.
struct RelayEnd {
  std::optional<RelayOutcome> outcome;
  std::exception_ptr thrown;
};

asio::awaitable<RelayEnd> relay(shell::App app, std::string operation, std::optional<nlohmann::json> query,
                                NumberTexts query_numbers, core::RequestBody body) {
  RelayEnd end;
  try {
    auto precheck = app_services(app).core->require_core_endpoint(app);
    auto endpoint = co_await std::move(precheck);
    if (!endpoint) {
      end.outcome = Failure<core::CoreCallError>{
          core::CoreCallError{std::string(ops::kTransport), std::move(endpoint).error(), std::nullopt}};
      co_return end;
    }
    auto call = ops::call_core_operation(std::move(endpoint).value(), std::move(operation), std::move(query),
                                         std::move(body), false, std::move(query_numbers));
    end.outcome = co_await std::move(call);
  } catch (...) {
    end.thrown = std::current_exception();
  }
  co_return end;
}

// None when the request was cancelled: a signal that has arrived wins over
// a relay that answered at the same wake-up. Runs on a strand of its own, so
// that the loser's cancellation never runs beside it on another thread.
asio::awaitable<std::optional<RelayEnd>> race(core::CancelRegistry::Signal signal, shell::App app,
                                              std::string operation, std::optional<nlohmann::json> query,
                                              NumberTexts query_numbers, core::RequestBody body) {
  using namespace asio::experimental::awaitable_operators;
  auto cancelled = signal.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto relayed = relay(std::move(app), std::move(operation), std::move(query), std::move(query_numbers),
                       std::move(body));
  auto first = co_await (std::move(cancelled) || std::move(relayed));
  if (first.index() == 0 || signal.is_set()) co_return std::nullopt;
  co_return std::get<1>(std::move(first));
}

// Takes the request's id out of the registry however the request ends.
class Registered {
 public:
  Registered(std::shared_ptr<core::CancelRegistry> registry, std::uint64_t id)
      : registry_(std::move(registry)), id_(id) {}
  ~Registered() { registry_->remove(id_); }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;

 private:
  std::shared_ptr<core::CancelRegistry> registry_;
  std::uint64_t id_;
};

// The "body" argument as the relay sends it; absent and null are no body.
core::RequestBody body_of(const CommandCall& call) {
  const nlohmann::json& args = call.args();
  if (!args.is_object()) return {};
  const auto it = args.find("body");
  if (it == args.end() || it->is_null()) return {};
  return core::RequestBody::from_value(*it);
}

// ---- the answers ----

// The error object is the rejection value; the dispatcher's later answer
// (the detail as text) is ignored.
Answer rejected(const CommandCall& call, const core::CoreCallError& error) {
  call.invocation().reject_json(ops::core_call_error_json(error));
  return fail(error.detail);
}

// [status, data], the data moved from the relay's one parse.
nlohmann::json success_pair(ops::OperationReply reply) {
  nlohmann::json pair = nlohmann::json::array();
  pair.push_back(reply.status);
  pair.push_back(std::move(reply.data));
  return pair;
}

}  // namespace

asio::awaitable<Answer> core_request(CommandCall call) {
  auto operation = call.arg<std::string>("operation");
  if (!operation) co_return fail(std::move(operation).error());
  auto query = call.optional_arg<nlohmann::json>("query");
  if (!query) co_return fail(std::move(query).error());
  auto given_id = call.optional_arg<std::uint64_t>("requestId");
  if (!given_id) co_return fail(std::move(given_id).error());

  const std::shared_ptr<core::CancelRegistry> registry = app_state(call.app()).requests;
  // The counter moves only for a request that brought no id.
  const std::uint64_t id = given_id->has_value() ? **given_id : registry->next_request_id();
  core::CancelRegistry::Signal signal;
  if (!registry->add(id, signal)) co_return rejected(call, ops::duplicate_request_id(id));
  // Written from the page's argument where it lies: a copy of the value
  // would cost as much as the writing, and freeing the copy more.
  core::RequestBody body = body_of(call);

  std::optional<RelayEnd> end;
  {
    const Registered registered(registry, id);
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // The query's numbers go on as the page wrote them.
    auto racing = race(std::move(signal), call.app(), *operation, std::move(query).value(),
                       json::number_texts_under(call.invocation().number_texts(), "/query"), std::move(body));
    end = co_await asio::co_spawn(strand, std::move(racing), asio::use_awaitable);
  }
  if (!end) co_return rejected(call, ops::request_cancelled());
  if (end->thrown) std::rethrow_exception(end->thrown);
  RelayOutcome outcome = std::move(*end->outcome);
  if (!outcome) co_return rejected(call, outcome.error());

  ops::OperationReply reply = std::move(outcome).value();
  if (operation->starts_with("news.")) app_services(call.app()).thumbnails->remember_story_images(reply.data);
  co_return success_pair(std::move(reply));
}

asio::awaitable<Answer> cancel_core_request(CommandCall call) {
  auto id = call.arg<std::uint64_t>("requestId");
  if (!id) co_return fail(std::move(id).error());
  co_return nlohmann::json(app_state(call.app()).requests->cancel(*id));
}

}  // namespace tarn::app
