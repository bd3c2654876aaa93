/*
 * Judges the handshake lines one at a time and keeps the token and address seen so far. Each line
 * is stripped of a trailing CR, checked as UTF-8, trimmed and limited in length. It is then
 * matched against the token, port, socket and ready prefixes in that order. Lines it does not
 * recognise are ignored.
 */
#include "core/handshake_parser.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "util/numbers.hpp"
#include "util/text.hpp"

namespace tarn::core {

namespace {

constexpr std::string_view kTokenPrefix = "TARNAGENT_CONTROL_TOKEN=";
constexpr std::string_view kPortPrefix = "TARNAGENT_PORT=";
constexpr std::string_view kSocketPrefix = "TARNAGENT_SOCKET=";
constexpr std::string_view kReady = "TARNAGENT_READY";

// Accepts 32 to 256 characters, each from A-Z, a-z, 0-9, '_' or '-'.
bool is_token(std::string_view text) {
  return text.size() >= 32 && text.size() <= 256 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  const auto value = parse_unsigned_decimal(text);
  if (!value || *value < 1 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// The path must be absolute and its last component exactly "core.sock"; "/run/x/core.sock" passes,
// "core.sock" does not. rfind never misses here, because the first character is '/'.
bool is_socket_path(std::string_view text) {
  if (text.empty() || text.front() != '/') return false;
  return text.substr(text.rfind('/') + 1) == "core.sock";
}

}  // namespace

std::string_view handshake_failure_name(HandshakeFailure failure) {
  switch (failure) {
    case HandshakeFailure::end_of_input: return "end of input";
    case HandshakeFailure::deadline: return "deadline";
    case HandshakeFailure::read_error: return "read error";
    case HandshakeFailure::invalid_utf8: return "invalid UTF-8";
    case HandshakeFailure::line_too_long: return "line too long";
    case HandshakeFailure::bad_token: return "bad token line";
    case HandshakeFailure::bad_port: return "bad port line";
    case HandshakeFailure::bad_socket: return "bad socket line";
    case HandshakeFailure::early_ready: return "ready line too early";
  }
  return "unknown";
}

HandshakeParser::Step HandshakeParser::judge_line(std::string_view raw) {
  // Only one CR is removed, which lets CRLF output pass.
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  if (!is_valid_utf8(raw)) return failed(HandshakeFailure::invalid_utf8);
  const std::string_view line = trim(raw);
  if (line.size() > kHandshakeMaxLine) return failed(HandshakeFailure::line_too_long);

  if (line.starts_with(kTokenPrefix)) {
    const std::string_view token = line.substr(kTokenPrefix.size());
    if (have_token_ || !is_token(token)) return failed(HandshakeFailure::bad_token);
    handshake_.token = std::string(token);
    have_token_ = true;
    return Step::more;
  }
  // Both "TARNAGENT_PORT=" and "TARNAGENT_READY" are 15 characters long, so a shorter line cannot
  // match anything further down and is ignored.
  if (line.size() < 15) return Step::more;
  if (line.starts_with(kPortPrefix)) {
    const auto port = parse_port(line.substr(kPortPrefix.size()));
    if (handshake_.port || !port) return failed(HandshakeFailure::bad_port);
    handshake_.port = *port;
    return Step::more;
  }
  // "TARNAGENT_SOCKET=" is 17 characters, so only a line longer than 16 can hold it.
  if (line.size() > 16 && line.starts_with(kSocketPrefix)) {
    const std::string_view path = line.substr(kSocketPrefix.size());
    // A socket after a port is refused here. A port after a socket passes the port check, but the
    // ready line then fails as early_ready.
    if (handshake_.socket_path || handshake_.port || !is_socket_path(path)) return failed(HandshakeFailure::bad_socket);
    handshake_.socket_path = std::filesystem::path(std::string(path));
    return Step::more;
  }
  if (line == kReady) {
    // True only when exactly one of port and socket path was given.
    const bool one_address = handshake_.port.has_value() != handshake_.socket_path.has_value();
    if (!have_token_ || !one_address) return failed(HandshakeFailure::early_ready);
    return Step::complete;
  }
  return Step::more;
}

}  // namespace tarn::core
