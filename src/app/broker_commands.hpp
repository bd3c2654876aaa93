// The broker commands as the program runs them, over the process's broker
// login registry.
#pragma once

#include "app/command.hpp"

namespace tarn::app {

// broker_auth_cancel {requestId} (sync): null; later registrations of that id
// or a lower one are refused, and a running attempt of that id is cancelled.
// It takes only the registry's mutex, which nobody holds across I/O.
Answer broker_auth_cancel(CommandCall& call);

}  // namespace tarn::app
