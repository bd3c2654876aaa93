/*
 * Turns a Kite request token into a saved Kite session. kite_exchange opens the attempt, asks for
 * the token in the native window, and rechecks the attempt and the gate. It then validates the
 * token and builds a KiteExchange from the saved keys and the generations through
 * prepare_kite_exchange. exchange_kite_token checks the attempt, the gate, the generations and the
 * retirement once more, posts the checksum request to Kite and reads its answer strictly. It
 * passes the returned token and user id to save_kite_session. The saved record is answered as its
 * own JSON text.
 */
#include "commands/kite/kite_exchange.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services.hpp"
#include "app/state.hpp"
#include "auth/broker_api.hpp"
#include "auth/broker_cleanup.hpp"
#include "auth/broker_request.hpp"
#include "auth/gate.hpp"
#include "auth/zerodha_retirement.hpp"
#include "broker_forms/ask.hpp"
#include "commands/kite/kite_attempt.hpp"
#include "net/http.hpp"
#include "url/encoding.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace tarn::app {

namespace {

// The broker API client's one limit for a whole request.
constexpr std::chrono::milliseconds kKiteExchangeTimeout = std::chrono::seconds(15);

// Only ASCII letters, digits, '_' and '-' are accepted. Whitespace is trimmed away before this
// test.
bool is_token_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::vector<broker_forms::Field> token_fields() {
  // The single field is marked required.
  return {{"request_token", std::string(kKiteTokenFieldLabel), true}};
}

// Kite's answer to the session-token request, as far as it is read.
struct KitePayload {
  std::string status;
  std::optional<std::string> message;
  std::optional<std::pair<std::string, std::string>> data;  // access token, user id
};

// An absent member is not an error. A present member that is not a string sets `malformed`, which
// makes read_payload give up later, even when the member was optional.
std::optional<std::string> text_member(const nlohmann::json& object, std::string_view name, bool& malformed) {
  const auto found = object.find(name);
  if (found == object.end()) return std::nullopt;
  if (!found->is_string()) {
    malformed = true;
    return std::nullopt;
  }
  return found->get<std::string>();
}

std::optional<KitePayload> read_payload(std::string_view body) {
  // The body must parse strictly and be an object. Anything else counts as unreadable.
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& answer = *parsed;
  bool malformed = false;
  KitePayload payload;
  auto status = text_member(answer, "status", malformed);
  // "status" is the only member that must be present.
  if (!status) return std::nullopt;
  payload.status = std::move(*status);
  payload.message = text_member(answer, "message", malformed);
  const auto data = answer.find("data");
  // An absent or null "data" is allowed. A "data" that is present must be an object holding both
  // texts.
  if (data != answer.end() && !data->is_null()) {
    if (!data->is_object()) return std::nullopt;
    auto token = text_member(*data, "access_token", malformed);
    auto user = text_member(*data, "user_id", malformed);
    if (!token || !user) return std::nullopt;
    payload.data.emplace(std::move(*token), std::move(*user));
  }
  // For example, {"status":"error","message":5} has no data and passes the status test, but the
  // number in "message" makes the whole answer unreadable.
  if (malformed) return std::nullopt;
  return payload;
}

net::HttpRequest session_token_request(const KiteAppKeys& keys, const std::string& request_token) {
  net::HttpRequest request = auth::broker_request("POST", auth::broker_api().kite_api + "/session/token");
  request.headers = {"X-Kite-Version: 3", "Content-Type: application/x-www-form-urlencoded"};
  // The checksum is the lowercase or uppercase hex (whatever hex_encode gives) of SHA-256 over the
  // plain concatenation api_key + request_token + api_secret, with no separators.
  const std::string checksum = hex_encode(sha256_digest(keys.api_key + request_token + keys.api_secret));
  request.body = url::form_urlencoded_serialize(
      {{"api_key", keys.api_key}, {"request_token", request_token}, {"checksum", checksum}});
  request.total_timeout = kKiteExchangeTimeout;
  // Caps how much of Kite's answer is read. A larger answer ends as over_cap, which is answered as
  // unreadable.
  request.max_response_bytes = kKiteSessionAnswerMaxBytes;
  return request;
}

}  // namespace

