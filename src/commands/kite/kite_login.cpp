/*
 * Runs the browser login for Kite and hands its request token to the shared exchange.
 * kite_login_start_timed opens and rechecks the attempt, notes generations and keys through
 * prepare_kite_exchange, then races browser_login against cancel_watch on a strand of their own.
 * browser_login binds the redirect port, opens the login page with a fresh random state and lets
 * the listener judge each request line with judge_kite_redirect until a login answer or the
 * deadline. A token from the race goes to exchange_kite_token; any other ending becomes the one
 * sentence the command answers.
 */
#include "commands/kite/kite_login.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/services.hpp"
#include "app/state.hpp"
#include "auth/broker_api.hpp"
#include "auth/broker_attempt.hpp"
#include "auth/broker_cleanup.hpp"
#include "auth/brokers.hpp"
#include "commands/kite/kite_attempt.hpp"
#include "commands/kite/kite_exchange.hpp"
#include "commands/kite/kite_session.hpp"
#include "net/callback_listener.hpp"
#include "url/url.hpp"
#include "util/encoding.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace tarn::app {

namespace {

using Clock = std::chrono::steady_clock;

// Number of random bytes handed to random_hex for each login's state value.
constexpr std::size_t kStateBytes = 32;

// How the browser login ended: a request token, or the sentence to answer.
// Default-constructible, as what crosses co_spawn must be.
struct LoginOutcome {
  // Set only when the redirect carried a request token; its absence means `sentence` is the
  // answer.
  std::optional<std::string> request_token;
  std::string sentence;
};

LoginOutcome failed_with(std::string sentence) { return {std::nullopt, std::move(sentence)}; }

// Returns views into `text`, so `text` must outlive them; for example "  GET  /kite?x HTTP/1.1"
// gives "GET", "/kite?x" and "HTTP/1.1", and runs of white space never yield empty parts.
std::vector<std::string_view> split_at_white_space(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_ascii_space(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !is_ascii_space(text[at])) ++at;
    if (at > start) parts.push_back(text.substr(start, at - start));
  }
  return parts;
}

