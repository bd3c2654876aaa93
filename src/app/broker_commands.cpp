/*
 * Runs broker_auth_cancel synchronously. A missing or mistyped requestId answers its failure text;
 * otherwise the registry's cancel result is answered.
 */
#include "app/broker_commands.hpp"

#include <cstdint>

#include "auth/broker_attempt.hpp"

namespace tarn::app {

Answer broker_auth_cancel(CommandCall& call) {
  auto request_id = call.arg<std::uint64_t>("requestId");
  if (!request_id) return fail(std::move(request_id).error());
  return null_or_text(auth::broker_attempt_registry().cancel(*request_id));
}

}  // namespace tarn::app
