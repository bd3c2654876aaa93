// The HTTP client against loopback servers, plain and over TLS with a test CA
// made here: byte caps, the abort flag, https only, trust, redirects, time-outs
// and proxies, and error texts that never carry the address.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "net/http.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "support/temp_env.hpp"

namespace tarn::net {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::SeenRequest;
using test::ServerConnection;

// The client keeps the library's proxy defaults: no proxy from the
// environment may stand between a test and its server.
class Http : public ::testing::Test {
 protected:
  // Runs before each test, so every request below starts with none of these proxy variables given
  // a value; the proxy test then sets http_proxy itself through env_.
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env_.set(name, std::nullopt);
    }
  }

  // Builds a request with only the URL filled in, so each test sets just the fields it checks and
  // leaves the rest at HttpRequest's own defaults.
  static HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
  }

  // env_ is what SetUp and the proxy test change variables through; dir_ is where tests write CA
  // certificates as PEM files, such as dir_ / "ca.pem".
  tarn::testing::ScopedEnv env_;
  tarn::testing::TempDir dir_;
};

// Gives each failure kind its name so a failed EXPECT_EQ prints a readable word rather than a
// number; a value outside the listed cases yields "?".
std::string kind_name(HttpFailure kind) {
  switch (kind) {
    case HttpFailure::setup: return "setup";
    case HttpFailure::refused: return "refused";
    case HttpFailure::no_answer: return "no_answer";
    case HttpFailure::read_error: return "read_error";
    case HttpFailure::over_cap: return "over_cap";
    case HttpFailure::aborted: return "aborted";
    case HttpFailure::head_refused: return "head_refused";
  }
  return "?";
}

