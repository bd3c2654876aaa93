// The trusted loopback client against listeners in this very process (whose
// identity the endpoint carries, so the proof can hold), impostor listeners
// that must never see a byte, and the stand-in research core.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "core/handshake.hpp"
#include "core/listener.hpp"
#include "core/loopback.hpp"
#include "core/process.hpp"
#include "core/runtime_trust.hpp"
#include "core/stderr.hpp"
#include "core/test_async.hpp"
#include "core/test_support.hpp"
#include "support/temp_env.hpp"

// Handed to posix_spawnp so the spawned sleep gets this process's environment.
extern char** environ;

namespace tarn::core::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using J = nlohmann::json;

const tarn::testing::PrivateDataHome private_data_home;

// The same 43-character token that endpoint_of_this_process uses; call checks that it never
// appears in an error text.
const std::string kToken = "tok_" + std::string(39, 'Q');  // 43 characters, like the core's

// The pid and start time of the test process, which every ScriptedListener shares, so endpoints
// built from it pass the process check; throws when they cannot be read.
ProcessIdentity own_identity() {
  auto identity = read_process_identity(::getpid());
  if (!identity) throw std::runtime_error(identity.error());
  return *identity;
}

// The default argument is evaluated on each call; passing another identity gives an endpoint whose
// recorded process is not the one listening, which the impostor and dead-process tests rely on.
CoreEndpoint tcp_endpoint(std::uint16_t port, ProcessIdentity identity = own_identity()) {
  CoreEndpoint endpoint;
  endpoint.token = kToken;
  endpoint.launch_id = "test-launch";
  endpoint.port = port;
  endpoint.pid = identity.pid;
  endpoint.start_time = identity.start_time;
  return endpoint;
}

CoreEndpoint socket_endpoint(const fs::path& path, ProcessIdentity identity = own_identity()) {
  // Built as a TCP endpoint with port 0 and then given the socket path; the client accepts only
  // port 0 URLs for such an endpoint, as the socket test shows.
  CoreEndpoint endpoint = tcp_endpoint(0, identity);
  endpoint.socket_path = path;
  return endpoint;
}

// Throws on text the parser refuses, so a typo in a test URL stops the test instead of showing up
// as a refused request.
url::Url parse_url(const std::string& text) {
  auto url = url::Url::parse(text);
  if (!url) throw std::runtime_error("bad test URL " + text);
  return std::move(url).value();
}

std::string url_for(const CoreEndpoint& endpoint, const std::string& target) {
  return "http://127.0.0.1:" + std::to_string(endpoint.port) + target;
}

// The defaults make Call{} a GET of /health with a 10 s deadline and the standard body limit;
// positional initialisers fill method, target, body and deadline in that order.
struct Call {
  std::string method = "GET";
  std::string target = "/health";
  std::optional<J> body;
  std::chrono::milliseconds deadline = 10s;
  std::uint64_t max_response_bytes = kMaxCoreBodyBytes;
};

// attempts is the last attempt number the client reported, and stays zero when it never began an
// attempt.
struct Outcome {
  Result<CoreHttpResponse> result;
  unsigned attempts = 0;
  std::chrono::milliseconds elapsed{};
};

// Runs one call on the host runtime. The error text never holds the token.
Outcome call(const CoreEndpoint& endpoint, const Call& c, std::optional<std::string> url_text = std::nullopt) {
  // The counter is shared and atomic because the client calls the callback on the host runtime; it
  // stores rather than adds, so it ends at the highest attempt number.
  auto attempts = std::make_shared<std::atomic<unsigned>>(0);
  std::function<void(unsigned)> count = [attempts](unsigned n) { attempts->store(n); };
  const auto started = std::chrono::steady_clock::now();
  // A given url_text replaces the URL built from the target, which lets validation cases aim at
  // hosts and ports the endpoint does not have.
  auto result = on_host(send_trusted_core_request(endpoint, c.method, parse_url(url_text.value_or(url_for(endpoint, c.target))),
                                                  c.body, c.deadline, c.max_response_bytes, count));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (!result) {
    // Every failing call in these tests also checks that the bearer token did not leak into the
    // message.
    EXPECT_THAT(result.error(), Not(HasSubstr(endpoint.token)));
  }
  return Outcome{std::move(result), attempts->load(), elapsed};
}

// head_lines must already end in CR LF, and the added CR LF closes the head: answer("HTTP/1.1 200
// OK\r\nContent-Length: 2\r\n", "ok") ends in "\r\n\r\nok".
std::string answer(std::string_view head_lines, std::string_view body) {
  return std::string(head_lines) + "\r\n" + std::string(body);
}

// A child with no listener of its own, and its identity.
struct Stranger {
  pid_t pid = -1;
  ProcessIdentity identity;
  // sleep 30 outlives every test; its identity is read right after spawning, and a failure to read
  // it throws.
  Stranger() {
    const char* argv[] = {"sleep", "30", nullptr};
    if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      throw std::runtime_error("spawn sleep");
    }
    auto id = read_process_identity(pid);
    if (!id) throw std::runtime_error(id.error());
    identity = *id;
  }
  ~Stranger() { end(); }
  // Kills and reaps the child, then sets pid to -1 so the destructor does nothing after an
  // explicit end.
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// ---- validation ----

