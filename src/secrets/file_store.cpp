#include "secrets/file_store.hpp"

#include <openssl/crypto.h>

#include <utility>

#include "util/text.hpp"

namespace tarn::secrets {
namespace {

namespace fs = std::filesystem;

class FileBackend final : public CredentialBackend {
 public:
  FileBackend(fs::path path, std::string key_material) : path_(std::move(path)), key_material_(std::move(key_material)) {}
  ~FileBackend() override { OPENSSL_cleanse(key_material_.data(), key_material_.size()); }

  StoreResult<std::string> get(const EntryAddress& address) override {
    auto guard = lock_credentials_file(path_);
    if (!guard) return Failure{std::move(guard).error()};
    auto loaded = load_credentials_map(path_, key_material_);
    if (!loaded) return Failure{std::move(loaded).error()};
    WipedCredentials content(std::move(loaded).value());
    const auto service = content->find(address.service);
    if (service == content->end()) return Failure{StoreError::no_entry()};
    const auto user = service->second.find(address.user);
    if (user == service->second.end()) return Failure{StoreError::no_entry()};
    return user->second;
  }

  StoreResult<void> set(const EntryAddress& address, std::string_view secret) override {
    if (!is_valid_utf8(secret)) return Failure{StoreError::bad_encoding()};
    auto guard = lock_credentials_file(path_);
    if (!guard) return Failure{std::move(guard).error()};
    auto loaded = load_credentials_map(path_, key_material_);
    if (!loaded) return Failure{std::move(loaded).error()};
    WipedCredentials content(std::move(loaded).value());
    (*content)[address.service][address.user] = std::string(secret);
    return write_credentials_file(path_, key_material_, *content);
  }

  StoreResult<void> remove(const EntryAddress& address) override {
    auto guard = lock_credentials_file(path_);
    if (!guard) return Failure{std::move(guard).error()};
    auto loaded = load_credentials_map(path_, key_material_);
    if (!loaded) return Failure{std::move(loaded).error()};
    WipedCredentials content(std::move(loaded).value());
    const auto service = content->find(address.service);
    if (service == content->end() || !service->second.contains(address.user)) return Failure{StoreError::no_entry()};
    // The removed secret is cleared before the map lets it go.
    OPENSSL_cleanse(service->second[address.user].data(), service->second[address.user].size());
    service->second.erase(address.user);
    if (service->second.empty()) content->erase(service);
    return write_credentials_file(path_, key_material_, *content);
  }

 private:
  fs::path path_;
  std::string key_material_;
};

}  // namespace

std::shared_ptr<CredentialBackend> make_file_backend(fs::path path, std::string key_material) {
  return std::make_shared<FileBackend>(std::move(path), std::move(key_material));
}

}  // namespace tarn::secrets
