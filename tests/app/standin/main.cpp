// The tarnagent program as a test build, never installed: the real start-up
// and host services, except that the runtime check trusts the stand-in
// runtime laid out and sealed beside it at build time, and that
// TARN_STANDIN_ACCOUNT_SERVER, when set, points the account client at that
// server (a loopback fake). The core starts the way the product starts it:
// when the interface asks for it once a session is verified.
#include <cstdlib>

#include "auth/account_client.hpp"
#include "run_standin.hpp"

int main() {
  if (const char* server = std::getenv("TARN_STANDIN_ACCOUNT_SERVER")) {
    tarn::auth::set_account_api_base_override(server);
  }
  tarn::standin::run_with_standin_runtime();
}