TEST(CoreClient, InvalidRequestsNeverConnect) {
  ScriptedListener listener;
  listener.set_scripts({Script{Script::Read::request, answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", "")}});
  const CoreEndpoint endpoint = tcp_endpoint(listener.port());
  const std::string port = std::to_string(listener.port());
  // Copies of the endpoint that differ only in port, 80 and 0, each paired with a URL naming that
  // port below.
  CoreEndpoint port_80 = endpoint;
  port_80.port = 80;
  CoreEndpoint portless = endpoint;
  portless.port = 0;  // port 0 needs a socket path

  // The same endpoint with another token, for the token-shape cases.
  const auto with_token = [&](std::string token) {
    CoreEndpoint e = endpoint;
    e.token = std::move(token);
    return e;
  };
  // Every case breaks one rule of URL, method or token while the listener stands ready, so a
  // connection count of zero shows that each check comes before connecting.
  const struct {
    std::string name;
    CoreEndpoint endpoint;
    std::string method, url;
  } cases[] = {
      {"no port", endpoint, "GET", "http://127.0.0.1/health"},
      {"port 80 written out", port_80, "GET", "http://127.0.0.1:80/health"},
      {"another port", endpoint, "GET", "http://127.0.0.1:" + std::to_string(listener.port() + 1) + "/health"},
      {"port 0 without a socket", portless, "GET", "http://127.0.0.1:0/health"},
      {"user name", endpoint, "GET", "http://core@127.0.0.1:" + port + "/health"},
      {"password", endpoint, "GET", "http://:pw@127.0.0.1:" + port + "/health"},
      {"fragment", endpoint, "GET", "http://127.0.0.1:" + port + "/health#top"},
      {"localhost", endpoint, "GET", "http://localhost:" + port + "/health"},
      {"IPv6 loopback", endpoint, "GET", "http://[::1]:" + port + "/health"},
      {"https", endpoint, "GET", "https://127.0.0.1:" + port + "/health"},
      {"PATCH", endpoint, "PATCH", "http://127.0.0.1:" + port + "/health"},
      {"lower-case get", endpoint, "get", "http://127.0.0.1:" + port + "/health"},
      {"token of 31", with_token(std::string(31, 'a')), "GET", "http://127.0.0.1:" + port + "/health"},
      {"token of 257", with_token(std::string(257, 'a')), "GET", "http://127.0.0.1:" + port + "/health"},
      {"token with a dot", with_token(std::string(40, 'a') + "."), "GET", "http://127.0.0.1:" + port + "/health"},
      {"token with =", with_token(std::string(40, 'a') + "="), "GET", "http://127.0.0.1:" + port + "/health"},
  };
  for (const auto& c : cases) {
    Call request;
    request.method = c.method;
    const auto outcome = call(c.endpoint, request, c.url);
    ASSERT_FALSE(outcome.result.ok()) << c.name;
    EXPECT_EQ(outcome.result.error(), "Invalid trusted core request.") << c.name;
    // Zero attempts means the progress callback never ran, so the request was refused before the
    // first connect.
    EXPECT_EQ(outcome.attempts, 0u) << c.name;
  }
  EXPECT_EQ(listener.connections(), 0);

  // The limits themselves, and a query, are accepted.
  for (const std::string& token : {std::string(32, 'a'), std::string(256, '-'), std::string("A_z-09") + std::string(30, 'x')}) {
    // 32 and 256 characters are the accepted bounds, and letters, digits, '_' and '-' the accepted
    // characters; each call connects once, hence three connections.
    const auto outcome = call(with_token(token), Call{"GET", "/state?x=1&y=%20"});
    ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
    EXPECT_EQ(outcome.result->status, 200);
  }
  EXPECT_EQ(listener.connections(), 3);
  // The query string reaches the wire exactly as given, percent escape included.
  EXPECT_THAT(listener.received().front(), ::testing::StartsWith("GET /state?x=1&y=%20 HTTP/1.1\r\n"));
}

// ---- the exact request ----

TEST(CoreClient, SendsTheExactRequestBytes) {
  ScriptedListener listener;
  listener.set_scripts({Script{Script::Read::request, answer("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n", "{}")}});
  const CoreEndpoint endpoint = tcp_endpoint(listener.port());

  // nlohmann::json objects keep their keys sorted, so the body serialises with a before title
  // whatever order is written here.
  const auto posted = call(endpoint, Call{"POST", "/chat/sessions?b=2", J{{"title", "x"}, {"a", J::array({true, nullptr})}}});
  ASSERT_TRUE(posted.result.ok()) << posted.result.error();
  EXPECT_EQ(posted.result->status, 201);
  EXPECT_EQ(posted.result->body, "{}");
  const std::string body = R"({"a":[true,null],"title":"x"})";
  // Header order and spelling are fixed: Host with the listener's port, then Connection,
  // Authorization, Content-Type and Content-Length.
  EXPECT_EQ(listener.received().at(0),
            "POST /chat/sessions?b=2 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" + std::to_string(listener.port()) + "\r\n"
            "Connection: close\r\n"
            "Authorization: Bearer " + kToken + "\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n"
            "\r\n" + body);

  // A call without a body still sends the JSON content type and a zero length.
  const auto got = call(endpoint, Call{"DELETE", "/profile"});
  ASSERT_TRUE(got.result.ok()) << got.result.error();
  EXPECT_EQ(listener.received().at(1),
            "DELETE /profile HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(listener.port()) +
                "\r\nConnection: close\r\nAuthorization: Bearer " + kToken +
                "\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n");
}

TEST(CoreClient, SocketEndpointUsesPortZeroAndItsOwnPeerProof) {
  TempDir dir;
  const fs::path path = dir.path() / "core.sock";
  ScriptedListener listener(path);
  listener.set_scripts({Script{Script::Read::request, answer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n", "true")}});
  const CoreEndpoint endpoint = socket_endpoint(path);

  // A socket endpoint is addressed at port 0 and the Host header repeats it; {"name":"n"} is 12
  // bytes.
  const auto outcome = call(endpoint, Call{"PUT", "/profile", J{{"name", "n"}}}, "http://127.0.0.1:0/profile");
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
  EXPECT_EQ(outcome.result->body, "true");
  EXPECT_EQ(listener.received().at(0),
            "PUT /profile HTTP/1.1\r\nHost: 127.0.0.1:0\r\nConnection: close\r\nAuthorization: Bearer " + kToken +
                "\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"name\":\"n\"}");

  // A socket endpoint is addressed with port 0 and nothing else.
  const auto wrong = call(endpoint, Call{}, "http://127.0.0.1:8080/health");
  EXPECT_EQ(wrong.result.error(), "Invalid trusted core request.");
  // Still one connection: the URL with port 8080 was refused before connecting.
  EXPECT_EQ(listener.connections(), 1);
}

// ---- the answer ----

TEST(CoreClient, ResponseTable) {
  const std::string filler_name = "X-Fill: ";
  // Status line + filler line + closing CR LF of exactly `total` bytes.
  const auto head_of_size = [&](std::size_t total) {
    const std::string status = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    const std::size_t filler = total - status.size() - 2 - filler_name.size() - 2;
    return status + filler_name + std::string(filler, 'f') + "\r\n\r\n";
  };
  ASSERT_EQ(head_of_size(65536).size(), 65536u);

  // A case with a status expects success, with that status and text as the body; a case without
  // one expects text as the exact error. The head cases straddle 65,536 bytes by one, and the 64
  // MiB case passes the largest limit so only the client's own cap can refuse it.
  const struct {
    std::string name;
    std::string raw;
    std::uint64_t limit;
    std::optional<int> status;  // none: expect `text` as the error
    std::string text;           // the body, or the error
  } cases[] = {
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", kMaxCoreBodyBytes, 200, ""},
      {"HTTP/1.0, extra words, bytes after the body", "HTTP/1.0 404 Not Found Here\r\nContent-Length: 2\r\n\r\nnoMORE",
       kMaxCoreBodyBytes, 404, "no"},
      {"plus sign", "HTTP/1.1 200 OK\r\ncontent-length: +5\r\n\r\nhello", kMaxCoreBodyBytes, 200, "hello"},
      {"spaces around the length", "HTTP/1.1 400 Bad\r\nCONTENT-LENGTH:  5 \r\n\r\nhello", kMaxCoreBodyBytes, 400,
       "hello"},
      {"status with a plus", "HTTP/1.1 +201 Created\r\nContent-Length: 0\r\n\r\n", kMaxCoreBodyBytes, 201, ""},
      {"limit reached exactly", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 5, 200, "hello"},
      {"head of exactly 65,536 bytes", head_of_size(65536), kMaxCoreBodyBytes, 200, ""},
      {"head of 65,537 bytes", head_of_size(65537), kMaxCoreBodyBytes, std::nullopt,
       "Invalid or oversized core response header."},
      {"one line over the limit", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", kMaxCoreBodyBytes,
       std::nullopt, "Invalid or oversized core response header."},
      {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", kMaxCoreBodyBytes, std::nullopt,
       "Invalid or oversized core response header."},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", kMaxCoreBodyBytes, std::nullopt,
       "Invalid or oversized core response header."},
      {"not UTF-8", "HTTP/1.1 200 OK\r\nX: \xff\r\nContent-Length: 0\r\n\r\n", kMaxCoreBodyBytes, std::nullopt,
       "Invalid core response header."},
      {"header without colon", "HTTP/1.1 200 OK\r\nContent-Length 0\r\n\r\n", kMaxCoreBodyBytes, std::nullopt,
       "Invalid core response header."},
      {"empty status line", "\r\n", kMaxCoreBodyBytes, std::nullopt, "Missing core response status."},
      {"blank status line", " \r\nContent-Length: 0\r\n\r\n", kMaxCoreBodyBytes, std::nullopt,
       "Invalid core HTTP version."},
      {"HTTP/2", "HTTP/2 200\r\nContent-Length: 0\r\n\r\n", kMaxCoreBodyBytes, std::nullopt,
       "Invalid core HTTP version."},
      {"lower-case version", "http/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", kMaxCoreBodyBytes, std::nullopt,
       "Invalid core HTTP version."},
      {"status 099", "HTTP/1.1 099 Low\r\nContent-Length: 0\r\n\r\n", kMaxCoreBodyBytes, std::nullopt,
       "Invalid core response status."},
      {"status 600", "HTTP/1.1 600 High\r\nContent-Length: 0\r\n\r\n", kMaxCoreBodyBytes, std::nullopt,
       "Invalid core response status."},
      {"no status", "HTTP/1.1\r\nContent-Length: 0\r\n\r\n", kMaxCoreBodyBytes, std::nullopt,
       "Invalid core response status."},
      {"status 302", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n",
       kMaxCoreBodyBytes, std::nullopt, "Core redirects are refused."},
      {"transfer encoding identity", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 0\r\n\r\n",
       kMaxCoreBodyBytes, std::nullopt, "Unexpected core transfer encoding."},
      {"chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", kMaxCoreBodyBytes,
       std::nullopt, "Unexpected core transfer encoding."},
      {"two equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}", kMaxCoreBodyBytes,
       std::nullopt, "Duplicate core response length."},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\n{}", kMaxCoreBodyBytes, std::nullopt,
       "Invalid core response length."},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\n{}", kMaxCoreBodyBytes, std::nullopt,
       "Invalid core response length."},
      {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n", kMaxCoreBodyBytes,
       std::nullopt, "Invalid core response length."},
      {"name with a space before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\n{}", kMaxCoreBodyBytes,
       std::nullopt, "Core response has no bounded length."},
      {"no length", "HTTP/1.1 200 OK\r\n\r\n{}", kMaxCoreBodyBytes, std::nullopt,
       "Core response has no bounded length."},
      {"above the caller's limit", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhello!", 5, std::nullopt,
       "Core response is too large."},
      {"above 64 MiB", "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n", ~std::uint64_t{0}, std::nullopt,
       "Core response is too large."},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", kMaxCoreBodyBytes, std::nullopt,
       "Incomplete core response."},
  };
  for (const auto& c : cases) {
    ScriptedListener listener;
    // A fresh listener for each case, which reads the request and then writes the raw bytes.
    listener.set_scripts({Script{Script::Read::request, c.raw}});
    Call request{"POST", "/planning", J::object()};
    request.max_response_bytes = c.limit;
    const auto outcome = call(tcp_endpoint(listener.port()), request);
    if (c.status) {
      ASSERT_TRUE(outcome.result.ok()) << c.name << ": " << outcome.result.error();
      EXPECT_EQ(outcome.result->status, *c.status) << c.name;
      EXPECT_EQ(outcome.result->body, c.text) << c.name;
    } else {
      ASSERT_FALSE(outcome.result.ok()) << c.name;
      EXPECT_EQ(outcome.result.error(), c.text) << c.name;
    }
    // All cases use POST, and neither success nor any of these failures makes the client connect a
    // second time.
    EXPECT_EQ(listener.connections(), 1) << c.name << ": never repeated";
  }
}

TEST(CoreClient, HeadParserRefusesBeforeAnyBodyIsRead) {
  // The pure reader behind the table above, with the stored head as it comes.
  const auto head = parse_core_response_head("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n", 6);
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error(), "Core response is too large.");
  // Tabs around the value, a plus sign, a lower-case name and status 599 are all accepted.
  const auto fine = parse_core_response_head("HTTP/1.1 599 X\r\nX-A: 1\r\ncontent-length:\t+7\t\r\n", 7);
  ASSERT_TRUE(fine.ok()) << fine.error();
  EXPECT_EQ(fine->status, 599);
  EXPECT_EQ(fine->content_length, 7u);
}

TEST(CoreClient, BodiesThatCannotBeSentWriteNothing) {
  ScriptedListener listener;
  // The listener only reads until the client closes, recording whatever arrives.
  listener.set_scripts({Script{Script::Read::until_closed, ""}});
  const CoreEndpoint endpoint = tcp_endpoint(listener.port());
  // "\xff" is not UTF-8, so this body cannot be serialised.
  const auto invalid = call(endpoint, Call{"POST", "/flags", J{{"x", "\xff"}}});
  EXPECT_EQ(invalid.result.error(), "Invalid core request body.");
  // Serialised, the string gains two quotes, so the body comes to one byte over kMaxCoreBodyBytes.
  const auto huge = call(endpoint, Call{"POST", "/flags", J(std::string(kMaxCoreBodyBytes - 1, 'a'))});
  EXPECT_EQ(huge.result.error(), "Core request body is too large.");
  // Each call made one attempt and connected, yet neither connection received a byte: both bodies
  // were refused after connecting and before writing.
  EXPECT_EQ(invalid.attempts + huge.attempts, 2u);
  // The listener records a slot only after the client closes, so the test waits for both.
  ASSERT_TRUE(eventually([&] { return listener.received().size() == 2; }, 5s));
  EXPECT_EQ(listener.bytes_received(), 0u);
}

// ---- retries and the deadline ----

std::uint16_t unused_port() {
  // Binds a free port, and the listener's destructor closes it again, so connects to that port are
  // expected to be refused.
  ScriptedListener probe;
  return probe.port();  // closed again when `probe` goes
}

TEST(CoreClient, RetryMatrix) {
  {  // Refused connects: any method, six attempts and no seventh.
    const std::uint16_t port = unused_port();
    for (const char* method : {"POST", "GET"}) {
      // Refused connects are repeated for POST just as for GET.
      const auto outcome = call(tcp_endpoint(port), Call{method, "/health"});
      EXPECT_EQ(outcome.result.error(), "Could not connect to the core.") << method;
      EXPECT_EQ(outcome.attempts, 6u) << method;
      // Five back-offs of at least 10, 20, 30, 40 and 50 ms.
      EXPECT_GE(outcome.elapsed, 150ms) << method;
    }
    // A socket path where nothing was bound fails the same way, after six attempts.
    TempDir dir;
    const auto over_socket = call(socket_endpoint(dir.path() / "core.sock"), Call{}, "http://127.0.0.1:0/health");
    EXPECT_EQ(over_socket.result.error(), "Could not connect to the core.");
    EXPECT_EQ(over_socket.attempts, 6u);
  }
  {  // Closed before any answer byte: a GET is repeated, a POST is not.
    ScriptedListener listener;
    // The listener reads each request and closes without answering, so no answer byte ever
    // arrives.
    listener.set_scripts({Script{Script::Read::request, ""}});
    const auto get = call(tcp_endpoint(listener.port()), Call{"GET", "/state"});
    EXPECT_EQ(get.result.error(), "Invalid or oversized core response header.");
    EXPECT_EQ(get.attempts, 6u);
    // Six connections for the six GET attempts; the POST below adds only one.
    EXPECT_EQ(listener.connections(), 6);
    const auto post = call(tcp_endpoint(listener.port()), Call{"POST", "/state"});
    EXPECT_EQ(post.result.error(), "Invalid or oversized core response header.");
    EXPECT_EQ(post.attempts, 1u);
    EXPECT_EQ(listener.connections(), 7);
  }
  {  // A GET that fails twice before any byte, then succeeds.
    ScriptedListener listener;
    // Scripts 0 and 1 close without answering and script 2, the last, answers, so the third
    // attempt succeeds.
    listener.set_scripts({Script{Script::Read::request, ""}, Script{Script::Read::request, ""},
                          Script{Script::Read::request, answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "ok")}});
    const auto outcome = call(tcp_endpoint(listener.port()), Call{"GET", "/state"});
    ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
    EXPECT_EQ(outcome.result->body, "ok");
    EXPECT_EQ(outcome.attempts, 3u);
  }
  {  // The body is written once and every attempt sends it whole.
    ScriptedListener listener;
    listener.set_scripts({Script{Script::Read::request, ""}, Script{Script::Read::request, ""},
                          Script{Script::Read::request, answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "ok")}});
    // The body serialises to {"a":"x","b":1}, 15 bytes, and each of the three connections must
    // receive it whole.
    const auto outcome = call(tcp_endpoint(listener.port()), Call{"GET", "/state", J{{"b", 1}, {"a", "x"}}});
    ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
    EXPECT_EQ(outcome.attempts, 3u);
    const auto received = listener.received();
    ASSERT_EQ(received.size(), 3u);
    for (std::size_t i = 0; i < received.size(); ++i) {
      EXPECT_THAT(received[i], ::testing::HasSubstr("\r\nContent-Length: 15\r\n\r\n")) << "attempt " << i + 1;
      EXPECT_THAT(received[i], ::testing::EndsWith("\r\n\r\n{\"a\":\"x\",\"b\":1}")) << "attempt " << i + 1;
    }
  }
  {  // Once a head line was stored, even a GET is not repeated.
    ScriptedListener listener;
    // The status line arrives but no blank line follows before the close, so part of the response
    // was already read and the GET is not repeated.
    listener.set_scripts({Script{Script::Read::request, "HTTP/1.1 200 OK\r\n"}});
    const auto outcome = call(tcp_endpoint(listener.port()), Call{"GET", "/state"});
    EXPECT_EQ(outcome.result.error(), "Invalid or oversized core response header.");
    EXPECT_EQ(outcome.attempts, 1u);
  }
}

