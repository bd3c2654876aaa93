/*
 * Sends one plugin operation through the core link, with a body's secrets held first, then parses
 * the reply strictly and turns a failed call, an unreadable answer or a refusal into one failure
 * text, else returns the parsed answer.
 */
#include "plugins/relay.hpp"

#include <utility>

#include "secrets/held_secrets.hpp"
#include "util/json.hpp"
#include "util/numbers.hpp"

namespace tarn::plugins {
namespace {

// The first of "detail" and "error" that is a text, else the status sentence.
std::string refusal_text(const nlohmann::json& answer, int status) {
  if (answer.is_object()) {
    // A member that is there but not a text is passed over: {"detail": 5, "error": "gone"} gives
    // "gone".
    for (const char* member : {"detail", "error"}) {
      const auto it = answer.find(member);
      if (it != answer.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return core_refused(status);
}

bool refused(const nlohmann::json& answer, int status) {
  // The status is judged first: a 404 is refused even when its body says "ok": true.
  if (status < 200 || status > 299) return true;
  // A 2xx answer that is an array or a plain value passes unjudged.
  if (!answer.is_object()) return false;
  const auto ok = answer.find("ok");
  return ok != answer.end() && ok->is_boolean() && !ok->get<bool>();
}

}  // namespace

std::string core_refused(int status) { return "The core refused this (HTTP " + format_int(status) + ")."; }

asio::awaitable<Result<nlohmann::json>> call_plugin_operation(core::CoreLink& link, core::CoreEndpoint endpoint,
                                                              std::string_view operation,
                                                              std::optional<nlohmann::json> body) {
  std::optional<std::string> body_json;
  if (body) {
    // A key is held before the core sees it, also when the core refuses it.
    secrets::hold_handed_secrets(*body);
    body_json = body->dump();
  }
  auto call = link.call_core_operation(std::move(endpoint), std::string(operation), std::nullopt, std::move(body_json),
                                       true);
  auto reply = co_await std::move(call);
  if (!reply) co_return fail(std::move(reply).error().detail);

  auto answer = json::parse_strict(reply->body_json);
  if (!answer) co_return fail(std::string(kUnreadableCoreAnswer));
  // Parsing comes before judging, so a 500 whose body is not JSON reports kUnreadableCoreAnswer
  // rather than its status.
  if (refused(*answer, reply->status)) co_return fail(refusal_text(*answer, reply->status));
  co_return std::move(answer).value();
}

}  // namespace tarn::plugins
