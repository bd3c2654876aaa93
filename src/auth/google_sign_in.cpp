#include "auth/google_sign_in.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "auth/account_client.hpp"
#include "net/callback_listener.hpp"
#include "url/encoding.hpp"
#include "url/url.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tarn::auth {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::string_view kFailurePrefix = "Google sign-in didn't complete: ";
constexpr std::string_view kCallbackInvalidPrefix = "The sign-in callback was not valid: ";
constexpr std::string_view kNoBrowserPrefix = "no browser opened for Google sign-in: ";
constexpr std::string_view kPortFailurePrefix = "could not open a local callback port: ";

constexpr std::string_view kExchangePath = "/v1/auth/exchange";
constexpr std::string_view kDeviceStartPath = "/v1/auth/device/start";
constexpr std::string_view kDevicePollPath = "/v1/auth/device/poll";
constexpr std::string_view kCallbackRequestPrefix = "GET /callback?";
constexpr std::string_view kLoopbackOrigin = "http://127.0.0.1";
constexpr std::string_view kLoopbackHost = "127.0.0.1";

constexpr std::size_t kVerifierBytes = 48;

// ---- the callback's query ----

struct CallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
};

// Form-decoded; the last of a repeated key wins.
CallbackQuery read_callback_query(const url::Url& address) {
  CallbackQuery query;
  for (auto& [name, value] : url::form_urlencoded_parse(address.query().value_or(""))) {
    if (name == "code") query.code = std::move(value);
    if (name == "state") query.state = std::move(value);
    if (name == "error") query.error = std::move(value);
  }
  return query;
}

// The decoded value of the first pair named `key`, or "".
std::string query_value(const url::Url& address, std::string_view key) {
  for (auto& [name, value] : url::form_urlencoded_parse(address.query().value_or(""))) {
    if (name == key) return std::move(value);
  }
  return "";
}

// ---- the exchange ----

std::string exchange_body(std::string_view code, const PendingSignIn& pending) {
  nlohmann::ordered_json body;
  body["provider"] = "google";
  body["code"] = code;
  body["code_verifier"] = pending.code_verifier;
  body["redirect_uri"] = pending.redirect_uri;
  body["nonce"] = pending.nonce;
  return body.dump();
}

// Ends the attempt `pending` (taken out of the registry): "oauth://completed",
// or a failure reported for its generation.
asio::awaitable<void> exchange_google_code(SignInScope scope, PendingSignIn pending, std::optional<std::string> code,
                                           std::optional<std::string> error) {
  std::string failure;
  if (error) {
    // The provider's refusal wins over a code sent along with it.
    failure = callback_invalid_text(*error);
  } else if (!code) {
    failure = callback_invalid_text(kCallbackNoCode);
  } else {
    auto post = post_account_json_text(std::string(kExchangePath), exchange_body(*code, pending));
    auto reply = co_await std::move(post);
    Result<IssuedSession> issued = reply ? read_issued_session(*reply) : Result<IssuedSession>(fail(reply.error()));
    if (issued) {
      auto finish = finish_sign_in(scope, pending, std::move(issued).value(), "google");
      std::optional<std::string> refused = co_await std::move(finish);
      if (!refused) co_return;
      auto report = report_sign_in_failure(scope, std::move(*refused), pending.generation);
      co_await std::move(report);
      co_return;
    }
    failure = std::move(issued).error();
  }
  auto report = report_sign_in_failure(scope, google_failure_text(failure), pending.generation);
  co_await std::move(report);
}

// ---- the listener ----

// The callback address of a request line that asks for "/callback" with a
// query; none for every other line.
std::optional<url::Url> callback_target(std::string_view line) {
  if (!line.starts_with(kCallbackRequestPrefix)) return std::nullopt;
  const auto words = split_ascii_words(line);
  const std::string_view target = words.size() > 1 ? words[1] : std::string_view();
  auto parsed = url::Url::parse(std::string(kLoopbackOrigin) + std::string(target));
  // A target that does not parse is ignored like any other stray request:
  // failing the attempt here, before its state was compared, would let any
  // local process that finds the port end somebody's sign-in.
  if (!parsed || parsed->pathname() != kGoogleCallbackPath) return std::nullopt;
  return std::move(parsed).value();
}

// What the listener's judge keeps: the query of the callback that carried the
// attempt's state.
using FoundCallback = std::shared_ptr<std::optional<CallbackQuery>>;

