// The timing contract compiled into the program: per platform, how long the
// core may take for its handshake and how long a start waits for "ready".
// Only the Linux values are read. The document is fixed at build time, so a
// broken one is a defect of the build and stops the process.
#pragma once

#include <chrono>
#include <string_view>

namespace tarn::core {

// {"handshake_seconds": {"macos": 30, "windows": 10, "linux": 10},
//  "ready_seconds": {"macos": 60, "windows": 30, "linux": 30}}
extern const std::string_view kTimingContract;

// The "linux" value of `key` in `document` (the compiled-in contract unless a
// test passes another). A document that does not parse, a missing key or a
// value that is not a whole number from 1 to 60 writes "compiled runtime
// timing contract" or "supported platform runtime deadline" (with the key) to
// standard error and aborts.
std::chrono::seconds timing_contract_seconds(std::string_view key, std::string_view document = kTimingContract);

}  // namespace tarn::core