// Writes a head and then `total` bytes of body, as long as the client reads.
test::ServerHandler endless_body(std::uint64_t total, bool announce_length) {
  // Captures total and announce_length by value, as the handler runs on the server's side after
  // this call has returned.
  return [=](const SeenRequest&, ServerConnection& conn) {
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    if (announce_length) head += "Content-Length: " + std::to_string(total) + "\r\n";
    // A failed write means the client has gone, so the handler stops instead of writing on into a
    // closed connection.
    if (!conn.write(head + "\r\n")) return;
    // Writes 64 KiB at a time and counts whole chunks: for 256 MiB that is exactly 4096 writes, if
    // the client keeps reading.
    const std::string chunk(65'536, 'x');
    for (std::uint64_t sent = 0; sent < total; sent += chunk.size()) {
      if (!conn.write(chunk)) return;
    }
  };
}

TEST_F(Http, ABodyPastTheCapStopsTheTransferWithoutReadingTheRest) {
  // 256 MiB of body is far past the 100 000-byte cap, so a client that read it all would both pass
  // the 5 s bound and let the server's written count grow past the 32 MiB bound below.
  constexpr std::uint64_t kTotal = 256ull << 20;
  struct Row {
    const char* name;
    bool tls;
    bool announce_length;
  };
  const test::TestCertificates certs = test::make_test_certificates();
  test::write_pem(dir_ / "ca.pem", certs.ca_cert);
  // Covers the cap being met while streaming over plain TCP and over TLS, and a head whose
  // Content-Length alone already passes the cap.
  for (const Row& row : {Row{"plain, read until close", false, false}, Row{"tls, read until close", true, false},
                         Row{"plain, announced length", false, true}}) {
    LoopbackServer server(endless_body(kTotal, row.announce_length),
                          row.tls ? std::optional(certs) : std::nullopt);
    HttpRequest request = get(server.base_url() + "/big");
    request.max_response_bytes = 100'000;
    if (row.tls) request.extra_ca_file = dir_ / "ca.pem";
    const auto started = std::chrono::steady_clock::now();
    const HttpResult result = perform_http(request);
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(kind_name(result.error().kind), "over_cap") << row.name;
    // The error still carries the status of the head, 200 here, as the head was read before the
    // cap was met.
    EXPECT_EQ(result.error().status, std::optional<std::uint16_t>(200)) << row.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << row.name;
    // What the kernel buffers on the way is all that may have left the server.
    EXPECT_LT(server.bytes_written(), 32ull << 20) << row.name;
  }
}

// The cap is inclusive: a 1000-byte body with a cap of 1000 is answered, and the same answer with
// a cap of 999 fails as over_cap.
TEST_F(Http, ABodyOfExactlyTheCapIsAnswered) {
  LoopbackServer server([](const SeenRequest&, ServerConnection& conn) {
    (void)conn.write(test::http_answer(200, std::string(1000, 'a')));
  });
  HttpRequest request = get(server.base_url() + "/");
  request.max_response_bytes = 1000;
  const HttpResult at_cap = perform_http(request);
  ASSERT_TRUE(at_cap) << at_cap.error().message;
  EXPECT_EQ(at_cap->body.size(), 1000u);
  request.max_response_bytes = 999;
  const HttpResult over = perform_http(request);
  ASSERT_FALSE(over);
  EXPECT_EQ(kind_name(over.error().kind), "over_cap");
}

TEST_F(Http, TheAbortFlagEndsAHangingTransferWithinAFifthOfASecond) {
  LoopbackServer server([](const SeenRequest&, ServerConnection& conn) { conn.wait_for_close(); });
  // Hanging before any answer, and after the head with the body still due.
  LoopbackServer half([](const SeenRequest&, ServerConnection& conn) {
    // Promises 10 bytes of body but sends only 3, then holds the connection open, so the client is
    // left waiting inside the body.
    if (conn.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")) conn.wait_for_close();
  });
  for (const auto* target : {&server, &half}) {
    const std::string name = target == &server ? "before the head" : "inside the body";
    // The flag is shared between the request and the setter thread; the client is expected to
    // notice it while the transfer hangs.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    HttpRequest request = get(target->base_url() + "/hang");
    request.abort = flag;
    std::chrono::steady_clock::time_point set_at;
    // Sleeps 300 ms so the transfer is already hanging, and records when the flag was set, so the
    // 200 ms bound is measured from the abort and not from the start.
    std::thread setter([&] {
      std::this_thread::sleep_for(300ms);
      set_at = std::chrono::steady_clock::now();
      flag->store(true);
    });
    const HttpResult result = perform_http(request);
    const auto ended = std::chrono::steady_clock::now();
    // Joining before reading set_at makes the setter thread's write to it visible here.
    setter.join();
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(kind_name(result.error().kind), "aborted") << name;
    EXPECT_LT(ended - set_at, 200ms) << name;
  }
}

TEST_F(Http, HttpsOnlyRefusesAPlainUrlBeforeConnecting) {
  LoopbackServer server([](const SeenRequest&, ServerConnection& conn) { (void)conn.write(test::http_answer(200, "ok")); });
  HttpRequest request = get(server.base_url() + "/");
  request.https_only = true;
  const HttpResult refused = perform_http(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(kind_name(refused.error().kind), "refused");
  EXPECT_EQ(server.connections(), 0) << "a refused request reached the server";

  // The same request with the flag off reaches the same server, showing the refusal came from the
  // flag alone.
  request.https_only = false;
  const HttpResult plain = perform_http(request);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->body, "ok");
}

// Two CAs with different names; the server's certificate comes from the first, so only that CA's
// file makes it trusted.
TEST_F(Http, ACertificateOfAnUnknownCaFailsUnlessThatCaIsGiven) {
  const test::TestCertificates certs = test::make_test_certificates("Tarn Test CA");
  const test::TestCertificates other = test::make_test_certificates("Another Test CA");
  test::write_pem(dir_ / "ca.pem", certs.ca_cert);
  test::write_pem(dir_ / "other.pem", other.ca_cert);
  LoopbackServer server([](const SeenRequest&, ServerConnection& conn) { (void)conn.write(test::http_answer(200, "tls")); },
                        certs);
  struct Row {
    const char* name;
    std::optional<std::filesystem::path> ca;
    bool https_only;
    bool passes;
  };
  const std::vector<Row> rows = {
      {"system roots only", std::nullopt, false, false},
      {"another CA's file", dir_ / "other.pem", false, false},
      {"the test CA's file", dir_ / "ca.pem", false, true},
      {"the test CA's file, https only", dir_ / "ca.pem", true, true},
  };
  for (const Row& row : rows) {
    HttpRequest request = get(server.base_url() + "/");
    request.extra_ca_file = row.ca;
    request.https_only = row.https_only;
    const HttpResult result = perform_http(request);
    // A certificate that is not trusted fails as no_answer, the same kind as an unreachable
    // server.
    ASSERT_EQ(result.ok(), row.passes) << row.name;
    if (row.passes) {
      EXPECT_EQ(result->body, "tls") << row.name;
    } else {
      EXPECT_EQ(kind_name(result.error().kind), "no_answer") << row.name;
    }
  }
}

// A 302 is handed back as the result, with its body and Location header, and the server sees
// exactly one request.
TEST_F(Http, ARedirectIsAnsweredAsItCameAndNeverFollowed) {
  LoopbackServer server([](const SeenRequest&, ServerConnection& conn) {
    (void)conn.write(test::http_answer(302, "moved", {{"Location", "/elsewhere"}}));
  });
  HttpRequest request = get(server.base_url() + "/start");
  request.method = "POST";
  request.body = "{}";
  const HttpResult result = perform_http(request);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 302);
  EXPECT_EQ(result->body, "moved");
  // Header lookup ignores case: "location" finds the Location header the server sent.
  EXPECT_EQ(result->header("location"), "/elsewhere");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/start");
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "{}");
}