// Serves the attempt's port until one callback carrying `state` arrives, the
// deadline passes, accepting fails, or the attempt leaves the registry
// (`stop`). Every request line read gets the page. The wait holds `stop`
// from this call on, so the port is closed once stop() answers, even when
// the wait never got to run.
asio::awaitable<net::CallbackWaitResult> listen_for_callback(asio::ip::tcp::acceptor acceptor, std::string state,
                                                             Clock::duration duration, net::CallbackStop stop,
                                                             FoundCallback found) {
  auto judge = [state = std::move(state), found = std::move(found)](std::string_view line) {
    net::CallbackVerdict verdict{std::string(kCallbackPage), false};
    const std::optional<url::Url> target = callback_target(line);
    if (!target) return verdict;
    CallbackQuery query = read_callback_query(*target);
    if (query.state != state) return verdict;
    *found = std::move(query);
    verdict.ends_wait = true;
    return verdict;
  };
  net::CallbackWait wait;
  wait.deadline = net::deadline_after(duration);
  wait.stop = std::move(stop);
  return net::serve_callbacks(std::move(acceptor), std::move(judge), std::move(wait));
}

// Hands the callback the listener met to the exchange; a failed accept fails
// the attempt while it is pending.
asio::awaitable<void> serve_google_callback(asio::awaitable<net::CallbackWaitResult> serving, FoundCallback found,
                                            SignInScope scope, std::string state) {
  const net::CallbackWaitResult served = co_await std::move(serving);
  if (served.end == net::CallbackWaitEnd::accept_failed) {
    auto taking = take_pending_sign_in(*scope.session, state);
    std::optional<PendingSignIn> pending = co_await std::move(taking);
    if (!pending) co_return;
    auto report = report_sign_in_failure(
        scope, google_failure_text(callback_invalid_text(served.accept_error.message())), pending->generation);
    co_await std::move(report);
    co_return;
  }
  if (served.end != net::CallbackWaitEnd::answered || !*found) co_return;

  auto taking = take_pending_sign_in(*scope.session, state);
  std::optional<PendingSignIn> pending = co_await std::move(taking);
  // Completed by a paste, superseded, cancelled, failed or expired; or not
  // a Google attempt, which leaves the registry all the same.
  if (!pending || pending->code_verifier.empty()) co_return;
  CallbackQuery& callback = **found;
  auto exchange = exchange_google_code(scope, std::move(*pending), std::move(callback.code), std::move(callback.error));
  co_await std::move(exchange);
}

// ---- the device flow ----

