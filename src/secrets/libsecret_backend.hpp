// The Secret Service backend of the secret-store client. Items carry the
// attributes "service" and "username". Reads and deletions always search
// first and unlock what they found, so a locked keyring is reported as
// inaccessible and never as empty.
#pragma once

#include <chrono>
#include <memory>

#include "secrets/store.hpp"
#include "util/result.hpp"

namespace tarn::secrets {

// The session transfer scheme the probe insists on.
inline constexpr std::string_view kSecretServiceAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

std::shared_ptr<CredentialBackend> make_libsecret_backend();

inline constexpr std::chrono::milliseconds kSecretServiceProbeWait{5000};

// Opens a private connection to the Secret Service (bus activation allowed)
// and asks for an encrypted session. Success only when the session uses
// kSecretServiceAlgorithm; a fallback to plain transfer counts as failure, and
// so does a service that has not answered within `limit`. Blocks.
Status probe_secret_service(std::chrono::milliseconds limit = kSecretServiceProbeWait);

}  // namespace tarn::secrets
