// The head of the core's HTTP answer: a status line and header lines, of
// which only the status and one Content-Length matter. Pure, so it can be
// tested and fuzzed without a socket.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/result.hpp"

namespace tarn::core {

inline constexpr std::uint64_t kMaxCoreBodyBytes = 67'108'864;  // either way

// Reads a stored response head (its lines with their CR LF, without the
// closing empty line) and answers the status and the body length; the
// errors are the head's fixed texts. Exposed for tests.
struct CoreResponseHead {
  std::uint16_t status = 0;
  std::uint64_t content_length = 0;
};
Result<CoreResponseHead> parse_core_response_head(std::string_view head, std::uint64_t max_response_bytes);

}  // namespace tarn::core