// The first value of `name`, when it is not empty.
std::optional<std::string> first_non_empty(const url::FormPairs& pairs, std::string_view name) {
  // Only the first pair with the name counts: for "a=&a=b" this answers none, because the first
  // "a" is empty.
  const auto found = std::find_if(pairs.begin(), pairs.end(), [name](const auto& pair) { return pair.first == name; });
  if (found == pairs.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

// Prefixes the fixed HTTP status and headers, so each body goes out as a complete response on the
// closed connection.
std::string page(std::string_view body) { return std::string(kKitePageHead) + std::string(body); }

// Opens the login page and serves the redirect port (net/callback_listener.hpp)
// until a login answer or the deadline. Ending or abandoning this frame
// closes the port and every connection on it.
asio::awaitable<LoginOutcome> browser_login(auth::BrokerPageOpener open, std::string saved_key,
                                            KiteLoginTiming timing) {
  // The key is checked before the port is bound, so a missing key never occupies the port.
  const std::string key(trim(saved_key));
  if (key.empty()) co_return failed_with(std::string(kKiteApiKeyRequired));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The port is bound before the browser opens, so a redirect that comes back quickly still finds
  // a listener.
  auto binding = auth::bind_broker_callback(executor, kKiteRedirectPort);
  if (!binding) co_return failed_with(kite_port_in_use_text(kKiteRedirectPort));
  asio::ip::tcp::acceptor listener = std::move(binding).value();

  const auth::BrokerApi api = auth::broker_api();
  const std::string state = random_hex(kStateBytes);
  // An empty opener and an opener that reports failure both give the same sentence; returning here
  // drops the listener.
  if (!open || !open(kite_login_address(api.kite_login_page, key, state))) {
    co_return failed_with(std::string(kKiteBrowserNotOpened));
  }
  LoginOutcome outcome;
  // Captures `state` and `outcome` by reference; both live in this frame, which stays suspended in
  // the co_await below for as long as the listener can call this.
  auto judge = [&state, &outcome](std::string_view line) {
    const KiteRedirect judged = judge_kite_redirect(line, state);
    if (const auto* token = std::get_if<KiteRedirectToken>(&judged)) {
      // Before the exchange, so the browser shows it whatever follows.
      outcome = LoginOutcome{token->request_token, {}};
      // The true verdict ends the wait, and the outcome set just above is what the answered case
      // returns.
      return net::CallbackVerdict{page(kKiteConnectedBody), true};
    }
    if (const auto* failure = std::get_if<KiteRedirectFailure>(&judged)) {
      outcome = failed_with(failure->sentence);
      return net::CallbackVerdict{page(kKiteFailedBody), true};
    }
    // Any other request, including one with a stale or repeated state, gets the waiting page and
    // leaves the deadline where it was.
    return net::CallbackVerdict{page(kKiteWaitingBody), false};
  };
  net::CallbackWait wait;
  wait.deadline = net::deadline_after(timing.wait);
  auto serving = net::serve_callbacks(std::move(listener), std::move(judge), std::move(wait));
  const net::CallbackWaitResult served = co_await std::move(serving);
  switch (served.end) {
    case net::CallbackWaitEnd::answered: co_return outcome;
    case net::CallbackWaitEnd::deadline:
      co_return failed_with(kite_browser_never_came_back_text(api.kite_console_host));
    case net::CallbackWaitEnd::accept_failed: co_return failed_with(served.accept_error.message());
    // A stopped wait and any end not listed above both fall through to the cancelled sentence.
    case net::CallbackWaitEnd::stopped: break;
  }
  co_return failed_with(std::string(kKiteSignInCancelled));
}

// Finishes when the attempt is cancelled or the account or the Zerodha
// cleanup moved on; looks at once and then every turn.
asio::awaitable<std::string> cancel_watch(auth::CancelFlag flag, std::shared_ptr<auth::SessionContext> session,
                                          std::uint64_t account_generation, std::uint64_t cleanup_generation,
                                          Clock::duration turn) {
  // The first look happens before any timer wait, so an attempt that is already cancelled ends the
  // watch at once.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!flag->load() && session->account_generation.load() == account_generation &&
         auth::zerodha_cleanup_generation() == cleanup_generation) {
    timer.expires_after(turn);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return std::string(kKiteSignInCancelled);
}

// Everything both racers need, passed by value into the coroutine; the shared session keeps the
// account context alive for the watch.
struct RaceInput {
  auth::BrokerPageOpener open;
  std::string api_key;
  KiteLoginTiming timing;
  auth::CancelFlag flag;
  std::shared_ptr<auth::SessionContext> session;
  std::uint64_t account_generation = 0;
  std::uint64_t cleanup_generation = 0;
};

// The first of the browser login and the cancel watch decides; the other is
// cancelled and has ended (so the listener is closed) before this answers.
asio::awaitable<LoginOutcome> race(RaceInput input) {
  using namespace asio::experimental::awaitable_operators;
  auto login = browser_login(std::move(input.open), std::move(input.api_key), input.timing);
  auto watch = cancel_watch(input.flag, input.session, input.account_generation, input.cleanup_generation,
                            input.timing.watch_turn);
  // With the awaitable || operator the variant's first alternative is the login's result and the
  // second is the watch's sentence; the loser is cancelled and has finished before this resumes.
  std::variant<LoginOutcome, std::string> first = co_await (std::move(login) || std::move(watch));
  if (auto* cancelled = std::get_if<std::string>(&first)) co_return failed_with(std::move(*cancelled));
  co_return std::get<LoginOutcome>(std::move(first));
}

// The race runs on a strand of its own, so that one side's cancellation of
// the other never runs beside it.
asio::awaitable<LoginOutcome> race_on_strand(RaceInput input) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto racing = race(std::move(input));
  // The spawned race runs on the strand while this coroutine waits for its result; an exception
  // from the race reaches the caller here.
  co_return co_await asio::co_spawn(strand, std::move(racing), asio::use_awaitable);
}

}  // namespace

// Builds a sentence such as "Port 5310 is already in use, ..." from the number it is given.
std::string kite_port_in_use_text(std::uint16_t port) {
  return "Port " + format_int(port) +
         " is already in use, so the redirect cannot be caught. Close whatever is using it, or paste the "
         "request_token manually.";
}

// Ends with the redirect path itself, so the sentence has no final period and the address can be
// copied exactly.
std::string kite_browser_never_came_back_text(std::string_view console_host) {
  return "The browser never came back. Check that the Redirect URL registered at " + std::string(console_host) +
         " is exactly http://127.0.0.1:" + format_int(kKiteRedirectPort) + std::string(kKiteRedirectPath);
}

// The state travels as one encoded redirect_params value; judge_kite_redirect later accepts only a
// redirect that carries it back as a single state pair.
std::string kite_login_address(std::string_view login_page, std::string_view api_key, std::string_view state) {
  return std::string(login_page) + "?v=3&api_key=" + url::percent_encode(api_key) +
         "&redirect_params=" + url::percent_encode("state=" + std::string(state));
}

