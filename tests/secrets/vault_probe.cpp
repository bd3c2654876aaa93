// A small program that does one vault operation over the Secret Service and
// prints the outcome, so tests can run vault work in another process: under
// the process's real acceptance configuration, on another session bus, or to
// be killed in the middle of a transaction.
//
//   vault_probe get KEY | guarded-get KEY | set KEY VALUE | delete KEY
//   vault_probe probe-service
//   vault_probe hang-in-commit KEY=VALUE...   (prints "journaled" once the
//       journal and the first change are written, then waits to be killed)
// Arguments starting with "--acceptance=" belong to the acceptance
// configuration and are skipped. Like the program's start-up, the probe
// decides its run profile once from its command line and environment and
// installs it before any vault work.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "acceptance/config.hpp"
#include "paths/run_profile.hpp"
#include "secrets/libsecret_backend.hpp"
#include "secrets/naming.hpp"
#include "secrets/store.hpp"
#include "secrets/transaction.hpp"
#include "secrets/vault.hpp"

namespace {

using namespace tarn::secrets;

// Passes everything to the Secret Service; after the journal and then one
// more write have gone through, announces it and stops for good.
class HangAfterFirstChange final : public CredentialBackend {
 public:
  explicit HangAfterFirstChange(std::shared_ptr<CredentialBackend> inner) : inner_(std::move(inner)) {}
  StoreResult<std::string> get(const EntryAddress& a) override { return inner_->get(a); }
  StoreResult<void> remove(const EntryAddress& a) override { return inner_->remove(a); }
  StoreResult<void> set(const EntryAddress& a, std::string_view secret) override {
    auto result = inner_->set(a, secret);
    if (result && journaled_) {
      std::fputs("journaled\n", stdout);
      std::fflush(stdout);
      for (;;) ::pause();
    }
    if (result && a.user == kTransactionJournalKey) journaled_ = true;
    return result;
  }

 private:
  std::shared_ptr<CredentialBackend> inner_;
  bool journaled_ = false;
};

int answer(const tarn::Result<std::optional<std::string>>& r) {
  if (!r) return std::printf("error:%s\n", r.error().c_str()), 1;
  if (!r->has_value()) return std::puts("absent"), 0;
  return std::printf("value:%s\n", (*r)->c_str()), 0;
}

int answer(const tarn::Status& s) {
  if (!s) return std::printf("error:%s\n", s.error().c_str()), 1;
  return std::puts("ok"), 0;
}

}  // namespace

int main(int argc, char** argv) {
  tarn::paths::set_run_profile(tarn::acceptance::run_profile(tarn::acceptance::acceptance_config()));
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (!std::string_view(argv[i]).starts_with("--acceptance=")) args.emplace_back(argv[i]);
  }
  if (args.empty()) return 2;
  const std::string& cmd = args[0];
  if (cmd == "get" && args.size() == 2) return answer(vault_get(args[1]));
  if (cmd == "guarded-get" && args.size() == 2) {
    auto r = guarded_vault_get(args[1]);
    if (!r) return answer(tarn::Result<std::optional<std::string>>(tarn::fail(format_vault_error(r.error()))));
    return answer(tarn::Result<std::optional<std::string>>(std::move(r).value()));
  }
  if (cmd == "set" && args.size() == 3) return answer(vault_set(args[1], args[2]));
  if (cmd == "delete" && args.size() == 2) return answer(vault_delete(args[1]));
  if (cmd == "probe-service" && args.size() == 1) return answer(probe_secret_service());
  if (cmd == "hang-in-commit" && args.size() >= 2) {
    set_default_backend(std::make_shared<HangAfterFirstChange>(make_libsecret_backend()));
    return answer(commit_vault_transaction([&](CredentialStore& store) {
      for (std::size_t i = 1; i < args.size(); ++i) {
        const auto eq = args[i].find('=');
        if (eq == std::string::npos) return tarn::Status(tarn::fail("bad change " + args[i]));
        (void)store.set(args[i].substr(0, eq), args[i].substr(eq + 1));
      }
      return tarn::Status(tarn::Ok{});
    }));
  }
  return 2;
}
