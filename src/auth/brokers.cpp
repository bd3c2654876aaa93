/*
 * Runs a broker's browser login from start to finish: it builds the broker's authorize address
 * with a fresh random state, listens on a fixed loopback port for the redirect, checks the
 * redirect's request line, trades the code for an access token and confirms that the token belongs
 * to the expected account. broker_callback_route fixes the port, path, code parameter name and
 * state. broker_authorize_url and broker_callback_code both read that one route, so the state
 * placed in the link is the state the callback must carry. broker_browser_login does the steps in
 * order and re-checks the attempt flag, the account generation and the Zerodha cleanup generation
 * after the token exchange. A Zerodha token that cannot be kept is passed to discard_zerodha_token
 * instead of being dropped.
 */
#include "auth/brokers.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/broker_api.hpp"
#include "auth/broker_attempt.hpp"
#include "auth/broker_cleanup.hpp"
#include "auth/broker_request.hpp"
#include "auth/zerodha_retirement.hpp"
#include "net/callback_listener.hpp"
#include "net/http.hpp"
#include "url/encoding.hpp"
#include "url/url.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"

namespace tarn::auth {

namespace {

constexpr std::string_view kLoopbackHost = "127.0.0.1";
// The number of random bytes given to random_hex for each route's state.
constexpr std::size_t kStateBytes = 32;

std::string loopback_origin(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Splits at every space, so two spaces in a row leave an empty part.
std::vector<std::string_view> split_at_spaces(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = text.find(' ', start);
    // Example: "GET /kite HTTP/1.1" gives three parts, while "GET  /kite" gives "GET", "" and
    // "/kite". Empty text gives one empty part.
    parts.push_back(text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) return parts;
    start = space + 1;
  }
}

// Fires when the attempt flag is set or when the account generation has moved off the expected
// value. A null flag or generation pointer skips that test. The Zerodha cleanup generation is
// always compared.
bool watch_fired(const BrokerCallbackWatch& watch) {
  if (watch.flag && watch.flag->load()) return true;
  if (watch.account_generation && watch.account_generation->load() != watch.expected_account_generation) return true;
  return zerodha_cleanup_generation() != watch.expected_cleanup_generation;
}

// ---- the token exchange ----

struct TokenRequest {
  std::string url;
  std::vector<std::string> headers;
  std::string body;
};

std::string sha256_hex(std::string_view text) { return hex_encode(sha256_digest(text)); }

// Zerodha sends a form whose checksum is the SHA-256 hex of key, code and secret joined with
// nothing between them. Upstox sends the secret in clear with the same redirect_uri the authorize
// link carried. Any other id falls through to the Fyers JSON body, whose appIdHash hashes
// "key:secret". Routes exist for only these three brokers.
TokenRequest token_request(const BrokerCallbackRoute& route, std::string_view key, std::string_view secret,
                           std::string_view code) {
  const BrokerApi api = broker_api();
  if (route.broker_id == "zerodha") {
    const std::string checksum = sha256_hex(std::string(key) + std::string(code) + std::string(secret));
    return {api.kite_api + "/session/token",
            {"X-Kite-Version: 3"},
            url::form_urlencoded_serialize(
                {{"api_key", std::string(key)}, {"request_token", std::string(code)}, {"checksum", checksum}})};
  }
  if (route.broker_id == "upstox") {
    return {api.upstox_api + "/login/authorization/token",
            {},
            url::form_urlencoded_serialize({{"client_id", std::string(key)},
                                            {"client_secret", std::string(secret)},
                                            {"code", std::string(code)},
                                            {"redirect_uri", route.redirect_uri},
                                            {"grant_type", "authorization_code"}})};
  }
  // ordered_json keeps insertion order in dump(), so the body reads grant_type, appIdHash, code.
  nlohmann::ordered_json body;
  body["grant_type"] = "authorization_code";
  body["appIdHash"] = sha256_hex(std::string(key) + ":" + std::string(secret));
  body["code"] = std::string(code);
  return {api.fyers_api + "/validate-authcode", {"Content-Type: application/json"}, body.dump()};
}

// Adds the caller's overall time limit and the kBrokerAuthMaxBytes answer cap to the shared broker
// request setup.
net::HttpRequest broker_http_request(std::string method, std::string address, std::chrono::milliseconds timeout) {
  net::HttpRequest request = broker_request(std::move(method), std::move(address));
  request.total_timeout = timeout;
  request.max_response_bytes = kBrokerAuthMaxBytes;
  return request;
}

// The answer of a token request as the user reads it: a status other than
// 200 wins over whatever went wrong with the body.
Result<nlohmann::json> read_token_answer(const net::HttpResult& reply) {
  // The checks run in a fixed order. Setup or refused connections read "not opened". A failure
  // with no status reads "unreachable". Any non-200 status reads "refused". Only at status 200
  // does an over-cap body read "invalid", and any other failure reads "unreadable". Example: a 500
  // with an oversized body reads "refused".
  if (!reply) {
    const net::HttpError& error = reply.error();
    if (error.kind == net::HttpFailure::setup || error.kind == net::HttpFailure::refused) {
      return fail(std::string(kBrokerAuthNotOpened));
    }
    if (!error.status) return fail(std::string(kBrokerAuthUnreachable));
    if (*error.status != 200) return fail(std::string(kBrokerAuthRefusedStatus));
    if (error.kind == net::HttpFailure::over_cap) return fail(std::string(kBrokerAuthInvalid));
    return fail(std::string(kBrokerAuthUnreadable));
  }
  if (reply->status != 200) return fail(std::string(kBrokerAuthRefusedStatus));
  // The parse throws no exception; a discarded value marks the text as not JSON.
  nlohmann::json answer = nlohmann::json::parse(reply->body, nullptr, false);
  if (answer.is_discarded()) return fail(std::string(kBrokerAuthInvalid));
  return answer;
}

// The object that holds the access token, or why the broker said no.
Result<const nlohmann::json*> token_holder(std::string_view broker_id, const nlohmann::json& answer) {
  if (broker_id == "zerodha") {
    if (!answer.is_object() || answer.value("status", nlohmann::json()) != "success") {
      return fail(std::string(kBrokerLoginRefused));
    }
    if (!answer.contains("data")) return fail(std::string(kBrokerIdentityUnavailable));
    return &answer.at("data");
  }
  if (broker_id == "upstox") return &answer;
  if (!answer.is_object() || answer.value("s", nlohmann::json()) != "ok") return fail(std::string(kBrokerLoginRefused));
  return &answer;
}

// The Fyers profile's "/data/fy_id" for the token; none on any failure.
asio::awaitable<std::optional<std::string>> fyers_account_id(std::string key, std::string token,
                                                             std::chrono::milliseconds timeout) {
  // The header carries "key:token". A transport failure, a non-200 status, bad JSON, or a missing,
  // non-string or empty fy_id all give no id, which the caller treats like an account mismatch.
  net::HttpRequest request = broker_http_request("GET", broker_api().fyers_api + "/profile", timeout);
  request.headers.push_back("Authorization: " + key + ":" + token);
  auto sending = net::send_http(std::move(request));
  const net::HttpResult reply = co_await std::move(sending);
  if (!reply || reply->status != 200) co_return std::nullopt;
  const nlohmann::json answer = nlohmann::json::parse(reply->body, nullptr, false);
  const auto pointer = nlohmann::json::json_pointer("/data/fy_id");
  if (answer.is_discarded() || !answer.contains(pointer)) co_return std::nullopt;
  const nlohmann::json& id = answer.at(pointer);
  if (!id.is_string() || id.get_ref<const std::string&>().empty()) co_return std::nullopt;
  co_return id.get<std::string>();
}

}  // namespace

// Each broker has a fixed port and path: 5310 /kite, 5311 /broker/upstox, 5312 /broker/fyers. The
// state is new random hex on every call, so a route accepts only the redirect of its own login.
// Any other id gets kNoBrowserFlow.
Result<BrokerCallbackRoute> broker_callback_route(std::string_view broker_id) {
  const BrokerApi api = broker_api();
  BrokerCallbackRoute route;
  if (broker_id == "zerodha") {
    route = {"zerodha", 5310, "/kite", api.kite_login_page, "request_token", {}, {}};
  } else if (broker_id == "upstox") {
    route = {"upstox", 5311, "/broker/upstox", api.upstox_api + "/login/authorization/dialog", "code", {}, {}};
  } else if (broker_id == "fyers") {
    route = {"fyers", 5312, "/broker/fyers", api.fyers_api + "/generate-authcode", "auth_code", {}, {}};
  } else {
    return fail(std::string(kNoBrowserFlow));
  }
  route.state = random_hex(kStateBytes);
  route.redirect_uri = loopback_origin(route.port) + route.path;
  return route;
}

// A non-object, or a member that is missing or not a string, reads "incomplete". A text that is
// empty, longer than kCredentialTextMaxBytes or holds a control character reads "invalid field".
// The view points into `object`.
Result<std::string_view> read_credential_text(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return fail(std::string(kCredentialsIncomplete));
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return fail(std::string(kCredentialsIncomplete));
  const std::string_view text = found->get_ref<const std::string&>();
  if (text.empty() || text.size() > kCredentialTextMaxBytes || has_control_character(text)) {
    return fail(std::string(kInvalidAppField));
  }
  return text;
}

// Zerodha's link sends no redirect_uri. Its state travels inside redirect_params as the single
// value "state=…", which is form-encoded again. The other brokers get client_id,
// response_type=code, redirect_uri and state.
std::string broker_authorize_url(const BrokerCallbackRoute& route, std::string_view api_key) {
  url::FormPairs pairs;
  if (route.broker_id == "zerodha") {
    pairs = {{"v", "3"}, {"api_key", std::string(api_key)}, {"redirect_params", "state=" + route.state}};
  } else {
    pairs = {{"client_id", std::string(api_key)},
             {"response_type", "code"},
             {"redirect_uri", route.redirect_uri},
             {"state", route.state}};
  }
  return route.authorize_page + "?" + url::form_urlencoded_serialize(pairs);
}

// Every failure (open, option, bind, listen) gives the same kCallbackPortInUse sentence.
Result<asio::ip::tcp::acceptor> bind_broker_callback(const asio::any_io_executor& executor, std::uint16_t port) {
  asio::ip::tcp::acceptor acceptor(executor);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4(kLoopbackHost), port);
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Lets a new login bind while the last one's closed connections linger in
  // TIME_WAIT; Linux still refuses the port while another socket listens.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(std::string(kCallbackPortInUse));
  return acceptor;
}

