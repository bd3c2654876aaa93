// What the vault's credential payload must learn from the broker connections
// before it names broker credentials to the core: whether the Zerodha
// credentials are being retired. The broker side implements it (its services
// derive from this port); the vault never reaches into the broker code.
#pragma once

#include <filesystem>
#include <optional>

#include "util/result.hpp"

namespace tarn::secrets {

class BrokerRetirementPort {
 public:
  virtual ~BrokerRetirementPort() = default;

  // The data directory recorded when the logs were opened; none before.
  virtual std::optional<std::filesystem::path> logs_parent_dir() = 0;

  // True when the Zerodha credentials are being retired (the marker
  // ".zerodha-cleanup-pending" in `data_dir`, or AUTH_ZERODHA_RETIRE_PENDING
  // in the vault) and must not reach the core; an error text when the marker
  // or the vault cannot be read.
  virtual Result<bool> zerodha_retirement_pending(const std::optional<std::filesystem::path>& data_dir) = 0;
};

}  // namespace tarn::secrets
