/*
 * Maps each SessionCheck value to its lower-case name.
 */
#include "auth/account.hpp"

namespace tarn::auth {

std::string_view session_check_name(SessionCheck check) {
  switch (check) {
    case SessionCheck::verified: return "verified";
    case SessionCheck::retry: return "retry";
    case SessionCheck::expired: return "expired";
    case SessionCheck::none: return "none";
  }
  // A value outside the four enumerators, such as one cast from an integer, falls through the
  // switch to "none".
  return "none";
}

}  // namespace tarn::auth