TEST(CoreClient, RetryRulesAndBackOff) {
  const struct {
    // Each row asks whether an error of this class, after this attempt, leads to another attempt;
    // attempt 6 ends even any_method, which caps a call at six attempts.
    RetryClass retry;
    const char* method;
    unsigned attempt;
    bool repeated;
  } cases[] = {
      {RetryClass::any_method, "POST", 1, true}, {RetryClass::any_method, "GET", 5, true},
      {RetryClass::any_method, "GET", 6, false}, {RetryClass::get_only, "GET", 1, true},
      {RetryClass::get_only, "POST", 1, false},  {RetryClass::get_only, "DELETE", 1, false},
      {RetryClass::get_only, "GET", 6, false},   {RetryClass::never, "GET", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_retry_core_request(CoreExchangeError{c.retry, "x"}, c.method, c.attempt), c.repeated)
        << c.method << " " << c.attempt;
  }
  // The cases fit 10·n ms plus the second argument modulo 30·n: for n = 2 and 59 that is 20 + 59 =
  // 79 ms, and for n = 1 and 30 it is 10 + 0 = 10 ms.
  EXPECT_EQ(core_retry_delay(1, 0), 10ms);
  EXPECT_EQ(core_retry_delay(1, 29), 39ms);
  EXPECT_EQ(core_retry_delay(1, 30), 10ms);
  EXPECT_EQ(core_retry_delay(2, 59), 79ms);
  // Even with the largest 64-bit value, the modulo keeps the fifth delay between 50 and 199 ms.
  EXPECT_EQ(core_retry_delay(5, ~std::uint64_t{0}), std::chrono::milliseconds(50 + (~std::uint64_t{0} % 150)));
}

