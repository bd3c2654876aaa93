// One Fyers browser login through the program's own page opener: CTest puts
// a stand-in xdg-open first on PATH, which records the address and makes the
// callback as the browser would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/services.hpp"
#include "auth/brokers.hpp"
#include "core/runtime_trust.hpp"
#include "support/run_task.hpp"
#include "util/file.hpp"
#include "zerodha_fixture.hpp"

namespace tarn::auth {
namespace {

using nlohmann::json;

using ProgramOpener = test::ZerodhaWorld;

// Drives a real Fyers browser login end to end, with the opener found on PATH standing in for the
// user's browser.
TEST_F(ProgramOpener, FyersLoginThroughTheDesktopOpener) {
  const std::string opened = (data_dir / "opened-address").string();
  // The opener writes the address it was handed to the file named by TARN_TEST_OPENED, so the test
  // can check the URL afterwards.
  ASSERT_EQ(::setenv("TARN_TEST_OPENED", opened.c_str(), 1), 0);
  broker_.script("POST", "/api/v3/validate-authcode", test::BrokerAnswer{200, R"({"s":"ok","access_token":"fy-token"})"});
  // The profile's fy_id of FY1 equals expected_account below, so the login's account check should
  // pass.
  broker_.script("GET", "/api/v3/profile", test::BrokerAnswer{200, R"({"s":"ok","data":{"fy_id":"FY1"}})"});

  const app::Services services = app::host_services(core::build_runtime_trust());
  // Without a host page opener, login.open would be empty and no browser step could happen.
  ASSERT_TRUE(services.broker_page_opener);
  BrokerBrowserLogin login;
  login.broker_id = "fyers";
  login.expected_account = "FY1";
  login.flag = std::make_shared<std::atomic<bool>>(false);
  login.account_generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  login.open = services.broker_page_opener;
  login.wait = std::chrono::seconds(60);
  // on_shell runs the asynchronous login task to completion and hands back its result.
  const auto credentials = test::on_shell(
      broker_browser_login(std::move(login), json{{"api_key", "APP-100"}, {"api_secret", "fy-secret"}}));
  ASSERT_TRUE(credentials.ok()) << credentials.error();
  // The api_key comes back renamed to app_id, and the api_secret does not appear in the result.
  EXPECT_EQ(*credentials, (json{{"app_id", "APP-100"}, {"access_token", "fy-token"}}));

  const auto address = read_file(opened);
  ASSERT_TRUE(address.ok()) << address.error();
  // Only the prefix is compared, because the state value that ends the URL is not fixed by the
  // test.
  EXPECT_TRUE(address->starts_with("https://127.0.0.1:" + std::to_string(broker_.port()) +
                                   "/api/v3/generate-authcode?client_id=APP-100&response_type=code&"
                                   "redirect_uri=http%3A%2F%2F127.0.0.1%3A5312%2Fbroker%2Ffyers&state="))
      << *address;
  ::unsetenv("TARN_TEST_OPENED");
}

}  // namespace
}  // namespace tarn::auth
