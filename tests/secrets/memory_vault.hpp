// A vault over the in-memory backend, as a normal (non-acceptance) run, with
// a mended credential-store lock.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "secrets/memory_backend.hpp"
#include "secrets/store.hpp"
#include "secrets/store_lock.hpp"
#include "secrets/vault.hpp"

namespace tarn::secrets {

// The service name every helper below passes to the backend, so entries put by a test and entries
// read back by vault() live under the same service in the in-memory store.
inline const std::string kService = "Tarn Agent";

// Each test gets a new in-memory backend installed as the default. A run-profile source answering
// a default RunProfile stands in for the real one. The credential-store lock is reset on both
// SetUp and TearDown, so a lock one test leaves broken cannot refuse the reads of the next.
class MemoryVault : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::set_run_profile_source([] { return paths::RunProfile{}; });
    set_default_backend(backend_);
    testing::reset_credential_store_lock();
  }
  void TearDown() override {
    set_default_backend(nullptr);
    testing::set_run_profile_source({});
    testing::reset_credential_store_lock();
  }

  void put(const std::string& key, const std::string& value) { backend_->put(kService, key, value); }
  // A snapshot of every entry under kService, which tests compare whole against an expected map.
  std::map<std::string, std::string> vault() const { return backend_->entries(kService); }

  // A test may swap in a new backend, but it must then call set_default_backend again, as the code
  // under test reads through the default.
  std::shared_ptr<MemoryBackend> backend_ = std::make_shared<MemoryBackend>();
};

using Op = MemoryBackend::Op;
using Call = MemoryBackend::Call;

inline void PrintTo(const Call& call, std::ostream* os) {
  // Indexed by the numeric value of Op, so this array assumes the enum order get, set, remove;
  // gtest calls PrintTo when it shows a Call in a failure message.
  static const char* const names[] = {"get", "set", "remove"};
  *os << names[static_cast<int>(call.op)] << "(" << call.service << ", " << call.user;
  if (call.value) *os << ", \"" << *call.value << "\"";
  *os << ")" << (call.failed ? " FAILED" : "");
}

// Builders for expected calls: none is marked failed, and only set carries a value.
inline Call get_call(const std::string& key) { return {Op::get, kService, key, std::nullopt, false}; }
inline Call set_call(const std::string& key, const std::string& value) { return {Op::set, kService, key, value, false}; }
inline Call remove_call(const std::string& key) { return {Op::remove, kService, key, std::nullopt, false}; }

}  // namespace tarn::secrets