// For example, status 403 gives "Kite returned HTTP 403".
std::string kite_http_status_text(int status) { return "Kite returned HTTP " + format_int(status); }

Result<std::string> read_request_token(std::string_view pasted) {
  const std::string_view token = trim(pasted);
  // The length limit applies to the trimmed token. An empty token, an over-long one, or any
  // character outside the token set gives the same sentence.
  if (token.empty() || token.size() > kRequestTokenMaxBytes || !std::all_of(token.begin(), token.end(), is_token_character)) {
    return fail(std::string(kPasteRequestTokenOnly));
  }
  return std::string(token);
}

Result<KiteAppKeys> read_saved_kite_keys() {
  auto key = read_kite_name(auth::kKiteApiKey);
  if (!key) return fail(std::move(key).error());
  // The key must be stored and non-empty. The secret below only has to be stored; an empty stored
  // secret passes.
  if (!*key || (*key)->empty()) return fail(std::string(kSaveKiteApiKeyFirst));
  auto secret = read_kite_name(auth::kKiteApiSecret);
  if (!secret) return fail(std::move(secret).error());
  if (!*secret) return fail(std::string(kSaveKiteApiSecretFirst));
  return KiteAppKeys{std::move(**key), std::move(**secret)};
}

asio::awaitable<Result<KiteSessionSaved>> exchange_kite_token(shell::App app, KiteExchange exchange) {
  const Services& services = app_services(app);
  const std::shared_ptr<auth::SessionContext> session = app_state(app).session;
  // The order matters: cancellation first, then the gate (which may wait), then the generations.
  // The generations are compared after the wait so that a change made during it is caught. The
  // retirement check comes last.
  if (Status live = auth::check_broker_attempt(exchange.attempt); !live) co_return fail(std::move(live).error());
  auto gate = auth::await_core_access(services.account, app);
  if (auto refused = co_await std::move(gate)) co_return fail(std::move(*refused));
  if (session->account_generation.load() != exchange.account_generation ||
      auth::zerodha_cleanup_generation() != exchange.cleanup_generation) {
    co_return fail(std::string(kKiteAccountChanged));
  }
  if (Status retiring = auth::check_zerodha_retirement(); !retiring) co_return fail(std::move(retiring).error());

  auto sending = net::send_http(session_token_request(exchange.keys, exchange.request_token));
  const net::HttpResult sent = co_await std::move(sending);
  if (!sent) {
    const net::HttpError& error = sent.error();
    // A setup failure keeps its own message. Read errors and over-cap answers become
    // kKiteAnswerUnreadable. Every other failure kind is reported as Kite being unreachable, with
    // the error text.
    switch (error.kind) {
      case net::HttpFailure::setup: co_return fail(error.message);
      case net::HttpFailure::read_error:
      case net::HttpFailure::over_cap: co_return fail(std::string(kKiteAnswerUnreadable));
      default: co_return fail(auth::kite_unreachable_text(error.message));
    }
  }
  // The body is parsed before the status is checked. A non-200 answer with a readable body then
  // reports Kite's message, while one with an unreadable body reports kKiteAnswerUnreadable.
  const std::optional<KitePayload> payload = read_payload(sent->body);
  if (!payload) co_return fail(std::string(kKiteAnswerUnreadable));
  if (sent->status != 200 || payload->status != "success" || !payload->data) {
    // Without a Kite message, the sentence names the HTTP status.
    co_return fail(payload->message ? *payload->message : kite_http_status_text(sent->status));
  }

  KiteSaveRequest request;
  request.api_key = std::move(exchange.keys.api_key);
  // The token and user id are copied from the answer.
  request.access_token = payload->data->first;
  request.user_id = payload->data->second;
  request.expected_user_id = std::move(exchange.expected_user_id);
  request.attempt = std::move(exchange.attempt);
  request.account_generation = exchange.account_generation;
  request.cleanup_generation = exchange.cleanup_generation;
  auto save = save_kite_session(std::move(app), std::move(request));
  co_return co_await std::move(save);
}

