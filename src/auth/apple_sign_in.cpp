/*
 * Starts and finishes an Apple sign-in in the browser. start_apple_sign_in works under the
 * session's account-operation lock: it checks the gate, draws a random state and nonce, and
 * registers a pending entry keyed by the state. It then opens Apple's authorize address, which
 * carries only the nonce's digest. read_apple_callback pulls the state and identity token out of
 * the app-scheme link that a later launch hands over. complete_apple_sign_in then takes the entry
 * by that state and posts the token with the stored nonce to the account server. It either
 * installs the session or reports a failure for the attempt's generation.
 */
#include "auth/apple_sign_in.hpp"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/account_client.hpp"
#include "auth/account_config.hpp"
#include "url/encoding.hpp"
#include "url/url.hpp"
#include "util/encoding.hpp"

namespace tarn::auth {

namespace {

constexpr std::string_view kSignInPath = "/v1/auth/signin";
constexpr std::string_view kFailurePrefix = "Apple sign-in didn't complete: ";
constexpr std::string_view kCallbackInvalid = "The sign-in callback was not valid: nonce missing";
// Any syntactically valid http host will do: it only lets the web-address
// parser read the remainder of the link as path, query and fragment.
constexpr std::string_view kPlaceholderBase = "http://localhost/";

// ---- the request ----

std::string sign_in_body(std::string_view id_token, std::string_view nonce) {
  // ordered_json keeps insertion order, so the text is written provider, id_token, nonce; that is
  // why it goes out through post_account_json_text rather than post_account_json.
  nlohmann::ordered_json body;
  body["provider"] = "apple";
  body["id_token"] = id_token;
  body["nonce"] = nonce;
  return body.dump();
}

}  // namespace

std::string apple_failure_text(std::string_view detail) { return std::string(kFailurePrefix) + std::string(detail); }

std::string apple_nonce_digest(std::string_view nonce) { return hex_encode(sha256_digest(nonce)); }

std::string apple_redirect_uri() {
  return std::string(build_config::kAccountApiBase) + std::string(kAppleRedirectPath);
}

std::string apple_authorize_address(std::string_view client_id, std::string_view redirect_uri, std::string_view state,
                                    std::string_view nonce_digest) {
  std::string address(kAppleAuthorizeBase);
  // The fixed values are already encoded (%20 for a space) and appended as they are; only the
  // caller's values go through percent_encode.
  address += "?response_type=code%20id_token";
  address += "&response_mode=form_post";
  address += "&client_id=" + url::percent_encode(client_id);
  address += "&redirect_uri=" + url::percent_encode(redirect_uri);
  address += "&scope=name%20email";
  address += "&state=" + url::percent_encode(state);
  address += "&nonce=" + url::percent_encode(nonce_digest);
  return address;
}

asio::awaitable<Result<std::string>> start_apple_sign_in(SignInScope scope, std::string client_id,
                                                         SignInPageOpener open) {
  SessionContext& session = *scope.session;
  // The lock lives in `account` until the coroutine returns, so other account operations wait
  // until this start has registered its entry and opened the page.
  auto account = co_await session.account_operation.lock();
  auto check = check_sign_in_allowed(scope);
  if (auto refused = co_await std::move(check)) co_return fail(std::move(*refused));
  if (client_id.empty()) co_return fail(std::string(kAppleNotConfigured));

  // The state is both the registry key and the value echoed back in the callback link; only the
  // nonce's digest leaves the process here.
  const std::string state = random_hex(kSignInStateBytes);
  std::string nonce = random_hex(kSignInNonceBytes);
  const std::string digest = apple_nonce_digest(nonce);
  const std::string redirect = apple_redirect_uri();
  // The entry keeps the raw nonce and the redirect, and its deadline is kBrowserSignInDuration
  // from now.
  PendingSignIn entry{std::move(nonce), std::string(), redirect,
                      std::chrono::steady_clock::now() + kBrowserSignInDuration, 0};
  auto registering = register_pending_sign_in(session, state, std::move(entry));
  if (auto refused = co_await std::move(registering)) co_return fail(std::move(*refused));

  std::string address = apple_authorize_address(client_id, redirect, state, digest);
  // When the page cannot be opened, the entry just registered would otherwise wait until its
  // deadline, so pending sign-ins are cancelled before the opener's text is answered.
  if (Status opened = open(address); !opened) {
    auto cancel = cancel_pending_sign_ins(scope);
    co_await std::move(cancel);
    co_return fail(std::move(opened).error());
  }
  co_return address;
}

// The loop stops at the first argument with the prefix, so only that one link is ever parsed.
std::optional<AppleCallback> read_apple_callback(const std::vector<std::string>& args) {
  const std::string* link = nullptr;
  for (const std::string& arg : args) {
    if (arg.starts_with(kAppleLinkPrefix)) {
      link = &arg;
      break;
    }
  }
  if (!link) return std::nullopt;

  const std::string address = std::string(kPlaceholderBase) + link->substr(kAppleLinkPrefix.size());
  auto parsed = url::Url::parse(address);
  if (!parsed) return std::nullopt;
  if (parsed->pathname() != kAppleCallbackPath) return std::nullopt;

  AppleCallback callback;
  const url::FormPairs pairs = url::form_urlencoded_parse(parsed->query().value_or(""));
  // There is no break, so a repeated name overwrites the earlier value and the last "state" and
  // "id_token" win; other names are ignored.
  for (const auto& [name, value] : pairs) {
    if (name == "state") callback.state = value;
    if (name == "id_token") callback.id_token = value;
  }
  if (callback.state.empty() || callback.id_token.empty()) return std::nullopt;
  return callback;
}

asio::awaitable<void> complete_apple_sign_in(SignInScope scope, std::string state, std::string id_token) {
  // Taking removes the entry, so a second callback with the same state finds nothing and ends
  // silently.
  auto taking = take_pending_sign_in(*scope.session, std::move(state));
  std::optional<PendingSignIn> pending = co_await std::move(taking);
  // Unknown, used or expired; or a Google attempt, which leaves the registry
  // all the same.
  if (!pending || !pending->code_verifier.empty()) co_return;

  std::optional<std::string> failure;
  if (pending->nonce.empty()) {
    failure = apple_failure_text(kCallbackInvalid);
  } else {
    auto post = post_account_json_text(std::string(kSignInPath), sign_in_body(id_token, pending->nonce));
    auto reply = co_await std::move(post);
    // A failed post keeps its own text, such as kAccountUnreachable, without going through
    // read_issued_session; either way the failure is prefixed by apple_failure_text.
    Result<IssuedSession> issued = reply ? read_issued_session(*reply) : Result<IssuedSession>(fail(reply.error()));
    if (!issued) {
      failure = apple_failure_text(issued.error());
    } else {
      // finish_sign_in answers none on success and a failure text otherwise, which the report
      // below handles like the others.
      auto finish = finish_sign_in(scope, *pending, std::move(issued).value(), "apple");
      failure = co_await std::move(finish);
    }
  }
  if (!failure) co_return;
  // The generation stored with the pending entry ties the report to this attempt.
  auto report = report_sign_in_failure(scope, std::move(*failure), pending->generation);
  co_await std::move(report);
}

}  // namespace tarn::auth