std::optional<std::string> broker_callback_code(std::string_view request_line, const BrokerCallbackRoute& route) {
  std::string_view line = request_line;
  // Removes at most one trailing "\n" and then one "\r", so both "\r\n" and "\n" endings are
  // accepted.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);

  const std::vector<std::string_view> parts = split_at_spaces(line);
  // Exactly three parts with method GET. The HTTP version text is not checked.
  if (parts.size() != 3 || parts[0] != "GET") return std::nullopt;
  const std::string_view target = parts[1];
  // Only a target with a single leading slash is parsed. Absolute-form targets and targets
  // starting with "//" are turned away.
  if (target.empty() || !target.starts_with('/') || target.starts_with("//")) return std::nullopt;

  const auto requested = url::Url::parse(loopback_origin(route.port) + std::string(target));
  const auto expected = url::Url::parse(route.redirect_uri);
  if (!requested || !expected) return std::nullopt;
  // The comparison is exact, and the query is not part of the pathname. For example, "/kite?x"
  // matches "/kite", but "/kite/" does not.
  if (requested->pathname() != expected->pathname()) return std::nullopt;
  if (requested->fragment().has_value()) return std::nullopt;
  // The parser leaves "%2F" alone, so a path that decodes to the route's
  // differently is turned away before its pathname could be trusted.
  if (target.substr(0, target.find('?')).find('%') != std::string_view::npos) return std::nullopt;

  // With no query the list is empty, so the state check below fails. A name given twice, such as
  // "state=a&state=b", refuses the whole line.
  const url::FormPairs pairs = url::form_urlencoded_parse(requested->query().value_or(std::string()));
  std::set<std::string_view> names;
  for (const auto& [name, value] : pairs) {
    if (!names.insert(name).second) return std::nullopt;
  }
  const auto value_of = [&pairs](std::string_view name) -> const std::string* {
    const auto found = std::find_if(pairs.begin(), pairs.end(), [name](const auto& pair) { return pair.first == name; });
    return found == pairs.end() ? nullptr : &found->second;
  };
  const std::string* state = value_of("state");
  if (!state || *state != route.state) return std::nullopt;
  // An "error" parameter refuses the line even when the state and code are good.
  if (value_of("error")) return std::nullopt;
  const std::string* code = value_of(route.code_name);
  // The code must be non-empty, at most kCallbackCodeMaxBytes long and free of control characters.
  if (!code || code->empty() || code->size() > kCallbackCodeMaxBytes || has_control_character(*code)) {
    return std::nullopt;
  }
  return *code;
}

