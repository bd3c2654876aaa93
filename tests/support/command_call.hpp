// Calling a command through the build's dispatcher as a page would, from the
// main thread: sync commands are answered in place, async ones while the
// main loop runs (their bodies may need it).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "shell/invocation.hpp"
#include "support/main_loop.hpp"

namespace tarn::test {

// Collects the answer envelopes of one call, from any thread.
class CollectedReply final : public shell::ReplySink {
 public:
  void deliver(std::string envelope) override {
    std::lock_guard lock(mutex_);
    envelopes_.push_back(std::move(envelope));
  }
  std::vector<std::string> envelopes() const {
    std::lock_guard lock(mutex_);
    return envelopes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> envelopes_;
};

// The call's answer envelope as JSON text, {"ok": …} or {"err": …};
// "no answer" when the dispatcher did not take the call or none came within
// `limit`, "answered twice" when more than one came.
inline std::string dispatch_call(const shell::App& app, std::string name,
                                 nlohmann::json args = nlohmann::json::object(),
                                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto reply = std::make_shared<CollectedReply>();
  if (!app::command_dispatcher().dispatch(app, shell::Invocation(std::move(name), std::move(args), "main", reply))) {
    return "no answer";
  }
  if (!iterate_until([&] { return !reply->envelopes().empty(); }, limit)) return "no answer";
  const auto envelopes = reply->envelopes();
  return envelopes.size() == 1 ? envelopes[0] : "answered twice";
}

}  // namespace tarn::test
