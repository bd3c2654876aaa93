// The speech tests' runtime: a sealed test runtime (the stand-in core of
// the core launch tests, whose speech worker mode logs each run) with a
// stand-in synthesiser at tarnagentd/speech/espeak-ng, and what the
// stand-ins recorded. The record folder lies outside the runtime, so the seal keeps
// holding.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime_trust.hpp"
#include "core/test_support.hpp"

namespace tarn::speech::test {

namespace fs = std::filesystem;

// The 12-byte head that picks the stand-in's behaviour ("@out 16384", ...).
std::string stand_in_mode(std::string_view mode);

enum class RuntimeKind {
  speaking,         // sealed, with the stand-in synthesiser
  no_synthesiser,   // sealed, without the speech folder
  broken_seal,      // with the synthesiser, but a file changed after sealing
};

class SpeechRuntime {
 public:
  explicit SpeechRuntime(RuntimeKind kind = RuntimeKind::speaking);

  const fs::path& root() const { return root_; }
  fs::path synthesiser() const { return root_ / "tarnagentd" / "speech" / "espeak-ng"; }
  core::RuntimeTrust trust() const { return core::test::trust_in(digest_); }

  // Forgets the last run's record.
  void clear_record() const;

  // Each run of the stand-in core's speech worker, in order:
  // {"argv", "cwd", "pgid", "stdin"}.
  std::vector<nlohmann::json> worker_runs() const;

  // What the stand-in synthesiser recorded; empty when it did not run (or
  // not that far).
  bool ran() const;
  std::vector<std::string> args() const;
  std::map<std::string, std::string> environment() const;
  std::string input() const;  // its standard input, byte for byte
  std::string cwd() const;
  // The SigIgn and SigBlk masks of /proc/<pid>/status.
  std::map<std::string, std::string> signal_masks() const;
  std::optional<pid_t> pid() const;
  std::optional<pid_t> pgid() const;

  // Waits until the sleeping stand-in has started its grandchild; its pid.
  std::optional<pid_t> wait_for_grandchild(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::string record(std::string_view name) const;

  core::test::TempDir dir_;
  fs::path root_;
  fs::path record_;
  std::string digest_;
};

// The playback pulses ("start", "end") in the order they came, from any thread.
class PulseLog {
 public:
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view kind) {
      std::lock_guard lock(mutex_);
      kinds_.emplace_back(kind);
    };
  }
  std::vector<std::string> kinds() const {
    std::lock_guard lock(mutex_);
    return kinds_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> kinds_;
};

// True when no process of the group is left (zombies reaped).
bool group_gone(pid_t pgid, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tarn::speech::test
