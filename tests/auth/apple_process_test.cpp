// The Apple sign-in across two processes on a private session bus: the first
// launch has started an attempt, a second launch with the finishing link
// hands it over and ends, and the first completes the sign-in with the fake
// account server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/apple_sign_in.hpp"
#include "shell/desktop_support.hpp"
#include "support/fake_account_server.hpp"
#include "support/temp_env.hpp"

namespace tarn::auth {
namespace {

using namespace std::chrono_literals;
using testing::Child;

// One private data home for every test in this file, kept for the whole run of the test program.
const testing::PrivateDataHome kDataHome;
// TARN_APPLE_PROBE is a compile-time definition naming the probe program that each child runs.
constexpr const char* kProbe = TARN_APPLE_PROBE;

// The first line that begins with `prefix` (its remainder), within `limit`.
std::optional<std::string> line_after(Child& child, std::string_view prefix, std::chrono::milliseconds limit) {
  // One deadline covers every line read, so many lines that don't match can't stretch the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The time left is recomputed on each pass and handed to next_line as its own limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = child.next_line(left);
    // When next_line gives nothing, the search ends at once with no answer.
    if (!line) return std::nullopt;
    if (line->starts_with(prefix)) return line->substr(prefix.size());
  }
  return std::nullopt;
}

// Returns the raw, undecoded value by walking from '?' to each '&'. For "x?state=ab&nonce=cd", key
// "state" gives "ab", because the piece's '&' at 8 minus the needle's 6 leaves 2 characters. Key
// "nonce" gives "cd", because npos minus 6 still runs past the end. A missing key gives "".
std::string query_value(std::string_view address, std::string_view key) {
  const std::string needle = std::string(key) + "=";
  for (std::size_t at = address.find('?'); at != std::string_view::npos; at = address.find('&', at + 1)) {
    const std::string_view piece = address.substr(at + 1);
    if (piece.starts_with(needle)) return std::string(piece.substr(needle.size(), piece.find('&') - needle.size()));
  }
  return "";
}

TEST(AppleProcesses, ASecondLaunchHandsTheLinkToTheFirstWhichCompletesTheSignIn) {
  testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  test::FakeAccountServer server;
  // Every proxy variable is set empty for both children, so their requests reach the local server
  // directly.
  const std::map<std::string, std::string> no_proxy = {
      {"http_proxy", ""}, {"https_proxy", ""}, {"all_proxy", ""}, {"HTTPS_PROXY", ""}, {"ALL_PROXY", ""}};
  auto first_env = no_proxy;
  // Only the first launch is told the server's address, so only the first starts a sign-in.
  first_env["TARN_APPLE_PROBE_SERVER"] = server.base();

  Child first({kProbe}, first_env);
  const auto address = line_after(first, "authorize ", 60s);
  ASSERT_TRUE(address.has_value()) << "the first launch never opened the authorize address";
  // The remainder must be empty, so the start's answer was exactly "started".
  ASSERT_EQ(line_after(first, "started", 10s), "");
  const std::string state = query_value(*address, "state");
  const std::string digest = query_value(*address, "nonce");
  // The state is 48 characters and the nonce digest 64, as the start draws them.
  ASSERT_EQ(state.size(), 48u) << *address;
  ASSERT_EQ(digest.size(), 64u) << *address;
  // The server is given the digest that Apple would have received in the authorize address.
  server.expect_apple_nonce_digest(digest);

  const testing::TempDir elsewhere;
  // The second launch runs from another working directory, with no server variable and a flag
  // before the finishing link.
  Child second({kProbe, "--some-flag", "tarnagent://oauth/callback?state=" + state + "&id_token=probe-identity"},
               no_proxy, elsewhere.path());
  // Handing the link over ends the second launch with status 0.
  EXPECT_EQ(second.wait_exit(30s), 0);

  const auto event = line_after(first, "event ", 30s);
  ASSERT_TRUE(event.has_value()) << "no sign-in event";
  // The e-mail is the one the server gives when no answers are scripted.
  EXPECT_EQ(*event, R"(oauth://completed {"email":"user@example.com"})");
  const auto sign_ins = server.requests_to("/v1/auth/signin");
  ASSERT_EQ(sign_ins.size(), 1u);
  EXPECT_EQ(sign_ins[0].body.value("provider", ""), "apple");
  EXPECT_EQ(sign_ins[0].body.value("id_token", ""), "probe-identity");
  // Shows the first launch posted the nonce whose digest went into the authorize address.
  EXPECT_TRUE(test::apple_nonce_matches(sign_ins[0].body.value("nonce", ""), digest))
      << "the nonce whose digest Apple was given";

  // SIGTERM must end the first launch with status 0.
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(20s), 0);
}

}  // namespace
}  // namespace tarn::auth
