/*
 * Shared plumbing for every account server call. The server base comes from a process-wide
 * override slot, guarded by a shared mutex, or else from the build's base. Each request is built
 * by build_account_request, which attaches one shared abort flag that abandon_account_requests
 * raises for all requests at once. post_account_json turns the body into text and hands it to
 * post_account_json_text. That function sends the text through the net layer and maps the outcome
 * to a status with a parsed or null body, the library's setup text, or kAccountUnreachable.
 * logout_session builds on that post.
 */
#include "auth/account_client.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "auth/account_config.hpp"
#include "util/json.hpp"

namespace tarn::auth {

namespace {

constexpr std::string_view kLogoutPath = "/v1/auth/logout";

// Written once by the acceptance runner, read for every request.
struct BaseOverride {
  std::shared_mutex mutex;
  std::optional<std::string> base;
};

BaseOverride& base_override() {
  // The slot is never deleted, so account_api_base and the override setter can still take its
  // mutex while static objects are being destroyed.
  static BaseOverride* slot = new BaseOverride;  // outlives every static destructor
  return *slot;
}

}  // namespace

std::optional<std::string> reply_text(const nlohmann::json& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string account_http_status_text(std::uint16_t status) {
  return "The account server returned HTTP " + std::to_string(status) + ".";
}

// Readers share the lock, so concurrent requests read the base together while the setter takes it
// exclusively; the base is copied out before the lock is released.
std::string account_api_base() {
  BaseOverride& slot = base_override();
  std::shared_lock lock(slot.mutex);
  if (slot.base) return *slot.base;
  return std::string(build_config::kAccountApiBase);
}

void set_account_api_base_override(std::string base) {
  BaseOverride& slot = base_override();
  std::unique_lock lock(slot.mutex);
  slot.base = std::move(base);
}

namespace {

// One flag for the whole process, handed by pointer into every request built; a single store
// therefore reaches transfers already in flight as well as later ones. Nothing stores false again.
const std::shared_ptr<std::atomic<bool>>& abandoned() {
  static const auto flag = std::make_shared<std::atomic<bool>>(false);
  return flag;
}

}  // namespace

void abandon_account_requests() { abandoned()->store(true); }

net::HttpRequest build_account_request(std::string url, std::string json_body) {
  net::HttpRequest request;
  request.abort = abandoned();
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {"Content-Type: application/json"};
  request.body = std::move(json_body);
  request.total_timeout = net::kDefaultTotalTimeout;
  return request;
}

asio::awaitable<Result<AccountReply>> post_account_json(std::string path, nlohmann::json body) {
  auto post = post_account_json_text(std::move(path), body.dump());
  co_return co_await std::move(post);
}

asio::awaitable<Result<AccountReply>> post_account_json_text(std::string path, std::string json_text) {
  net::HttpRequest request = build_account_request(account_api_base() + path, std::move(json_text));
  auto transfer = net::send_http(std::move(request));
  const net::HttpResult sent = co_await std::move(transfer);
  // Any status, 4xx and 5xx included, is a reply here; the caller decides what it means.
  if (sent) co_return AccountReply{sent->status, json::parse_or_null(sent->body)};
  const net::HttpError& error = sent.error();
  // Only setup failures keep their own message; every other failure without a usable status below
  // collapses to kAccountUnreachable.
  if (error.kind == net::HttpFailure::setup) co_return fail(error.message);
  // A status whose body went wrong still answers that status.
  if (error.status && (error.kind == net::HttpFailure::read_error || error.kind == net::HttpFailure::over_cap)) {
    // For example, a 500 whose body exceeded the cap answers {500, null} rather than a failure.
    co_return AccountReply{*error.status, nullptr};
  }
  co_return fail(std::string(kAccountUnreachable));
}

asio::awaitable<Status> logout_session(std::string token) {
  auto post = post_account_json(std::string(kLogoutPath), nlohmann::json{{"token", std::move(token)}});
  auto reply = co_await std::move(post);
  if (!reply) co_return fail(std::move(reply).error());
  // For example, a 401 fails with "The account server returned HTTP 401."
  if (reply->status != 204) co_return fail(account_http_status_text(reply->status));
  co_return Ok{};
}

}  // namespace tarn::auth
