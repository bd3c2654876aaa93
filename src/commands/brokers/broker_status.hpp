// What the connections settings show about broker credentials without ever
// reading a secret into an answer: how many broker connections and Zerodha
// cleanup records the host holds, the Kite session's flags with the next
// session boundary, and the end of the Kite session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/command.hpp"
#include "util/result.hpp"

namespace tarn::app {

inline constexpr std::string_view kBrokerCredentialsUnreadable = "The broker credential inventory could not be read.";
inline constexpr std::string_view kInventoryAccountChanged = "The account changed.";

struct BrokerCredentialCounts {
  std::size_t cleanup_records = 0;
  std::size_t connections = 0;
  bool operator==(const BrokerCredentialCounts&) const = default;
};

// Lists the broker vault service (its sentences unchanged), keeping only the
// user names, then reads the Kite key, token and secret, each in its own
// guarded read (a failure answers the vault's shown text). Connections are
// the distinct users that look like a connection id, plus one when any Kite
// name holds a non-empty value; cleanup records are the distinct users that
// begin with "pending-revocation-". Writes nothing. Blocking.
Result<BrokerCredentialCounts> count_broker_credentials();

// A signed 64-bit decimal: an optional "+" or "-", then one or more digits,
// nothing else, within range; none otherwise.
std::optional<std::int64_t> parse_kite_issued_at(std::string_view text);

// The most recent Kite session boundary (06:00 in India, 00:30 UTC) at or
// before `unix_seconds`; a clock before 1970 counts as 0.
std::int64_t kite_session_boundary(std::int64_t unix_seconds);

// broker_credential_status (async): {"cleanup_records", "connections"}, or
// the gate's sentence (nothing read), kBrokerCredentialsUnreadable when the
// blocking work itself failed, the inventory's sentence, or, when the
// inventory succeeded while the signed-in account changed,
// kInventoryAccountChanged.
asio::awaitable<Answer> broker_credential_status(CommandCall call);

// kite_status (async): {"cleanup_pending", "connected", "expires_display",
// "fresh", "pinned"}, or the gate's, the pending check's or a vault read's
// sentence. A pending retirement clears "connected" and "fresh" whatever is
// stored. Reads only, and takes no lock of its own.
asio::awaitable<Answer> kite_status(CommandCall call);

// kite_disconnect (async): null, or the gate's or the retirement's sentence
// unchanged. Holds the account-operation lock from before the gate to the
// answer; needs no running core.
asio::awaitable<Answer> kite_disconnect(CommandCall call);

namespace testing {
// Called on the blocking pool after the listing and before the first Kite
// read of count_broker_credentials; empty removes it. Only test targets call
// this.
void set_before_kite_reads(std::function<void()> hook);
}  // namespace testing

}  // namespace tarn::app