// Each row must fail with the given kind and status within 5 s, and its message must be non-empty
// yet hold no piece of the URL.
TEST_F(Http, FailuresAreToldApartAndTheirTextsNeverCarryTheAddress) {
  const test::TestCertificates certs = test::make_test_certificates();
  LoopbackServer hang([](const SeenRequest&, ServerConnection& conn) { conn.wait_for_close(); });
  LoopbackServer short_body([](const SeenRequest&, ServerConnection& conn) {
    (void)conn.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
  });
  LoopbackServer slow_body([](const SeenRequest&, ServerConnection& conn) {
    if (conn.write("HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\nstart")) conn.wait_for_close();
  });
  LoopbackServer tls([](const SeenRequest&, ServerConnection& conn) { (void)conn.write(test::http_answer(200, "")); },
                     certs);
  // A port that nobody listens on.
  std::string closed;
  {
    // The server lives only in this block; its base URL is kept after it is destroyed, giving a
    // port with no listener.
    LoopbackServer gone([](const SeenRequest&, ServerConnection&) {});
    closed = gone.base_url();
  }
  // Every piece the loop below searches for in the error texts appears in this path.
  const std::string secret = "/secret-path/hunter2?token=sesame&email=a%40b.c";
  struct Row {
    const char* name;
    std::string url;
    std::string kind;
    std::optional<std::uint16_t> status;
    // Rows override these only where needed: "no answer before the deadline" keeps the 15 s
    // time-out and sets deadline, so only the 300 ms deadline can end it inside 5 s.
    std::chrono::milliseconds timeout = 15s;
    bool https_only = false;
    bool deadline = false;
  };
  // "body cut short" sends 10 of 100 promised bytes then closes, failing as read_error with status
  // 200; "body late past the time-out" keeps status 201 from its head.
  const std::vector<Row> rows = {
      {"connection refused", closed + secret, "no_answer", std::nullopt},
      {"untrusted certificate", tls.base_url() + secret, "no_answer", std::nullopt},
      {"no answer within the time-out", hang.base_url() + secret, "no_answer", std::nullopt, 300ms},
      {"no answer before the deadline", hang.base_url() + secret, "no_answer", std::nullopt, 15s, false, true},
      {"body cut short", short_body.base_url() + secret, "read_error", 200},
      {"body late past the time-out", slow_body.base_url() + secret, "read_error", 201, 300ms},
      {"plain http refused", hang.base_url() + secret, "refused", std::nullopt, 15s, true},
      {"not a url", "ht tp://hunter2 secret-path", "refused", std::nullopt},
      {"another scheme", "ftp://127.0.0.1" + secret, "refused", std::nullopt},
  };
  for (const Row& row : rows) {
    HttpRequest request = get(row.url);
    request.total_timeout = row.timeout;
    request.https_only = row.https_only;
    // Set just before the call, so the deadline falls 300 ms after the transfer starts.
    if (row.deadline) request.deadline = std::chrono::steady_clock::now() + 300ms;
    const auto started = std::chrono::steady_clock::now();
    const HttpResult result = perform_http(request);
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(kind_name(result.error().kind), row.kind) << row.name << ": " << result.error().message;
    EXPECT_EQ(result.error().status, row.status) << row.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << row.name;
    const std::string& text = result.error().message;
    EXPECT_FALSE(text.empty()) << row.name;
    for (const char* piece : {"hunter2", "secret-path", "sesame", "127.0.0.1", "a%40b"}) {
      EXPECT_EQ(text.find(piece), std::string::npos) << row.name << ": " << text;
    }
  }
}

