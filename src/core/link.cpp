#include "core/link.hpp"

#include <nlohmann/json.hpp>

namespace tarn::core {

nlohmann::json write_core_status(const CoreStatus& status) {
  return {
      {"state", status.state},
      {"attempts", status.attempts},
      {"launch_error", status.launch_error ? nlohmann::json(*status.launch_error) : nlohmann::json(nullptr)},
      {"stderr_tail", status.stderr_tail},
  };
}

}  // namespace tarn::core
