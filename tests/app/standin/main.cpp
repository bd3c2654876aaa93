// The tarnagent program as a test build, never installed: the real start-up
// and host services, except that the runtime check trusts the stand-in
// runtime laid out and sealed beside it at build time, and the setup hook's
// end starts the core supervisor (the interface's start of the core comes
// later). Nothing is read from the environment beyond what the program reads.
#include "app/run.hpp"
#include "core/runtime_trust.hpp"
#include "standin_trust.hpp"
#include "web_assets.hpp"

int main() {
  tarn::core::RuntimeTrust trust = tarn::core::build_runtime_trust();
  trust.expected_seal_sha256 = std::string(tarn::standin::kSealSha256);
  trust.owner_uid = tarn::standin::kOwnerUid;
  tarn::app::RunOptions options{
      .services = tarn::app::host_services(std::move(trust)),
      .context = [] { return tarn::app::build_context(tarn::app::generated::web_assets()); },
      .after_setup = [](tarn::shell::App& app) -> tarn::Status {
        tarn::app::app_services(app).core->start_core_supervisor(app);
        return tarn::Ok{};
      },
  };
  tarn::app::run(std::move(options));
}