// `judge` keeps the first line that passes broker_callback_code and answers it with
// kBrokerCallbackPage; failing lines end nothing. "answered" with a stored code returns that code.
// "stopped" reads as an account change. A deadline, an accept failure, or "answered" with no code
// stored all read as a timeout.
asio::awaitable<Result<std::string>> await_broker_callback(asio::ip::tcp::acceptor listener,
                                                           const BrokerCallbackRoute& route,
                                                           BrokerCallbackWatch watch) {
  std::optional<std::string> code;
  auto judge = [&route, &code](std::string_view line) {
    net::CallbackVerdict verdict;
    std::optional<std::string> found = broker_callback_code(line, route);
    if (!found) return verdict;
    code = std::move(found);
    verdict.answer = std::string(kBrokerCallbackPage);
    verdict.ends_wait = true;
    return verdict;
  };
  net::CallbackWait wait;
  wait.deadline = net::deadline_after(watch.wait);
  // This lambda and `judge` hold references to `watch`, `route` and `code`; these live in this
  // coroutine frame for the whole await.
  wait.stop_when = [&watch] { return watch_fired(watch); };
  wait.turn = watch.turn;
  // A failed accept only costs the turn; the deadline still ends the wait.
  wait.end_on_accept_failure = false;
  wait.line_limit = watch.read_limit;
  auto serving = net::serve_callbacks(std::move(listener), std::move(judge), std::move(wait));
  const net::CallbackWaitResult served = co_await std::move(serving);
  switch (served.end) {
    case net::CallbackWaitEnd::answered:
      if (code) co_return std::move(*code);
      break;
    case net::CallbackWaitEnd::stopped: co_return fail(std::string(kBrokerAccountChanged));
    case net::CallbackWaitEnd::deadline:
    case net::CallbackWaitEnd::accept_failed: break;
  }
  co_return fail(std::string(kBrokerLoginTimedOut));
}

