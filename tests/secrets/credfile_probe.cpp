// Start-up backend choice and vault work in a separate process, so tests can
// give it another session bus, run two writers at once, or kill it in the
// middle of a transaction.
//
//   credfile_probe DATA_DIR MACHINE_ID_FILE [--probe-ms=N] [--lock-wait-ms=N]
//                  [--lock-file-fault=STEP:ERRNO[@FOLDER]] OP...
// It prints "backend:<word> probes:<n>" after the choice, then one line per
// operation. --lock-wait-ms bounds each wait for a lock of the store and
// prints "waiting:<lock file name>" whenever one is found held by another.
// The options come in any order. --lock-file-fault makes every lock file of
// the store (those in FOLDER alone, when given) fail at STEP (open, create
// or lock: see set_lock_file_fault) with the error number ERRNO, and
// prints each WARN record as "warn:<message>" when it is logged (start-up's
// included):
//   set KEY VALUE | get KEY | guarded-get KEY | delete KEY
//   list SERVICE                       (account=secret lines, then "end")
//   write-users PREFIX COUNT THREADS   (COUNT keys per thread, distinct)
//   hang-in-commit KEY=VALUE...        (prints "journaled" once the journal
//       and the first change are written, then waits to be killed)
//   pause-in-commit KEY=VALUE...       (the same, but then stops itself with
//       SIGSTOP; continued, it finishes the commit and prints its outcome)
//   stop                               (stops itself with SIGSTOP; the
//       next operation runs once it is continued)
//   silent-service   (alone: owns org.freedesktop.secrets on the session bus,
//       prints "owned" and never answers a call)
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "secrets/backend_choice.hpp"
#include "secrets/credentials_file.hpp"
#include "secrets/file_store.hpp"
#include "secrets/inventory.hpp"
#include "secrets/libsecret_backend.hpp"
#include "secrets/naming.hpp"
#include "secrets/store.hpp"
#include "secrets/transaction.hpp"
#include "secrets/vault.hpp"
#include "util/log.hpp"

namespace {

using namespace tarn::secrets;

class HangAfterFirstChange final : public CredentialBackend {
 public:
  HangAfterFirstChange(std::shared_ptr<CredentialBackend> inner, bool resumable)
      : inner_(std::move(inner)), resumable_(resumable) {}
  StoreResult<std::string> get(const EntryAddress& a) override { return inner_->get(a); }
  StoreResult<void> remove(const EntryAddress& a) override { return inner_->remove(a); }
  StoreResult<void> set(const EntryAddress& a, std::string_view secret) override {
    auto result = inner_->set(a, secret);
    if (result && journaled_ && !paused_) {
      std::fputs("journaled\n", stdout);
      std::fflush(stdout);
      if (!resumable_) for (;;) ::pause();
      paused_ = true;
      ::raise(SIGSTOP);
    }
    if (result && a.user == kTransactionJournalKey) journaled_ = true;
    return result;
  }

 private:
  std::shared_ptr<CredentialBackend> inner_;
  bool resumable_;
  bool journaled_ = false;
  bool paused_ = false;
};

void print(const tarn::Result<std::optional<std::string>>& r) {
  if (!r) std::printf("error:%s\n", r.error().c_str());
  else if (!r->has_value()) std::puts("absent");
  else std::printf("value:%s\n", (*r)->c_str());
}

void print(const tarn::Status& s) {
  if (!s) std::printf("error:%s\n", s.error().c_str());
  else std::puts("ok");
}

GDBusMessage* drop_everything(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming) return message;
  g_object_unref(message);
  return nullptr;
}