TEST_F(Http, TheProxyChoiceDecidesWhetherTheEnvironmentsProxyIsUsed) {
  LoopbackServer proxy([](const SeenRequest&, ServerConnection& conn) { (void)conn.write(test::http_answer(200, "proxy")); });
  LoopbackServer server([](const SeenRequest&, ServerConnection& conn) { (void)conn.write(test::http_answer(200, "direct")); });
  // Points http_proxy at the second server, which answers "proxy" to anything it gets.
  env_.set("http_proxy", proxy.base_url());
  HttpRequest request = get(server.base_url() + "/x");
  const HttpResult by_default = perform_http(request);
  ASSERT_TRUE(by_default) << by_default.error().message;
  EXPECT_EQ(by_default->body, "proxy") << "the library's default reads http_proxy";
  // ProxyChoice::none sends the request straight to the server despite http_proxy.
  request.proxy = ProxyChoice::none;
  const HttpResult direct = perform_http(request);
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(direct->body, "direct");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // The proxy saw only the first request, and its target is the whole URL, as a forward proxy is
  // sent.
  EXPECT_EQ(proxy.requests()[0].target, server.base_url() + "/x");
}

TEST_F(Http, TheMethodHeadersAndBodyGoOutAsGiven) {
  LoopbackServer server([](const SeenRequest&, ServerConnection& conn) {
    (void)conn.write(test::http_answer(201, "made", {{"X-Answer", "yes"}}));
  });
  HttpRequest request = get(server.base_url() + "/things?a=1");
  request.method = "PUT";
  // Headers are given as whole "Name: value" lines; the server side looks them up
  // case-insensitively below.
  request.headers = {"Content-Type: application/json", "X-Extra: 1"};
  request.body = R"({"a":1})";
  const HttpResult result = perform_http(request);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->header("X-ANSWER"), "yes");
  EXPECT_EQ(result->header("X-Missing"), std::nullopt);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/things?a=1");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("x-extra"), "1");
  // The client must add no Expect header of its own to a request with a body.
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);
  EXPECT_EQ(seen[0].body, R"({"a":1})");
}

TEST_F(Http, SendHttpRunsTheTransferOffTheCallersThread) {
  LoopbackServer server([](const SeenRequest&, ServerConnection& conn) { (void)conn.write(test::http_answer(200, "async")); });
  // on_shell runs the awaitable from send_http to its end and hands back its HttpResult, so the
  // same checks apply as for perform_http.
  const HttpResult result = test::on_shell(send_http(get(server.base_url() + "/")));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->body, "async");
}