// Zerodha's id is at "/data/user_id" and Upstox's is a top-level "user_id". Any other broker, or a
// value that is not a string, gives none; Fyers's id is fetched separately.
std::optional<std::string> broker_account_id(std::string_view broker_id, const nlohmann::json& answer) {
  const nlohmann::json* member = nullptr;
  if (broker_id == "zerodha") {
    const auto pointer = nlohmann::json::json_pointer("/data/user_id");
    if (answer.contains(pointer)) member = &answer.at(pointer);
  } else if (broker_id == "upstox") {
    if (answer.is_object() && answer.contains("user_id")) member = &answer.at("user_id");
  }
  if (!member || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

asio::awaitable<Result<nlohmann::json>> broker_browser_login(BrokerBrowserLogin login, nlohmann::json app) {
  if (Status attempt = check_broker_attempt(login.flag); !attempt) co_return fail(std::move(attempt).error());

  // The expected account is trimmed first, so an account made only of spaces reads as missing.
  const std::string expected(trim(login.expected_account.value_or(std::string())));
  if (expected.empty()) co_return fail(std::string(kExpectedAccountMissing));
  if (expected.size() > kExpectedAccountMaxBytes || has_control_character(expected)) {
    co_return fail(std::string(kExpectedAccountInvalid));
  }
  const bool zerodha = is_zerodha_broker(login.broker_id);
  if (zerodha) {
    if (Status retiring = check_zerodha_retirement(); !retiring) co_return fail(std::move(retiring).error());
  }
  // The cleanup generation is read before any network step, so a cleanup that starts during the
  // login counts as a change at the later check.
  const std::uint64_t cleanup_generation = zerodha_cleanup_generation();

  auto routing = broker_callback_route(login.broker_id);
  if (!routing) co_return fail(std::move(routing).error());
  const BrokerCallbackRoute route = std::move(routing).value();
  const auto key = read_credential_text(app, "api_key");
  if (!key) co_return fail(key.error());
  const auto secret = read_credential_text(app, "api_secret");
  if (!secret) co_return fail(secret.error());
  const std::uint64_t account_generation = login.account_generation->load();

  std::string code;
  {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The port is bound before the page opens, so the page never opens without a listener on the
    // port.
    auto binding = bind_broker_callback(executor, route.port);
    if (!binding) co_return fail(std::move(binding).error());
    asio::ip::tcp::acceptor listener = std::move(binding).value();
    // A missing opener, or one that returns false, fails the login; the listener closes when this
    // block ends.
    if (!login.open || !login.open(broker_authorize_url(route, *key))) {
      co_return fail(std::string(kBrokerLoginNotOpened));
    }
    BrokerCallbackWatch watch{login.flag, login.account_generation.get(), account_generation, cleanup_generation,
                              login.wait, login.turn};
    auto waiting = await_broker_callback(std::move(listener), route, std::move(watch));
    Result<std::string> callback = co_await std::move(waiting);
    if (!callback) co_return fail(std::move(callback).error());
    code = std::move(callback).value();
  }

  // This runs after the block, so the callback listener is already closed during the token
  // exchange.
  const TokenRequest token = token_request(route, *key, *secret, code);
  net::HttpRequest request = broker_http_request("POST", token.url, login.client_timeout);
  request.headers = token.headers;
  request.body = token.body;
  auto sending = net::send_http(std::move(request));
  const net::HttpResult reply = co_await std::move(sending);
  const Result<nlohmann::json> answer = read_token_answer(reply);
  if (!answer) co_return fail(answer.error());
  const auto holder = token_holder(route.broker_id, *answer);
  if (!holder) co_return fail(holder.error());
  const auto access_token = read_credential_text(**holder, "access_token");
  if (!access_token) co_return fail(access_token.error());

  // The same three signals are checked again now that a token exists. For Zerodha, the sentence
  // that discard_zerodha_token returns becomes the failure.
  const bool changed = login.flag->load() || login.account_generation->load() != account_generation ||
                       zerodha_cleanup_generation() != cleanup_generation;
  if (changed && zerodha) {
    auto discarding = discard_zerodha_token(std::string(*key), std::string(*access_token),
                                            std::string(kBrokerConnectionChanged));
    co_return fail(co_await std::move(discarding));
  }
  if (changed) co_return fail(std::string(kBrokerAccountChanged));

  std::optional<std::string> account;
  if (route.broker_id == "fyers") {
    auto asking = fyers_account_id(std::string(*key), std::string(*access_token), login.client_timeout);
    account = co_await std::move(asking);
  } else {
    account = broker_account_id(route.broker_id, *answer);
  }
  // A missing account id counts as a mismatch, so no token is returned without a confirmed
  // account.
  if (!account || *account != expected) {
    if (zerodha) {
      auto discarding = discard_zerodha_token(std::string(*key), std::string(*access_token),
                                              std::string(kBrokerTokenOtherAccount));
      co_return fail(co_await std::move(discarding));
    }
    co_return fail(std::string(kBrokerTokenOtherAccount));
  }

  // The credentials take one of three shapes: Zerodha gets api_key and access_token, Fyers gets
  // app_id and access_token, and Upstox gets access_token only.
  nlohmann::json credentials = nlohmann::json::object();
  if (route.broker_id == "zerodha") credentials["api_key"] = std::string(*key);
  if (route.broker_id == "fyers") credentials["app_id"] = std::string(*key);
  credentials["access_token"] = std::string(*access_token);
  co_return credentials;
}

}  // namespace tarn::auth