int silent_service() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the program that started it
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::printf("error:%s\n", error->message), 1;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) return std::printf("error:%s\n", error->message), 1;
  guint32 code = 0;
  g_variant_get(reply, "(u)", &code);
  g_variant_unref(reply);
  if (code != 1) return std::printf("error:name not owned (%u)\n", code), 1;
  g_dbus_connection_add_filter(bus, drop_everything, nullptr, nullptr);
  std::puts("owned");
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "silent-service") return silent_service();
  if (args.size() < 2) return 2;
  BackendChoiceOptions options;
  options.machine_id_paths = {args[1]};
  std::chrono::milliseconds wait = kSecretServiceProbeWait;
  std::size_t i = 2;
  // The options, in any order, before the operations.
  for (; i < args.size() && args[i].starts_with("--"); ++i) {
    if (args[i].starts_with("--probe-ms=")) {
      wait = std::chrono::milliseconds(std::stoi(args[i].substr(11)));
    } else if (args[i].starts_with("--lock-wait-ms=")) {
      tarn::secrets::testing::set_credentials_lock_wait(std::chrono::milliseconds(std::stoi(args[i].substr(15))));
      tarn::secrets::testing::set_credentials_lock_busy_hook([](const std::filesystem::path& lock) {
        std::printf("waiting:%s\n", lock.filename().c_str());
        std::fflush(stdout);
      });
    } else if (args[i].starts_with("--lock-file-fault=")) {
      std::string fault = args[i].substr(18);
      std::filesystem::path folder;
      if (const auto at = fault.find('@'); at != std::string::npos) {
        folder = fault.substr(at + 1);
        fault.resize(at);
      }
      const std::string step = fault.substr(0, fault.find(':'));
      const LockFileStep at = step == "open"     ? LockFileStep::open
                              : step == "create" ? LockFileStep::create
                              : step == "lock"   ? LockFileStep::lock
                                                 : LockFileStep::none;
      if (at == LockFileStep::none || fault.find(':') == std::string::npos) return 2;
      tarn::secrets::testing::set_lock_file_fault(at, std::stoi(fault.substr(fault.find(':') + 1)), folder);
      tarn::log::set_sink([](const tarn::log::Record& r) {
        if (r.level != tarn::log::Level::warn) return;
        std::printf("warn:%.*s\n", static_cast<int>(r.message.size()), r.message.data());
        std::fflush(stdout);
      });
    } else {
      return 2;
    }
  }
  int probes = 0;
  options.probe_secret_service = [&] {
    ++probes;
    return probe_secret_service(wait);
  };
  choose_credential_backend(args[0], options);
  std::printf("backend:%s probes:%d\n", std::string(credential_backend_word()).c_str(), probes);
  std::fflush(stdout);

  while (i < args.size()) {
    const std::string op = args[i++];
    const auto next = [&]() -> std::string { return i < args.size() ? args[i++] : std::string(); };
    if (op == "set") {
      const std::string key = next();
      print(vault_set(key, next()));
    } else if (op == "get") {
      print(vault_get(next()));
    } else if (op == "delete") {
      print(vault_delete(next()));
    } else if (op == "guarded-get") {
      print(locked_vault_get(next()));
    } else if (op == "list") {
      auto listed = list_stored_credentials(next());
      if (!listed) {
        std::printf("error:%s\n", listed.error().c_str());
      } else {
        for (const auto& c : *listed) std::printf("%s=%s\n", c.account.c_str(), c.secret.c_str());
        std::puts("end");
      }
    } else if (op == "write-users") {
      const std::string prefix = next();
      const int count = std::stoi(next());
      const int threads = std::stoi(next());
      std::atomic<int> failures{0};
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          for (int k = 0; k < count; ++k) {
            const std::string key = prefix + "-" + std::to_string(t) + "-" + std::to_string(k);
            if (!vault_set(key, "v" + key)) ++failures;
          }
        });
      }
      for (auto& w : workers) w.join();
      if (failures.load() == 0) std::puts("ok");
      else std::printf("error:%d writes failed\n", failures.load());
    } else if (op == "stop") {
      ::raise(SIGSTOP);
      continue;
    } else if (op == "hang-in-commit" || op == "pause-in-commit") {
      set_default_backend(std::make_shared<HangAfterFirstChange>(default_backend(), op == "pause-in-commit"));
      std::vector<std::string> changes(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      i = args.size();
      print(commit_vault_transaction([&](CredentialStore& store) {
        for (const auto& change : changes) {
          const auto eq = change.find('=');
          if (eq == std::string::npos) return tarn::Status(tarn::fail("bad change " + change));
          (void)store.set(change.substr(0, eq), change.substr(eq + 1));
        }
        return tarn::Status(tarn::Ok{});
      }));
    } else {
      std::printf("error:unknown operation %s\n", op.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
