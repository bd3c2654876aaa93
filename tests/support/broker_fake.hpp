// One loopback HTTPS server that plays Kite, Fyers and Upstox: answers
// scripted per method and path, a record of every request, and broker_api()
// pointed at it (with its CA file) for as long as it lives.
//
// An unscripted request gets 404 {}. While `down` is set every request is
// recorded and the connection closed without an answer, as a broker that
// cannot be reached.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_server.hpp"
#include "support/temp_env.hpp"

namespace tarn::test {

struct BrokerAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  // Waits, before answering, until the fake is released or stops.
  bool hang = false;
};

class BrokerFake {
 public:
  BrokerFake();
  ~BrokerFake();
  BrokerFake(const BrokerFake&) = delete;
  BrokerFake& operator=(const BrokerFake&) = delete;

  // The answers to the next requests of `method` `path`, in order; the last
  // one answers every request after it. Replaces an earlier script.
  void script(const std::string& method, const std::string& path, std::vector<BrokerAnswer> answers);
  void script(const std::string& method, const std::string& path, BrokerAnswer answer) {
    script(method, path, std::vector<BrokerAnswer>{std::move(answer)});
  }
  void set_down(bool down) { down_.store(down); }
  // Ends every hang, now and later.
  void release();
  // Blocks until `count` requests hang, or answers false after `limit`.
  bool wait_hanging(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::vector<SeenRequest> requests() const { return server_->requests(); }
  std::uint16_t port() const { return server_->port(); }

 private:
  void answer(const SeenRequest& request, ServerConnection& conn);

  tarn::testing::TempDir dir_;
  std::atomic<bool> down_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;       // guarded by mutex_
  std::size_t hanging_ = 0;     // guarded by mutex_
  std::map<std::pair<std::string, std::string>, std::vector<BrokerAnswer>> scripts_;  // guarded by mutex_
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace tarn::test