Result<KiteExchange> prepare_kite_exchange(const shell::App& app, const auth::CancelFlag& attempt,
                                           std::optional<std::string_view> expected) {
  // The cleanup generation is read before the expected id is resolved, and the account generation
  // after. Both are compared again in exchange_kite_token.
  const std::uint64_t cleanup_generation = auth::zerodha_cleanup_generation();
  auto resolved = resolve_expected_zerodha_id(expected);
  if (!resolved) return fail(std::move(resolved).error());
  const std::uint64_t account_generation = app_state(app).session->account_generation.load();
  auto keys = read_saved_kite_keys();
  if (!keys) return fail(std::move(keys).error());
  // The request token is left empty, and kite_exchange fills it in before the exchange.
  return KiteExchange{std::move(keys).value(), std::string(), attempt,         account_generation,
                      cleanup_generation,      std::move(resolved).value()};
}

Answer answer_kite_session_saved(const CommandCall& call, const KiteSessionSaved& saved) {
  // A JSON value would sort the members; the record keeps its own order.
  call.invocation().resolve_json_text(write_kite_session_saved(saved));
  // The saved record's text is given to the invocation as its JSON answer, and the command body
  // itself returns null.
  return nlohmann::json(nullptr);
}

asio::awaitable<Answer> kite_exchange(CommandCall call) {
  auto opening = open_kite_attempt(call);
  auto opened = co_await std::move(opening);
  if (!opened) co_return fail(std::move(opened).error());
  // Kept until the body ends, on every way out.
  const KiteAttempt attempt = std::move(opened).value();
  const shell::App app = call.app();
  const Services& services = app_services(app);

  if (!services.credential_window) co_return fail(std::string(broker_forms::kWindowCouldNotOpen));
  auto ask = broker_forms::ask_native_credentials(*services.credential_window, std::string(kKiteTokenWindowTitle),
                                                  token_fields(), attempt.guard.flag());
  broker_forms::NativeCredentialOutcome outcome = co_await std::move(ask);
  // Unlike kite_credentials_entry, a dismissal answers null.
  if (std::holds_alternative<broker_forms::CredentialsCancelled>(outcome)) co_return nlohmann::json(nullptr);
  if (auto* sentence = std::get_if<std::string>(&outcome)) co_return fail(std::move(*sentence));
  const nlohmann::json& values = std::get<nlohmann::json>(outcome);
  const auto pasted = values.find("request_token");
  // A missing token entry, or one that is not a string, gives kEnterRequestToken. This is checked
  // before the recheck and before the token itself is validated.
  if (pasted == values.end() || !pasted->is_string()) co_return fail(std::string(kEnterRequestToken));

  // The window may have stayed open for a long time, so cancellation and the gate are checked
  // again before the token is used.
  auto rechecking = recheck_kite_attempt(app, attempt.guard.flag());
  if (Status still = co_await std::move(rechecking); !still) co_return fail(std::move(still).error());
  auto token = read_request_token(pasted->get_ref<const std::string&>());
  if (!token) co_return fail(std::move(token).error());
  if (Status retiring = auth::check_zerodha_retirement(); !retiring) co_return fail(std::move(retiring).error());

  // The generations are taken only after the window and the recheck, so the window's own wait does
  // not count as an account change.
  auto prepared = prepare_kite_exchange(app, attempt.guard.flag(), attempt.expected_user_id);
  if (!prepared) co_return fail(std::move(prepared).error());
  KiteExchange exchange = std::move(prepared).value();
  exchange.request_token = std::move(token).value();
  auto exchanging = exchange_kite_token(app, std::move(exchange));
  auto saved = co_await std::move(exchanging);
  if (!saved) co_return fail(std::move(saved).error());
  co_return answer_kite_session_saved(call, *saved);
}

}  // namespace tarn::app
