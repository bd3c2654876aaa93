#include "app/import_commands.hpp"

#include <optional>
#include <utility>

#include "app/services.hpp"
#include "async/blocking.hpp"
#include "auth/gate.hpp"
#include "heron_import/receipt.hpp"
#include "paths/paths.hpp"

namespace tarn::app {

namespace {

// The earlier edition's interface settings: this platform has none.
std::optional<nlohmann::json> read_heron_settings() { return std::nullopt; }

// The report keeps its declared member order, which a JSON value would sort:
// the body answers the text itself, and the dispatcher's later answer of the
// same call is ignored.
Answer answer_report(CommandCall& call, const heron_import::ImportReport& report) {
  call.invocation().resolve_json_text(heron_import::write_import_report(report));
  return nlohmann::json(nullptr);
}

}  // namespace

asio::awaitable<Answer> heron_import(CommandCall) {
  auto read = [] { return read_heron_settings(); };
  auto run = async::run_blocking(std::move(read));
  auto settings = co_await std::move(run);
  if (!settings) co_return fail(std::move(settings).error());
  co_return settings->value_or(nlohmann::json(nullptr));
}

asio::awaitable<Answer> heron_keychain_import(CommandCall call) {
  co_return answer_report(call, heron_import::not_started_report());
}

asio::awaitable<Answer> heron_import_status(CommandCall call) {

  auto read = [data_dir = paths::resolve_data_dir()] { return heron_import::read_import_receipt(data_dir); };
  auto run = async::run_blocking(std::move(read));
  auto receipt = co_await std::move(run);
  if (!receipt) co_return fail(std::string(heron_import::kReceiptReadFailed));
  if (!receipt->ok()) co_return fail(std::move(*receipt).error());
  const std::optional<heron_import::ImportReport>& report = receipt->value();
  if (!report) co_return nlohmann::json(nullptr);
  co_return answer_report(call, *report);
}

}  // namespace tarn::app
