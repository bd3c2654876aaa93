// The store backend over the credentials file: every entry of the
// secret-store client kept in one sealed file, reread under both locks on
// each operation. Decrypted content is wiped on every path out of each call.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "secrets/credentials_file.hpp"
#include "secrets/store.hpp"

namespace tarn::secrets {

// The client backend over one file.
std::shared_ptr<CredentialBackend> make_file_backend(std::filesystem::path path, std::string key_material);

}  // namespace tarn::secrets
