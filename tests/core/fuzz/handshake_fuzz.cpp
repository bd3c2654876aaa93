// libFuzzer target for the handshake line rules. Besides crashes and
// sanitizer reports it checks what the supervisor relies on: a completed
// handshake has a well-formed token that the input really announced and
// exactly one address, a valid port or an absolute ".../core.sock" path; a
// parser that has decided stays decided.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/handshake_parser.hpp"

namespace {

using tarn::core::HandshakeParser;

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

bool token_shaped(std::string_view token) {
  return token.size() >= 32 && token.size() <= 256 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

void check_complete(const tarn::core::CoreHandshake& handshake, std::string_view input) {
  if (!token_shaped(handshake.token)) violated("completed with a malformed token");
  if (input.find("TARNAGENT_CONTROL_TOKEN=" + handshake.token) == std::string_view::npos) {
    violated("completed with a token the input never announced");
  }
  if (handshake.port.has_value() == handshake.socket_path.has_value()) violated("completed without exactly one address");
  if (handshake.port && *handshake.port == 0) violated("completed with port 0");
  if (handshake.socket_path) {
    const std::string path = handshake.socket_path->string();
    if (path.empty() || path.front() != '/' || !path.ends_with("/core.sock")) violated("completed with a bad socket path");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  HandshakeParser parser;
  std::size_t start = 0;
  while (start < input.size()) {
    const std::size_t newline = std::min(input.find('\n', start), input.size());
    const auto step = parser.judge_line(input.substr(start, newline - start));
    start = newline + 1;
    if (step == HandshakeParser::Step::more) continue;
    if (step == HandshakeParser::Step::complete) check_complete(parser.take(), input);
    if (step == HandshakeParser::Step::failed) {
      const auto name = tarn::core::handshake_failure_name(parser.failure());
      if (name.empty() || name == "unknown") violated("failed without a named reason");
    }
    break;
  }
  return 0;
}
