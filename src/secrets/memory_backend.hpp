// An in-memory backend for tests: entries in a map, every call recorded, and
// failures injected by operation, user and occurrence.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "secrets/store.hpp"

namespace tarn::secrets {

class MemoryBackend final : public CredentialBackend {
 public:
  enum class Op { get, set, remove };

  struct Call {
    Op op;
    std::string service;
    std::string user;
    std::optional<std::string> value;  // what a set stored
    bool failed = false;               // an injected fault answered
    bool operator==(const Call&) const = default;
  };

  // Makes matching calls fail with `error`. With `nth` set, only the nth
  // matching call (counted from 1) fails; otherwise every matching call does.
  // A fault with no user matches every user.
  struct Fault {
    Op op;
    std::optional<std::string> user;
    std::optional<std::size_t> nth;
    StoreError error;
  };

  StoreResult<std::string> get(const EntryAddress& address) override;
  StoreResult<void> set(const EntryAddress& address, std::string_view secret) override;
  StoreResult<void> remove(const EntryAddress& address) override;

  void inject(Fault fault);
  void clear_faults();

  // Stores bytes as they are (even invalid UTF-8), without recording a call.
  void put(const std::string& service, const std::string& user, std::string bytes);
  // The users and secrets of one service, in key order.
  std::map<std::string, std::string> entries(const std::string& service) const;

  std::vector<Call> calls() const;
  void clear_calls();

 private:
  struct ArmedFault {
    Fault fault;
    std::size_t seen = 0;
  };

  // Records the call; answers the injected error, if any. Holds mutex_.
  std::optional<StoreError> record(Op op, const EntryAddress& address, std::optional<std::string> value);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> store_;
  std::vector<ArmedFault> faults_;
  std::vector<Call> calls_;
};

}  // namespace tarn::secrets