TEST_F(Http, APinnedNameNeedsNoResolverAndNoOtherAddressIsConnected) {
  const test::TestCertificates certs = test::make_test_certificates();
  test::write_pem(dir_ / "ca.pem", certs.ca_cert);
  LoopbackServer server([](const SeenRequest&, ServerConnection& conn) { (void)conn.write(test::http_answer(200, "ok")); },
                        certs);
  const std::string port = std::to_string(server.port());
  struct Row {
    const char* name;
    std::string url;
    std::vector<std::string> addresses;
    bool answered;
  };
  const std::vector<Row> rows = {
      {"a name no resolver knows, pinned to the server", "https://images.test:" + port + "/", {"::1", "127.0.0.1"}, true},
      {"another host than the pinned one, at an address not pinned", "https://127.0.0.1:" + port + "/", {"127.0.0.2"},
       false},
  };
  for (const Row& row : rows) {
    // Connections are counted before each row, as both rows use the same server.
    const int before = server.connections();
    HttpRequest request = get(row.url);
    request.extra_ca_file = dir_ / "ca.pem";
    request.pin = HostPin{"images.test", server.port(), row.addresses};
    const HttpResult result = perform_http(request);
    EXPECT_EQ(result.ok(), row.answered) << row.name << ": " << (result ? "" : result.error().message);
    EXPECT_EQ(server.connections() - before, row.answered ? 1 : 0) << row.name;
  }
  HttpRequest bad = get("https://images.test:" + port + "/");
  // A pin whose address list holds a name fails as setup.
  bad.pin = HostPin{"images.test", server.port(), {"images.test"}};
  const HttpResult refused = perform_http(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(kind_name(refused.error().kind), "setup") << "a pin holds numeric addresses only";
}

TEST_F(Http, TheHeadInspectorSeesTheFinalHeadBeforeAnyBody) {
  // The head declares a body that never comes: only a client that stops at
  // the head answers before the time limit.
  LoopbackServer server([](const SeenRequest& seen, ServerConnection& conn) {
    // /long declares 1001 bytes, one past the cap of 1000 set below; /short declares 10.
    const std::string length = seen.path == "/long" ? "1001" : "10";
    (void)conn.write("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 203 Fine\r\nX-Mark: a\r\nContent-Length: " + length +
                     "\r\n\r\n");
    // Holds the connection open with no body, so a client that waited for the body would run to
    // the 5 s time-out and fail the 3 s bound.
    conn.wait_for_close();
  });
  struct Row {
    const char* name;
    const char* path;
    bool accept;
    const char* kind;
  };
  for (const Row& row : {Row{"refused by the inspector", "/short", false, "head_refused"},
                         Row{"accepted, but the declared length passes the cap", "/long", true, "over_cap"}}) {
    std::vector<std::uint16_t> statuses;
    HttpRequest request = get(server.base_url() + row.path);
    request.total_timeout = 5s;
    request.max_response_bytes = 1000;
    // Records each status it is called with and answers the row's choice; returning false ends the
    // transfer as head_refused.
    request.inspect_head = [&](std::uint16_t status, const std::vector<HttpHeader>& headers) {
      statuses.push_back(status);
      EXPECT_TRUE(std::find(headers.begin(), headers.end(), HttpHeader{"X-Mark", "a"}) != headers.end()) << row.name;
      return row.accept;
    };
    const auto started = std::chrono::steady_clock::now();
    const HttpResult result = perform_http(request);
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(kind_name(result.error().kind), row.kind) << row.name;
    // The interim 100 Continue head is never passed to the inspector; only the final 203 is,
    // exactly once.
    EXPECT_EQ(statuses, std::vector<std::uint16_t>{203}) << row.name << ": the final head only, once";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << row.name;
  }
}

}  // namespace
}  // namespace tarn::net