// Resumes from `next_`, which moves past every pair it looks at, so a second call never answers
// the same pair twice.
std::optional<std::string> StateParameters::next_state_parameter() {
  while (next_ < pairs_.size()) {
    const auto& [name, value] = pairs_[next_++];
    if (name == "state") return value;
  }
  return std::nullopt;
}

// Traced: "GET /kite?state=S&request_token=T HTTP/1.1" with state S splits into three parts,
// passes the "/kite?" prefix, parses with pathname "/kite" and holds one state equal to S, so it
// answers the token "T".
KiteRedirect judge_kite_redirect(std::string_view request_line, std::string_view state) {
  const std::vector<std::string_view> parts = split_at_white_space(request_line);
  // Only GET counts; a POST or a line with no target is not a login answer.
  if (parts.size() < 2 || parts[0] != "GET") return NotALoginAnswer{};
  const std::string_view target = parts[1];
  const std::string prefix = std::string(kKiteRedirectPath) + "?";
  if (!target.starts_with(prefix)) return NotALoginAnswer{};
  // The target is parsed against a fixed loopback origin, so only its path and query matter; the
  // pathname check rejects targets that merely start with the prefix but decode to another path.
  const auto requested = url::Url::parse("http://127.0.0.1" + std::string(target));
  if (!requested || requested->pathname() != kKiteRedirectPath) return NotALoginAnswer{};

  const url::FormPairs pairs = url::form_urlencoded_parse(requested->query().value_or(std::string()));
  StateParameters states(pairs);
  const std::optional<std::string> first_state = states.next_state_parameter();
  // A second state pair makes the line no login answer even when both values equal `state`, so
  // "state=S&state=S" is refused.
  if (!first_state || *first_state != state || states.next_state_parameter()) return NotALoginAnswer{};

  // A non-empty token wins over a message or an error status in the same query.
  if (auto token = first_non_empty(pairs, "request_token")) return KiteRedirectToken{std::move(*token)};
  if (auto message = first_non_empty(pairs, "message")) return KiteRedirectFailure{std::move(*message)};
  const auto status = std::find_if(pairs.begin(), pairs.end(), [](const auto& pair) { return pair.first == "status"; });
  // Only the first status pair is looked at; a status of "error" without a message gets the fixed
  // refusal sentence.
  if (status != pairs.end() && status->second == "error") return KiteRedirectFailure{std::string(kKiteRefusedLogin)};
  return NotALoginAnswer{};
}

asio::awaitable<Answer> kite_login_start(CommandCall call) {
  // Runs the timed form with the default timing, the 180-second wait and the 100-millisecond watch
  // turn.
  auto running = kite_login_start_timed(std::move(call), KiteLoginTiming{});
  co_return co_await std::move(running);
}

asio::awaitable<Answer> kite_login_start_timed(CommandCall call, KiteLoginTiming timing) {
  auto opening = open_kite_attempt(call);
  auto opened = co_await std::move(opening);
  if (!opened) co_return fail(std::move(opened).error());
  // Kept until the body ends, on every way out.
  const KiteAttempt attempt = std::move(opened).value();
  const shell::App app = call.app();
  const Services& services = app_services(app);
  // Rechecks the attempt right after opening it and before any vault read or port binding, so a
  // cancel in between stops here.
  auto rechecking = recheck_kite_attempt(app, attempt.guard.flag());
  if (Status still = co_await std::move(rechecking); !still) co_return fail(std::move(still).error());
  if (Status retiring = auth::check_zerodha_retirement(); !retiring) co_return fail(std::move(retiring).error());

  // Notes the generations and reads the keys before the browser opens; cancel_watch and the later
  // save both compare against these values.
  auto prepared = prepare_kite_exchange(app, attempt.guard.flag(), attempt.expected_user_id);
  if (!prepared) co_return fail(std::move(prepared).error());
  KiteExchange exchange = std::move(prepared).value();

  RaceInput input{services.broker_page_opener, exchange.keys.api_key, timing, attempt.guard.flag(),
                  app_state(app).session,          exchange.account_generation, exchange.cleanup_generation};
  auto racing = race_on_strand(std::move(input));
  LoginOutcome outcome = co_await std::move(racing);
  // A missing token means the race already chose the sentence, whether cancel, timeout, port,
  // browser or Kite's own refusal.
  if (!outcome.request_token) co_return fail(std::move(outcome.sentence));

  // The exchange's request token was left empty by prepare_kite_exchange and is filled only here.
  exchange.request_token = std::move(*outcome.request_token);
  auto exchanging = exchange_kite_token(app, std::move(exchange));
  auto saved = co_await std::move(exchanging);
  if (!saved) co_return fail(std::move(saved).error());
  co_return answer_kite_session_saved(call, *saved);
}

}  // namespace tarn::app
