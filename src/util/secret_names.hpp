// The names under which the vault keeps the messaging gateway's secrets, in
// their fixed order. Data only: it sits this low so that the log scrubbers,
// which lie below the vault, treat every one of these names as a key word,
// while the vault's gateway rules read the very same list.
#pragma once

#include <array>
#include <string_view>

namespace tarn {

inline constexpr std::array<std::string_view, 11> kGatewaySecretNames = {
    "DISCORD_BOT_TOKEN",   "EMAIL_PASSWORD",     "EMAIL_SHARED_SECRET", "IRC_PASSWORD",
    "IRC_SHARED_SECRET",   "MATRIX_ACCESS_TOKEN", "NTFY_SHARED_SECRET", "NTFY_TOKEN",
    "SLACK_APP_TOKEN",     "SLACK_BOT_TOKEN",    "TELEGRAM_BOT_TOKEN",
};

}  // namespace tarn
