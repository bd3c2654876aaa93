/*
 * Stands in for the account server in tests: it records every request and answers it either from a
 * per-path script or from its own built-in account logic. The LoopbackServer calls handle on its
 * own threads. handle parses the body, then, holding mutex_, records the request and picks an
 * answer: the front of the script for that path, or own_answer, which changes the shared counters
 * and flags. The lock is released before any hang, gate, delay or write, so a slow answer never
 * blocks other requests or the test. AnswerGate shares one condition variable between the waiting
 * server thread and the test.
 */
#include "support/fake_account_server.hpp"

#include <openssl/evp.h>

#include "util/encoding.hpp"

namespace tarn::test {

namespace {

// Returns the raw digest bytes (32 for SHA-256), not text; callers encode them as base64url or hex
// before comparing.
std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// The collection the voice service names its short-lived tokens in.
constexpr std::string_view kVoiceTokenPrefix = "auth_tokens/";

// Yields an empty string when the body is not an object, when the member is missing, or when it is
// not a string. Callers therefore treat a missing member and "" alike.
std::string text_member(const nlohmann::json& body, const char* name) {
  if (!body.is_object()) return {};
  const auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

AccountAnswer AccountAnswer::json(int status, const nlohmann::json& body) {
  AccountAnswer a;
  a.status = status;
  a.body = body.dump();
  a.headers = {{"Content-Type", "application/json"}};
  return a;
}

AccountAnswer AccountAnswer::text(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  AccountAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

AccountAnswer AccountAnswer::hang() {
  AccountAnswer a;
  a.kind = Kind::hang;
  return a;
}

AccountAnswer AccountAnswer::close() {
  AccountAnswer a;
  a.kind = Kind::close;
  return a;
}

void AnswerGate::open() {
  {
    const std::lock_guard lock(mutex_);
    open_ = true;
  }
  changed_.notify_all();
}

bool AnswerGate::wait_held(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // held_ counts arrivals and is never decremented, so wait_held(2) stays true after those two
  // requests have been let through.
  return changed_.wait_for(lock, limit, [&] { return held_ >= count; });
}

bool AnswerGate::pass(ServerConnection& conn) {
  std::unique_lock lock(mutex_);
  ++held_;
  // The arrival is counted and announced before any waiting, so a test blocked in wait_held wakes
  // even while the gate is still shut.
  changed_.notify_all();
  while (!open_) {
    // Woken by open(); the look between lets a stopping server end the wait too.
    if (changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return open_; })) break;
    // The lock is dropped around the connection check so open() and other passes are not blocked.
    // sleep(0) only reports whether the server still runs, so a shut gate is rechecked about every
    // 20 ms.
    lock.unlock();
    const bool running = conn.sleep(std::chrono::milliseconds(0));
    lock.lock();
    if (!running) return false;
  }
  return true;
}

bool pkce_matches(std::string_view verifier, std::string_view challenge) {
  // Encodes without padding: a 32-byte digest gives 43 characters, which must equal the challenge
  // exactly.
  return base64url_encode(sha256(verifier), false) == challenge;
}

bool apple_nonce_matches(std::string_view nonce, std::string_view digest_hex) {
  // The comparison is exact, so an upper-case digest never matches.
  return hex_encode(sha256(nonce)) == digest_hex;
}

FakeAccountServer::FakeAccountServer(std::optional<TestCertificates> tls)
    : server_([this](const SeenRequest& seen, ServerConnection& conn) { handle(seen, conn); }, std::move(tls)) {}

void FakeAccountServer::script(const std::string& path, std::vector<AccountAnswer> answers) {
  std::lock_guard lock(mutex_);
  // Replaces the whole vector, including any answers a partly consumed earlier script still had.
  scripts_[path] = std::move(answers);
}

void FakeAccountServer::accept_one_account(std::string email, std::string password) {
  std::lock_guard lock(mutex_);
  account_.emplace(std::move(email), std::move(password));
}

void FakeAccountServer::set_device_flow(DeviceFlow flow) {
  std::lock_guard lock(mutex_);
  device_ = std::move(flow);
  // The poll count restarts so that pending_polls applies afresh to the new flow.
  polls_ = 0;
}

void FakeAccountServer::expect_code_challenge(std::string challenge) {
  std::lock_guard lock(mutex_);
  challenge_ = std::move(challenge);
}

void FakeAccountServer::expect_apple_nonce_digest(std::string digest_hex) {
  std::lock_guard lock(mutex_);
  apple_digest_ = std::move(digest_hex);
}

std::vector<AccountRequest> FakeAccountServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<AccountRequest> FakeAccountServer::requests_to(std::string_view path) const {
  std::vector<AccountRequest> out;
  // requests() returns a copy, so moving entries out of it leaves the stored log intact.
  for (AccountRequest& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

void FakeAccountServer::handle(const SeenRequest& seen, ServerConnection& conn) {
  AccountRequest request{seen.method, seen.path, seen.header("Content-Type"), seen.body,
                         nlohmann::json::parse(seen.body, nullptr, false)};
  if (request.body.is_discarded()) request.body = nullptr;
  AccountAnswer answer;
  {
    std::lock_guard lock(mutex_);
    // Requests are recorded before the answer is chosen, so requests later answered by hang or
    // close still appear in the log.
    requests_.push_back(request);
    auto it = scripts_.find(seen.path);
    if (it != scripts_.end() && !it->second.empty()) {
      answer = it->second.front();
      // The last answer is never removed. With a script {A, B}, the first call gets A and every
      // later call gets B.
      if (it->second.size() > 1) it->second.erase(it->second.begin());
    } else {
      answer = own_answer(request);
    }
  }
  switch (answer.kind) {
    case AccountAnswer::Kind::hang: conn.wait_for_close(); return;
    case AccountAnswer::Kind::close: return;
    case AccountAnswer::Kind::answer: break;
  }
  // A false result from either wait means the server is stopping, so nothing is written.
  if (answer.gate && !answer.gate->pass(conn)) return;
  if (answer.delay.count() > 0 && !conn.sleep(answer.delay)) return;
  (void)conn.write(http_answer(answer.status, answer.body, answer.headers));
}

// Holds mutex_.
AccountAnswer FakeAccountServer::own_answer(const AccountRequest& request) {
  // One counter serves password, exchange and Apple sign-ins. An exchange followed by a sign-in
  // gives "session-token-1", then "session-token-2".
  const auto session = [&] {
    ++sessions_issued_;
    return AccountAnswer::json(200, {{"token", "session-token-" + std::to_string(sessions_issued_)},
                                     {"email", "user@example.com"}});
  };
  // Checked before the account rules, so logout still answers 204 after the account is deleted.
  if (request.path == "/v1/auth/logout") return AccountAnswer::text(204, "");
  if (account_) {
    const bool has_token = !text_member(request.body, "token").empty();
    const bool signs_in =
        request.path == "/v1/auth/password" && text_member(request.body, "intent") == "signin";
    if (account_deleted_ && (request.path == "/v1/auth/session" || request.path == "/v1/voice/token" || signs_in)) {
      return AccountAnswer::json(401, {{"message", "This account was deleted."}});
    }
    if (request.path == "/v1/voice/token") {
      // Any non-empty "token" member passes; it is not compared with the tokens this server
      // issued.
      if (!has_token) return AccountAnswer::json(401, {{"message", "Sign in first."}});
      ++voice_tokens_issued_;
      return AccountAnswer::json(
          200, {{"token", std::string(kVoiceTokenPrefix) + "standin-voice-" + std::to_string(voice_tokens_issued_)}});
    }
    if (request.path == "/v1/auth/delete") {
      // A second delete answers 401, because account_deleted_ is already set.
      if (!has_token || account_deleted_) return AccountAnswer::json(401, {{"message", "Sign in first."}});
      account_deleted_ = true;
      return AccountAnswer::text(204, "");
    }
  }
  if (request.path == "/v1/auth/session") {
    const std::string email = account_ ? account_->first : "user@example.com";
    return AccountAnswer::json(200, {{"provider", "email"}, {"email", email}, {"expires_at", 4102444800}});
  }
  // Without an account, a password request falls through to the 404 at the end.
  if (request.path == "/v1/auth/password" && account_) {
    if (text_member(request.body, "intent") != "signin") {
      return AccountAnswer::json(202, {{"message", "This server keeps one account; sign in with it."}});
    }
    if (text_member(request.body, "email") != account_->first ||
        text_member(request.body, "password") != account_->second) {
      return AccountAnswer::json(401, {{"message", "Email or password is incorrect."}});
    }
    ++sessions_issued_;
    return AccountAnswer::json(200, {{"token", "session-token-" + std::to_string(sessions_issued_)}, {"email", account_->first}});
  }
  if (request.path == "/v1/auth/device/start") {
    device_state_ = text_member(request.body, "state");
    device_redirect_ = text_member(request.body, "redirect_uri");
    // Overwrites any challenge set by expect_code_challenge with the one this request carries.
    challenge_ = text_member(request.body, "code_challenge");
    polls_ = 0;
    return AccountAnswer::json(200, {{"device_code", device_.device_code},
                                     {"user_code", device_.user_code},
                                     {"verification_uri", device_.verification_uri},
                                     {"expires_in", device_.expires_in},
                                     {"interval", device_.interval}});
  }
  if (request.path == "/v1/auth/device/poll") {
    if (text_member(request.body, "device_code") != device_.device_code) return AccountAnswer::json(404, {});
    // Post-increment: with pending_polls 2, the first two polls get 428 and the third gets the
    // address.
    if (polls_++ < device_.pending_polls) return AccountAnswer::json(428, {{"status", "pending"}});
    return AccountAnswer::json(
        200, {{"address", device_redirect_ + "?code=" + device_.code + "&state=" + device_state_}});
  }
  if (request.path == "/v1/auth/exchange") {
    // When no challenge is known, any verifier, or none at all, passes.
    if (challenge_ && !pkce_matches(text_member(request.body, "code_verifier"), *challenge_)) {
      return AccountAnswer::json(400, {{"message", "PKCE verification failed."}});
    }
    return session();
  }
  if (request.path == "/v1/auth/signin") {
    // When no digest is expected, any nonce, or none at all, passes.
    if (apple_digest_ && !apple_nonce_matches(text_member(request.body, "nonce"), *apple_digest_)) {
      return AccountAnswer::json(400, {{"message", "Nonce verification failed."}});
    }
    return session();
  }
  return AccountAnswer::json(404, {{"message", "Not found."}});
}

}  // namespace tarn::test