TEST(CoreClient, DeadlineCoversBackOffAndASlowBody) {
  {  // During the back-off between refused connects.
    // A 25 ms deadline ends the call inside the refused-connect back-offs, before the sixth
    // attempt.
    const auto outcome = call(tcp_endpoint(unused_port()), Call{"GET", "/health", std::nullopt, 25ms});
    EXPECT_EQ(outcome.result.error(), "The core request exceeded its deadline.");
    EXPECT_LT(outcome.attempts, 6u);
    EXPECT_LT(outcome.elapsed, 1s);
  }
  {  // A body that stops coming: the call ends at the deadline and the
     // connection is closed at once.
    ScriptedListener listener;
    // The head promises 10 bytes but only 3 follow, and the 5 s linger keeps the connection open
    // while the listener times the client's close.
    listener.set_scripts({Script{Script::Read::request, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nslo", 5s}});
    const auto outcome = call(tcp_endpoint(listener.port()), Call{"GET", "/health", std::nullopt, 300ms});
    EXPECT_EQ(outcome.result.error(), "The core request exceeded its deadline.");
    EXPECT_GE(outcome.elapsed, 300ms);
    EXPECT_LT(outcome.elapsed, 1500ms);
    ASSERT_TRUE(eventually([&] { return listener.close_seen_after().has_value(); }, 3s));
    // The close came long before the linger ran out, so the client closed the connection itself at
    // its deadline.
    EXPECT_LT(*listener.close_seen_after(), 1500ms);
    // A GET cut off by its deadline is not repeated.
    EXPECT_EQ(listener.connections(), 1);
  }
}

// ---- the listener proof's table ----

// One line of /proc/<pid>/net/tcp: sl, local and remote address, state, the
// queues and timers, uid, timeout, inode and the rest.
std::string tcp_line(const std::string& local, const std::string& remote, const std::string& state,
                     const std::string& inode) {
  // Only local, remote, state and inode vary; the remaining fields are fixed values in the table's
  // column layout.
  return "   3: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000  1000        0 " +
         inode + " 1 0000000000000000 20 4 30 10 -1\n";
}

TEST(CoreClient, ListenerProofTable) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string core = "0100007F:1F90";  // 127.0.0.1:8080, the core's port
  const std::string ours = "0100007F:C350";  // 127.0.0.1:50000, our end
  const std::string listening = tcp_line(core, "00000000:0000", "0A", "4241");
  const std::set<std::string> held = {"4241", "4242"};  // the core's sockets
  // Each table is judged with held as the core's sockets, the core at port 8080 and our end at
  // 50000. By these rows, a line proves the connection only when local and remote match those ends
  // in that direction, its state is 01 and its inode is held. An earlier non-matching line of the
  // same pair does not stop a later match.
  const struct {
    const char* name;
    std::string table;
    bool proved;
  } rows[] = {
      {"match", header + listening + tcp_line(core, ours, "01", "4242"), true},
      {"match without a header", tcp_line(core, ours, "01", "4242"), true},
      {"wrong remote (our) port", header + listening + tcp_line(core, "0100007F:C351", "01", "4242"), false},
      {"wrong local (core) port", header + tcp_line("0100007F:1F91", ours, "01", "4242"), false},
      {"another loopback address", header + tcp_line("0200007F:1F90", ours, "01", "4242"), false},
      {"state other than 01 (TIME_WAIT)", header + listening + tcp_line(core, ours, "06", "4242"), false},
      {"an old TIME_WAIT of the same pair before it",
       header + tcp_line(core, ours, "06", "0") + listening + tcp_line(core, ours, "01", "4242"), true},
      {"state other than 01 (LISTEN)", header + tcp_line(core, ours, "0A", "4242"), false},
      {"socket inode not held by the core", header + listening + tcp_line(core, ours, "01", "9999"), false},
      {"our own end of the connection", header + tcp_line(ours, core, "01", "4242"), false},
      {"line cut before the inode", header + "   3: " + core + " " + ours + " 01 00000000:00000000 00:00000000\n",
       false},
      {"only the listener", header + listening, false},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(tcp_table_shows_core_connection(row.table, held, 8080, 50000), row.proved) << row.name;
  }
}

TEST(CoreClient, ListenerProofPauses) {
  using std::chrono::microseconds;
  // Each row gives the pause after a number of failed tries; the values double from 50 µs and stop
  // at 10 ms, so 50·2^7 = 6400 µs follows the eighth, while the ninth's 12,800 µs is held to
  // 10,000.
  const struct {
    const char* name;
    unsigned failed_tries;
    microseconds pause;
  } rows[] = {
      {"after the first try", 1, microseconds(50)},
      {"after the second", 2, microseconds(100)},
      {"after the eighth", 8, microseconds(6400)},
      {"after the ninth", 9, microseconds(10000)},
      {"after the last but one", kMaxListenerProofTries - 1, microseconds(10000)},
  };
  for (const auto& row : rows) EXPECT_EQ(listener_proof_pause(row.failed_tries), row.pause) << row.name;
  // The sum of every pause between tries must stay within one second but exceed 0.9 s.
  microseconds total{0};
  for (unsigned tries = 1; tries < kMaxListenerProofTries; ++tries) total += listener_proof_pause(tries);
  // A core slow to accept keeps most of its second; the proof never waits longer.
  EXPECT_GT(total, microseconds(900'000)) << "all pauses";
  EXPECT_LE(total, microseconds(1'000'000)) << "all pauses";
}

// ---- impostors: nothing is ever written to them ----

TEST(CoreClient, ListenerOfAnotherProcessOverTcpNeverSeesAByte) {
  Stranger stranger;  // the recorded core, which listens nowhere
  ScriptedListener impostor;
  impostor.set_scripts({Script{Script::Read::until_closed, ""}});
  // The endpoint names the sleeping child as the core while the listener belongs to this process,
  // so the peer proof cannot hold.
  const auto outcome = call(tcp_endpoint(impostor.port(), stranger.identity), Call{"GET", "/health"});
  EXPECT_EQ(outcome.result.error(), "The connected listener is not the expected core; credentials were withheld.");
  EXPECT_EQ(outcome.attempts, 1u);
  EXPECT_GE(outcome.elapsed, 900ms) << "a hundred tries, 10 ms apart";
  EXPECT_LT(outcome.elapsed, 5s);
  // A single slot with zero bytes shows the connection was made and then closed without a write.
  ASSERT_TRUE(eventually([&] { return impostor.received().size() == 1; }, 5s));
  EXPECT_EQ(impostor.connections(), 1);
  EXPECT_EQ(impostor.bytes_received(), 0u);
}

TEST(CoreClient, ListenerOfAnotherProcessOverASocketNeverSeesAByte) {
  Stranger stranger;
  TempDir dir;
  ScriptedListener impostor(dir.path() / "core.sock");
  impostor.set_scripts({Script{Script::Read::until_closed, ""}});
  // Even a POST to /shutdown writes nothing when the peer is not the recorded process.
  const auto outcome = call(socket_endpoint(dir.path() / "core.sock", stranger.identity), Call{"POST", "/shutdown"},
                            "http://127.0.0.1:0/shutdown");
  EXPECT_EQ(outcome.result.error(), "The connected listener is not the expected core; credentials were withheld.");
  EXPECT_LT(outcome.elapsed, 800ms) << "no second try over a socket, unlike the ~1 s of TCP tries";
  ASSERT_TRUE(eventually([&] { return impostor.received().size() == 1; }, 5s));
  EXPECT_EQ(impostor.bytes_received(), 0u);
}

TEST(CoreClient, ReplacedOrDeadProcessIsNeverConnected) {
  ScriptedListener listener;
  listener.set_scripts({Script{Script::Read::until_closed, ""}});
  ProcessIdentity replaced = own_identity();
  replaced.start_time += 1;  // our pid, but another start: a reused pid
  // The process check fails before connecting: one attempt is counted and no connection is made.
  const auto outcome = call(tcp_endpoint(listener.port(), replaced), Call{"GET", "/health"});
  EXPECT_EQ(outcome.result.error(), "The expected core process is unavailable.");
  EXPECT_EQ(outcome.attempts, 1u);

  Stranger stranger;
  const ProcessIdentity gone = stranger.identity;
  // Killed and reaped, so the recorded pid and start time no longer name a live process.
  stranger.end();
  const auto dead = call(tcp_endpoint(listener.port(), gone), Call{"GET", "/health"});
  EXPECT_EQ(dead.result.error(), "The expected core process is unavailable.");
  EXPECT_EQ(dead.attempts, 1u);

  TempDir dir;
  // Created with the default script, and never connected, as the count below shows.
  ScriptedListener over_socket(dir.path() / "core.sock");
  const auto by_socket = call(socket_endpoint(dir.path() / "core.sock", replaced), Call{}, "http://127.0.0.1:0/health");
  EXPECT_EQ(by_socket.result.error(), "The expected core process is unavailable.");

  EXPECT_EQ(listener.connections(), 0);
  EXPECT_EQ(over_socket.connections(), 0);
  // is_same_process matches the pid together with the start time: the altered start time and the
  // ended child both fail, while this process passes.
  EXPECT_FALSE(is_same_process(replaced));
  EXPECT_FALSE(is_same_process(gone));
  EXPECT_TRUE(is_same_process(own_identity()));
}

// ---- the stand-in research core, a process of its own ----

struct LaunchedStandIn {
  // dir is declared before root and data because their initialisers read dir.path(); reordering
  // these members would read an unbuilt TempDir.
  TempDir dir;
  fs::path root = dir.path() / "runtime";
  fs::path data = dir.path() / "data";
  std::optional<CoreChild> child;
  std::optional<StderrPump> pump;
  CoreEndpoint endpoint;

  // Launch order: build the runtime and keep its digest, write the scenario, resolve the command
  // against that digest and spawn it. Then read the child's identity, start the stderr pump, and
  // read the handshake from stdout within 10 s. Finally hand stdout to the drain and build the
  // endpoint from the handshake, launch id and identity.
  explicit LaunchedStandIn(const J& scenario) {
    const std::string digest = make_runtime(root);
    fs::create_directories(data / "run");
    write_scenario(data, scenario);
    auto command = resolve_research_runtime(root, "test-launch", trust_in(digest));
    if (!command) throw std::runtime_error(command.error().message);
    auto spawned = spawn_core_process(CoreLaunch{command->program, command->args, root, data, fs::path("/home/tester")});
    if (!spawned) throw std::runtime_error(spawned.error());
    child.emplace(std::move(spawned).value());
    auto identity = read_process_identity(child->pid());
    if (!identity) throw std::runtime_error(identity.error());
    pump.emplace(pump_core_stderr(async::host_runtime().executor(), child->take_stderr(), std::make_shared<StderrRing>()));
    UniqueFd out = child->take_stdout();
    auto handshake = on_host(read_core_handshake(out, 10s));
    if (!handshake) throw std::runtime_error(std::string(handshake_failure_name(handshake.error())));
    // Once the handshake is read, the rest of stdout goes to drain_core_stdout on the host
    // executor.
    drain_core_stdout(async::host_runtime().executor(), std::move(out));
    endpoint = make_core_endpoint(std::move(handshake).value(), "test-launch", *identity);
  }
  ~LaunchedStandIn() {
    // Nothing to clean up when the launch never produced a child.
    if (!child) return;
    (void)on_host(kill_core_process_group(child->pid(), *child));
    if (pump) {
      // The pump is moved out and the optional emptied first, so close_core_stderr receives sole
      // ownership of it.
      StderrPump p = std::move(*pump);
      pump.reset();
      (void)on_host(close_core_stderr(std::move(p)));
    }
  }
};

void exchange_with_stand_in(LaunchedStandIn& core, const std::string& base) {
  // The core echoes method, path, query and parsed body; the query keeps its order b=2&a=1.
  const auto echoed = on_host(send_trusted_core_request(core.endpoint, "POST", parse_url(base + "/news/feed?b=2&a=1"),
                                                        J{{"feeds", J::array({"x"})}}, 10s, kMaxCoreBodyBytes));
  ASSERT_TRUE(echoed.ok()) << echoed.error();
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(J::parse(echoed->body),
            J({{"method", "POST"}, {"path", "/news/feed"}, {"query", "b=2&a=1"}, {"body", {{"feeds", {"x"}}}}}));

  // A wrong token reaches a proved core and is refused by it, not by us.
  CoreEndpoint wrong = core.endpoint;
  // A well-formed token that is not the core's passes the client's checks and the proof, so the
  // answer is the core's own 401, returned as a success.
  wrong.token = std::string(43, 'x');
  const auto refused = on_host(send_trusted_core_request(wrong, "GET", parse_url(base + "/state"), std::nullopt, 10s,
                                                         kMaxCoreBodyBytes));
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(refused->status, 401);

  // Once shutdown answers 200 the child exits by itself, and wait_exit is awaited before the
  // destructor's kill runs.
  const auto shutdown = on_host(send_trusted_core_request(core.endpoint, "POST", parse_url(base + "/shutdown"),
                                                          std::nullopt, 4s, kMaxCoreBodyBytes));
  ASSERT_TRUE(shutdown.ok()) << shutdown.error();
  EXPECT_EQ(shutdown->status, 200);
  const auto exit = on_host(core.child->wait_exit());
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(*exit, (ChildExit{false, 0}));
}

TEST(CoreClient, TalksToTheLaunchedStandInOverTcp) {
  LaunchedStandIn core(J::object());
  // A TCP handshake must give a nonzero port for the URL below.
  ASSERT_NE(core.endpoint.port, 0);
  exchange_with_stand_in(core, "http://127.0.0.1:" + std::to_string(core.endpoint.port));
}

TEST(CoreClient, TalksToTheLaunchedStandInOverItsSocket) {
  // The scenario asks for a socket handshake, so the endpoint carries a socket path and its URLs
  // use port 0.
  LaunchedStandIn core(J{{"handshake", "socket"}});
  ASSERT_TRUE(core.endpoint.socket_path.has_value());
  exchange_with_stand_in(core, "http://127.0.0.1:0");
}

}  // namespace
}  // namespace tarn::core::test
