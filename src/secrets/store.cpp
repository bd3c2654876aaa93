/*
 * Checks service and user text, binds each Entry to whatever backend is the process default when
 * it is opened, and passes get, set and remove through to it with UTF-8 checks on the secret.
 * StoreError holds a kind plus two strings whose roles depend on the kind, and text() builds the
 * shown sentence from them. The default backend is a mutex-guarded shared pointer, made on first
 * use and replaceable at any time.
 */
#include "secrets/store.hpp"

#include <mutex>

#include "secrets/held_secrets.hpp"
#include "secrets/libsecret_backend.hpp"
#include "util/text.hpp"

namespace tarn::secrets {
namespace {

std::string decimal(std::size_t n) { return std::to_string(n); }

std::mutex default_mutex;
std::shared_ptr<CredentialBackend> default_instance;  // guarded by default_mutex

StoreResult<void> check_attribute(std::string_view name, std::string_view value) {
  if (value.empty()) return Failure{StoreError::invalid(std::string(name), "cannot be empty")};
  // A NUL byte is well-formed UTF-8, so it is tested on its own; an empty value is refused first,
  // with its own reason.
  if (value.find('\0') != std::string_view::npos || !is_valid_utf8(value)) {
    return Failure{StoreError::invalid(std::string(name), "must be UTF-8 text without NUL characters")};
  }
  return Ok{};
}

}  // namespace

StoreError StoreError::platform_failure(std::string detail) {
  return StoreError(StoreErrorKind::platform_failure, std::move(detail));
}
StoreError StoreError::no_storage_access(std::string detail) {
  return StoreError(StoreErrorKind::no_storage_access, std::move(detail));
}
StoreError StoreError::no_entry() { return StoreError(StoreErrorKind::no_entry, {}); }
StoreError StoreError::bad_encoding() { return StoreError(StoreErrorKind::bad_encoding, {}); }
StoreError StoreError::too_long(std::string attribute, std::size_t limit) {
  // The limit is kept as decimal text, so a limit of 255 reads "... longer than platform limit of
  // 255 chars".
  return StoreError(StoreErrorKind::too_long, std::move(attribute), decimal(limit));
}
StoreError StoreError::invalid(std::string attribute, std::string reason) {
  return StoreError(StoreErrorKind::invalid, std::move(attribute), std::move(reason));
}
StoreError StoreError::ambiguous(std::size_t count, std::string matches) {
  return StoreError(StoreErrorKind::ambiguous, decimal(count), std::move(matches));
}

std::string StoreError::text() const {
  switch (kind_) {
    case StoreErrorKind::platform_failure:
      return "Platform secure storage failure: " + first_;
    case StoreErrorKind::no_storage_access:
      return "Couldn't access platform secure storage: " + first_;
    case StoreErrorKind::no_entry:
      return "No matching entry found in secure storage";
    case StoreErrorKind::bad_encoding:
      return "Data is not UTF-8 encoded";
    case StoreErrorKind::too_long:
      return "Attribute '" + first_ + "' is longer than platform limit of " + second_ + " chars";
    case StoreErrorKind::invalid:
      return "Attribute " + first_ + " is invalid: " + second_;
    case StoreErrorKind::ambiguous:
      return "Entry is matched by " + first_ + " credentials: " + second_;
  }
  // Reached only for a kind_ outside the enumerators, since every case above returns.
  return "Platform secure storage failure: unknown error";
}

StoreResult<std::string> Entry::get() const {
  auto secret = backend_->get(address_);
  // Backend failures, no_entry included, are returned unchanged.
  if (!secret) return secret;
  if (!is_valid_utf8(*secret)) return Failure{StoreError::bad_encoding()};
  hold_stored_secrets(address_.user, *secret);
  return secret;
}

StoreResult<void> Entry::set(std::string_view secret) const {
  if (!is_valid_utf8(secret)) return Failure{StoreError::bad_encoding()};
  // Runs before the backend write, so it sees the secret even when that write then fails.
  hold_stored_secrets(address_.user, secret);
  return backend_->set(address_, secret);
}

StoreResult<void> Entry::remove() const { return backend_->remove(address_); }

StoreResult<Entry> open_entry(std::string_view service, std::string_view user) {
  if (auto ok = check_attribute("service", service); !ok) return Failure{std::move(ok).error()};
  if (auto ok = check_attribute("user", user); !ok) return Failure{std::move(ok).error()};
  // The backend is taken once here, so a later set_default_backend leaves this Entry on the old
  // one.
  return Entry(default_backend(), EntryAddress{std::string(service), std::string(user)});
}

std::shared_ptr<CredentialBackend> default_backend() {
  const std::lock_guard lock(default_mutex);
  // Created under the lock, so threads racing on first use share one backend; after
  // set_default_backend(nullptr) the next call creates a new one.
  if (!default_instance) default_instance = make_libsecret_backend();
  return default_instance;
}

void set_default_backend(std::shared_ptr<CredentialBackend> backend) {
  const std::lock_guard lock(default_mutex);
  default_instance = std::move(backend);
}

}  // namespace tarn::secrets
