// The secret-store client: entries addressed by a service and a user, each
// holding one UTF-8 text secret. The backend behind every entry is the
// process-wide default: the Secret Service unless something else (the
// credentials file, a test's in-memory store) has been installed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarn::secrets {

enum class StoreErrorKind {
  platform_failure,    // the store answered wrongly or not at all
  no_storage_access,   // the store is there but locked or refused us
  no_entry,            // nothing is stored for this service and user
  bad_encoding,        // the stored bytes (or the given text) are not UTF-8
  too_long,            // an attribute exceeds the store's limit
  invalid,             // an attribute the store cannot take
  ambiguous,           // several stored items match one entry
};

class StoreError {
 public:
  StoreError() : StoreError(StoreErrorKind::platform_failure, "unknown error") {}
  static StoreError platform_failure(std::string detail);
  static StoreError no_storage_access(std::string detail);
  static StoreError no_entry();
  static StoreError bad_encoding();
  static StoreError too_long(std::string attribute, std::size_t limit);
  static StoreError invalid(std::string attribute, std::string reason);
  static StoreError ambiguous(std::size_t count, std::string matches);

  StoreErrorKind kind() const { return kind_; }
  // The client's sentence for this error, e.g.
  // "Couldn't access platform secure storage: Cannot unlock the keyring".
  std::string text() const;

 private:
  StoreError(StoreErrorKind kind, std::string first, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  StoreErrorKind kind_;
  std::string first_;
  std::string second_;
};

template <class T>
using StoreResult = Result<T, StoreError>;

// Where an entry lives.
struct EntryAddress {
  std::string service;
  std::string user;
};

// A storage technology. Implementations must be safe to call from several
// threads at once; every call may block.
class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;

  // The stored bytes; no_entry when there are none. The client checks UTF-8.
  virtual StoreResult<std::string> get(const EntryAddress& address) = 0;
  // Stores `secret` (valid UTF-8), replacing any earlier secret.
  virtual StoreResult<void> set(const EntryAddress& address, std::string_view secret) = 0;
  // Removes the secret; no_entry when there was none.
  virtual StoreResult<void> remove(const EntryAddress& address) = 0;
};

// One entry of the store, bound to the backend that was the default when it
// was opened. Cheap to copy; holds no secret.
class Entry {
 public:
  Entry(std::shared_ptr<CredentialBackend> backend, EntryAddress address)
      : backend_(std::move(backend)), address_(std::move(address)) {}

  StoreResult<std::string> get() const;
  StoreResult<void> set(std::string_view secret) const;
  StoreResult<void> remove() const;

  const EntryAddress& address() const { return address_; }

 private:
  std::shared_ptr<CredentialBackend> backend_;
  EntryAddress address_;
};

// Refuses a service or user that is empty, not UTF-8 or holds a NUL byte
// (the `invalid` kind); nothing is looked up yet.
StoreResult<Entry> open_entry(std::string_view service, std::string_view user);

// The process-wide default backend. Until one is installed, the first use
// creates the Secret Service backend.
std::shared_ptr<CredentialBackend> default_backend();
// Replaces the default for entries opened from now on. Null restores the
// Secret Service backend.
void set_default_backend(std::shared_ptr<CredentialBackend> backend);

}  // namespace tarn::secrets
