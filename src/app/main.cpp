// The tarnagent program: the embedded interface and the modules that exist.
#include "app/run.hpp"
#include "core/runtime_trust.hpp"
#include "web_assets.hpp"

int main() {
  tarn::app::RunOptions options{
      .services = tarn::app::host_services(tarn::core::build_runtime_trust()),
      .context = [] { return tarn::app::build_context(tarn::app::generated::web_assets()); },
      .after_setup = {},
  };
  tarn::app::run(std::move(options));
}
