// A stand-in for the product's account server: a loopback HTTP/1.1 server
// (plain, or TLS with a test CA) that answers each path as the test scripts
// it, call by call, and records every request with its parsed JSON body.
//
// Without a script a path gets the server's own behaviour:
//  - "/v1/auth/logout": 204 for any token. Logout is idempotent on the real
//    server too: a token it no longer honours is answered 204, so that an
//    expired or already revoked session never keeps a sign-out pending;
//  - "/v1/auth/session": 200 {"provider", "email", "expires_at"};
//  - "/v1/auth/device/start" and "/v1/auth/device/poll": the device flow
//    below;
//  - "/v1/auth/exchange": 200 with a fresh session, after the PKCE check
//    when a code challenge is known (from the device start or expected by
//    the test), else 400;
//  - "/v1/auth/signin": 200 with a fresh session, after the Apple nonce check
//    when a nonce digest is expected, else 400;
//  - any other path: 404.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_server.hpp"

namespace tarn::test {

// Holds the answers scripted with it until the test opens it: the test
// learns that a request has come and is held, and decides when it is
// answered (after a step of its own has begun, say), with no clock.
class AnswerGate {
 public:
  void open();
  // Whether `count` requests have come to the gate (held, or let through
  // since), within `limit`.
  bool wait_held(std::size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The server's side: counts the request, then waits until the gate is
  // open; false when the server stops first.
  bool pass(ServerConnection& conn);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;      // guarded by mutex_
  std::size_t held_ = 0;   // guarded by mutex_
};

// Opens its gate when it goes, so that a test that ends early leaves no
// request held.
class GateOpener {
 public:
  explicit GateOpener(std::shared_ptr<AnswerGate> gate) : gate_(std::move(gate)) {}
  GateOpener(const GateOpener&) = delete;
  GateOpener& operator=(const GateOpener&) = delete;
  ~GateOpener() { gate_->open(); }

 private:
  std::shared_ptr<AnswerGate> gate_;
};

struct AccountAnswer {
  enum class Kind {
    answer,  // once `gate` opens and after `delay`, status, headers and body
    hang,    // read the request, then never answer (until the server stops)
    close,   // read the request, then close without a byte
  };
  Kind kind = Kind::answer;
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Location
  std::chrono::milliseconds delay{0};
  std::shared_ptr<AnswerGate> gate;  // none: answered at once

  static AccountAnswer json(int status, const nlohmann::json& body);
  static AccountAnswer text(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});
  static AccountAnswer hang();
  static AccountAnswer close();
};

struct AccountRequest {
  std::string method;
  std::string path;
  std::optional<std::string> content_type;
  std::string raw_body;
  nlohmann::json body;  // null when the body is not JSON
};

// base64url without padding of SHA-256(verifier) equals the challenge.
bool pkce_matches(std::string_view verifier, std::string_view challenge);
// SHA-256 of the nonce in lower-case hex equals the digest.
bool apple_nonce_matches(std::string_view nonce, std::string_view digest_hex);

class FakeAccountServer {
 public:
  // The device flow's settings.
  struct DeviceFlow {
    std::string device_code = "device-code-1";
    std::string user_code = "WXYZ-1234";
    std::string verification_uri = "https://accounts.example/device";
    nlohmann::json expires_in = 600;
    nlohmann::json interval = 5;
    int pending_polls = 0;  // polls answered "not yet" (428) before the address
    std::string code = "device-auth-code";
  };

  explicit FakeAccountServer(std::optional<TestCertificates> tls = std::nullopt);

  // "http://127.0.0.1:{port}" (https with TLS), without a trailing slash.
  std::string base() const { return server_.base_url(); }
  int connections() const { return server_.connections(); }

  // The answers to the next calls of `path`, in order; the last one answers
  // every later call. Replaces an earlier script.
  void script(const std::string& path, std::vector<AccountAnswer> answers);
  void script(const std::string& path, AccountAnswer answer) { script(path, std::vector{std::move(answer)}); }

  void set_device_flow(DeviceFlow flow);
  // The code challenge that the exchange's verifier must match.
  void expect_code_challenge(std::string challenge);
  // The digest (of the authorize address) that the sign-in's nonce must match.
  void expect_apple_nonce_digest(std::string digest_hex);

  // One e-mail account for password sign-ins: "/v1/auth/password" signs in
  // only that e-mail with that password (401 otherwise), answers every other
  // intent 202 with a note, and the session check names that e-mail.
  // "/v1/voice/token" gives any session token a fresh voice token
  // ("auth_tokens/" and a number, the shape the host accepts);
  // "/v1/auth/delete" with a session token answers 204 and deletes the
  // account: from then on the session check, the voice token and the
  // sign-in answer 401. A script for the path still comes first.
  void accept_one_account(std::string email, std::string password);

  std::vector<AccountRequest> requests() const;
  std::vector<AccountRequest> requests_to(std::string_view path) const;

 private:
  void handle(const SeenRequest& seen, ServerConnection& conn);
  AccountAnswer own_answer(const AccountRequest& request);

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<AccountAnswer>> scripts_;
  std::vector<AccountRequest> requests_;
  DeviceFlow device_;
  int polls_ = 0;
  int sessions_issued_ = 0;
  std::optional<std::pair<std::string, std::string>> account_;
  bool account_deleted_ = false;
  int voice_tokens_issued_ = 0;
  std::string device_state_;
  std::string device_redirect_;
  std::optional<std::string> challenge_;
  std::optional<std::string> apple_digest_;
  LoopbackServer server_;  // last: its threads stop before the fields above go
};

}  // namespace tarn::test
