/*
 * Serializes a core status with ordered_json so the members keep their documented order; a missing
 * launch error becomes JSON null.
 */
#include "core/link.hpp"

#include <nlohmann/json.hpp>

namespace tarn::core {

nlohmann::ordered_json write_core_status(const CoreStatus& status) {
  using nlohmann::ordered_json;
  return {
      {"state", status.state},
      {"attempts", status.attempts},
      {"launch_error", status.launch_error ? ordered_json(*status.launch_error) : ordered_json(nullptr)},
      {"stderr_tail", status.stderr_tail},
  };
}

}  // namespace tarn::core
