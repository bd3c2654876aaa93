// What the rest of the host asks of the broker connections. The program runs
// with make_broker_services() (auth/broker_cleanup.hpp); tests may use a fake.
#pragma once

#include <filesystem>
#include <optional>

#include "util/result.hpp"

namespace tarn::auth {

class BrokerServices {
 public:
  virtual ~BrokerServices() = default;

  // The data directory recorded when the logs were opened; none before.
  virtual std::optional<std::filesystem::path> logs_parent_dir() = 0;

  // True when the Zerodha credentials are being retired (the marker
  // ".zerodha-cleanup-pending" in `data_dir`, or AUTH_ZERODHA_RETIRE_PENDING
  // in the vault) and must not reach the core; an error text when the marker
  // or the vault cannot be read.
  virtual Result<bool> zerodha_retirement_pending(const std::optional<std::filesystem::path>& data_dir) = 0;

  // Marks every running broker login as cancelled, so that each ends as
  // cancelled on its own; answers at once. Any thread.
  virtual void cancel_all_broker_logins() = 0;
};

}  // namespace tarn::auth
