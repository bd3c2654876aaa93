// The tarnagent program as a test build, never installed: the real start-up
// and host services, except that the runtime check trusts the stand-in
// runtime laid out and sealed beside it at build time, and that
// TARN_STANDIN_ACCOUNT_SERVER, when set, points the account client at that
// server (a loopback fake). The core starts the way the product starts it:
// when the interface asks for it once a session is verified.
#include <cstdlib>

#include "app/run.hpp"
#include "auth/account_client.hpp"
#include "core/runtime_trust.hpp"
#include "standin_trust.hpp"
#include "web_assets.hpp"

int main() {
  if (const char* server = std::getenv("TARN_STANDIN_ACCOUNT_SERVER")) {
    tarn::auth::set_account_api_base_override(server);
  }
  tarn::core::RuntimeTrust trust = tarn::core::build_runtime_trust();
  trust.expected_seal_sha256 = std::string(tarn::standin::kSealSha256);
  trust.owner_uid = tarn::standin::kOwnerUid;
  tarn::app::RunOptions options{
      .services = tarn::app::host_services(std::move(trust)),
      .context = [] { return tarn::app::build_context(tarn::app::generated::web_assets()); },
  };
  tarn::app::run(std::move(options));
}