// A member that is a non-negative integer, in seconds.
std::optional<std::chrono::seconds> seconds_member(const nlohmann::json& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(name);
  if (it == body.end()) return std::nullopt;
  std::uint64_t value = 0;
  if (it->is_number_unsigned()) {
    value = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    value = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  // Capped at a day so that no count overflows the duration; the limits are
  // far below it.
  return std::chrono::seconds(std::min<std::uint64_t>(value, 86'400));
}

asio::awaitable<bool> is_pending(SessionContext& session, const std::string& state) {
  auto registry = co_await session.sign_ins.lock.lock();
  co_return session.sign_ins.entries.contains(state);
}

// Asks the account server every `interval` whether the user finished on the
// other device, while the attempt of `state` is pending and `expiry` has not
// passed. Ends silently at the expiry or when the attempt is gone.
asio::awaitable<void> poll_device_sign_in(SignInScope scope, std::string state, std::string device_code,
                                          std::chrono::seconds expiry, std::chrono::seconds interval) {
  const Clock::time_point deadline = net::deadline_after(expiry);
  std::string failure;
  while (true) {
    if (Clock::now() >= deadline) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, interval);
    (void)co_await timer.async_wait(kTuple);
    auto looking = is_pending(*scope.session, state);
    if (!co_await std::move(looking)) co_return;

    auto post = post_account_json(std::string(kDevicePollPath), nlohmann::json{{"device_code", device_code}});
    auto reply = co_await std::move(post);
    if (!reply) continue;
    if (reply->status == 404) {
      failure = kDeviceCodeExpired;
      break;
    }
    std::optional<std::string> address = reply->status == 200 ? reply_text(reply->body, "address") : std::nullopt;
    if (!address) continue;
    auto completing = complete_google_from_address(scope, std::move(*address));
    std::optional<std::string> refused = co_await std::move(completing);
    if (!refused) co_return;
    failure = std::move(*refused);
    break;
  }
  auto taking = take_pending_sign_in(*scope.session, state);
  std::optional<PendingSignIn> pending = co_await std::move(taking);
  if (!pending) co_return;
  auto report = report_sign_in_failure(scope, google_failure_text(failure), pending->generation);
  co_await std::move(report);
}

// What the start answer gives the host: the device code kept for the poll,
// the answer to the page, and the poll's pace.
struct DeviceGrant {
  std::string device_code;
  DeviceStart start;
  std::chrono::seconds interval;
};

Result<DeviceGrant> read_device_grant(Result<AccountReply> reply) {
  if (!reply) return fail(std::move(reply).error());
  if (reply->status != 200) return fail(account_http_status_text(reply->status));
  std::optional<std::string> device_code = reply_text(reply->body, "device_code");
  std::optional<std::string> user_code = reply_text(reply->body, "user_code");
  if (!device_code || device_code->empty() || !user_code || user_code->empty()) {
    return fail(std::string(kAccountUnreadable));
  }
  const DeviceLimits limits = device_limits(reply->body);
  return DeviceGrant{std::move(*device_code),
                     DeviceStart{std::move(*user_code), reply_text(reply->body, "verification_uri").value_or(""),
                                 limits.expiry},
                     limits.interval};
}

}  // namespace

std::string google_failure_text(std::string_view detail) { return std::string(kFailurePrefix) + std::string(detail); }

std::string callback_invalid_text(std::string_view why) {
  return std::string(kCallbackInvalidPrefix) + std::string(why);
}

std::string no_browser_warning(std::string_view why) { return std::string(kNoBrowserPrefix) + std::string(why); }

std::string callback_port_failure(std::string_view why) { return std::string(kPortFailurePrefix) + std::string(why); }

std::string pkce_challenge(std::string_view verifier) { return base64url_encode(sha256_digest(verifier), false); }

std::string google_authorize_address(std::string_view client_id, std::string_view redirect_uri, std::string_view state,
                                     std::string_view nonce, std::string_view challenge) {
  std::string address(kGoogleAuthorizeBase);
  address += "?response_type=" + url::percent_encode("code");
  address += "&client_id=" + url::percent_encode(client_id);
  address += "&redirect_uri=" + url::percent_encode(redirect_uri);
  address += "&scope=" + url::percent_encode("openid email profile");
  address += "&state=" + url::percent_encode(state);
  address += "&nonce=" + url::percent_encode(nonce);
  address += "&code_challenge=" + url::percent_encode(challenge);
  address += "&code_challenge_method=" + url::percent_encode("S256");
  return address;
}

asio::awaitable<Result<std::string>> begin_google_sign_in(SignInScope scope, std::string client_id,
                                                          Clock::duration duration, GoogleCallback callback) {
  auto check = check_sign_in_allowed(scope);
  if (auto refused = co_await std::move(check)) co_return fail(std::move(*refused));

  std::string verifier = random_hex(kVerifierBytes);
  const std::string challenge = pkce_challenge(verifier);
  const std::string state = random_hex(kSignInStateBytes);
  std::string nonce = random_hex(kSignInNonceBytes);

  asio::ip::tcp::acceptor acceptor(async::shell_runtime().executor());
  const asio::ip::tcp::endpoint loopback(asio::ip::make_address_v4(kLoopbackHost), 0);
  std::error_code ec;
  acceptor.open(loopback.protocol(), ec);
  if (!ec) acceptor.bind(loopback, ec);
  // Without a listener the port only gives the redirect address its form: it
  // is closed again before the address is answered.
  if (!ec && callback == GoogleCallback::loopback) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  const std::uint16_t port = ec ? 0 : acceptor.local_endpoint(ec).port();
  if (ec) co_return fail(callback_port_failure(ec.message()));
  if (callback == GoogleCallback::none) acceptor.close(ec);
  const std::string redirect =
      std::string(kLoopbackOrigin) + ":" + std::to_string(port) + std::string(kGoogleCallbackPath);

  std::string address = google_authorize_address(client_id, redirect, state, nonce, challenge);
  PendingSignIn entry{std::move(nonce), std::move(verifier), redirect, net::deadline_after(duration), 0};
  // Made before the entry is registered, so that an attempt which ends at
  // once still finds its port closed by the time that end answers; dropping
  // the listener task unrun closes the port too.
  std::optional<asio::awaitable<void>> listener;
  if (callback == GoogleCallback::loopback) {
    entry.listener = net::CallbackStop::make();
    auto found = std::make_shared<std::optional<CallbackQuery>>();
    auto serving = listen_for_callback(std::move(acceptor), state, duration, entry.listener, found);
    listener.emplace(serve_google_callback(std::move(serving), std::move(found), scope, state));
  }
  auto registering = register_pending_sign_in(*scope.session, state, std::move(entry));
  if (auto refused = co_await std::move(registering)) co_return fail(std::move(*refused));

  const auto executor = async::shell_runtime().executor();
  auto watcher = sign_in_timeout(scope, state, duration);
  async::spawn_detached(executor, std::move(watcher), "auth::google");
  if (listener) async::spawn_detached(executor, std::move(*listener), "auth::google");
  co_return address;
}

asio::awaitable<Result<std::string>> start_google_sign_in(SignInScope scope, std::string client_id,
                                                          Clock::duration duration, SignInPageOpener open) {
  auto account = co_await scope.session->account_operation.lock();
  auto beginning = begin_google_sign_in(scope, std::move(client_id), duration, GoogleCallback::loopback);
  Result<std::string> address = co_await std::move(beginning);
  if (!address) co_return address;
  if (Status opened = open(*address); !opened) log::warn(kGoogleLogTarget, no_browser_warning(opened.error()));
  co_return address;
}

asio::awaitable<std::optional<std::string>> complete_google_from_address(SignInScope scope, std::string address) {
  auto parsed = url::Url::parse(trim(address));
  if (!parsed || parsed->scheme() != "http" || parsed->hostname() != kLoopbackHost ||
      parsed->pathname() != kGoogleCallbackPath) {
    co_return std::string(kPasteWholeAddress);
  }
  CallbackQuery query = read_callback_query(*parsed);
  if (!query.state) co_return std::string(kPasteOtherAttempt);
  auto taking = take_pending_sign_in(*scope.session, std::move(*query.state));
  std::optional<PendingSignIn> pending = co_await std::move(taking);
  if (!pending || pending->code_verifier.empty()) co_return std::string(kPasteOtherAttempt);
  auto exchange = exchange_google_code(scope, std::move(*pending), std::move(query.code), std::move(query.error));
  co_await std::move(exchange);
  co_return std::nullopt;
}

DeviceLimits device_limits(const nlohmann::json& start_answer) {
  const std::chrono::seconds expiry = seconds_member(start_answer, "expires_in").value_or(kDeviceMaxExpiry);
  const std::chrono::seconds interval = seconds_member(start_answer, "interval").value_or(kDeviceDefaultInterval);
  return DeviceLimits{std::min(expiry, kDeviceMaxExpiry), std::clamp(interval, kDeviceMinInterval, kDeviceMaxInterval)};
}

std::string write_device_start(const DeviceStart& start) {
  nlohmann::ordered_json answer;
  answer["user_code"] = start.user_code;
  answer["verification_uri"] = start.verification_uri;
  answer["expires_in"] = start.expires_in.count();
  return answer.dump();
}

asio::awaitable<Result<DeviceStart>> start_google_device_sign_in(SignInScope scope, std::string client_id,
                                                                 Clock::duration duration) {
  auto account = co_await scope.session->account_operation.lock();
  auto beginning = begin_google_sign_in(scope, std::move(client_id), duration, GoogleCallback::none);
  Result<std::string> address = co_await std::move(beginning);
  if (!address) co_return fail(std::move(address).error());
  auto parsed = url::Url::parse(*address);
  if (!parsed) co_return fail(std::string(url::describe(parsed.error())));

  const std::string state = query_value(*parsed, "state");
  const nlohmann::json request = {{"code_challenge", query_value(*parsed, "code_challenge")},
                                  {"state", state},
                                  {"nonce", query_value(*parsed, "nonce")},
                                  {"redirect_uri", query_value(*parsed, "redirect_uri")}};
  auto post = post_account_json(std::string(kDeviceStartPath), request);
  Result<DeviceGrant> grant = read_device_grant(co_await std::move(post));
  if (!grant) {
    // Every refusal ends the attempt just registered.
    auto cancel = cancel_pending_sign_ins(scope);
    co_await std::move(cancel);
    co_return fail(std::move(grant).error());
  }
  auto poll = poll_device_sign_in(scope, state, std::move(grant->device_code), grant->start.expires_in,
                                  grant->interval);
  async::spawn_detached(async::shell_runtime().executor(), std::move(poll), "auth::google");
  co_return std::move(grant->start);
}

}  // namespace tarn::auth
