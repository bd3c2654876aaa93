/*
 * Runs a loopback HTTPS server whose handler answers from scripts keyed by method and path, and
 * points broker_api() at it with a fresh CA written into the fake's temporary folder. The scripts,
 * the hang count and the release flag share one mutex and a condition variable, through which
 * answer, release and wait_hanging signal one another. The destructor forgets the target and
 * releases any hangs before it drops the server.
 */
#include "support/broker_fake.hpp"

#include "support/broker_api_fake.hpp"

namespace tarn::test {

BrokerFake::BrokerFake() {
  const TestCertificates certificates = make_test_certificates("Tarn Broker Test CA");
  const std::filesystem::path ca_file = dir_ / "broker-ca.pem";
  write_pem(ca_file, certificates.ca_cert);
  server_ = std::make_unique<LoopbackServer>(
      [this](const SeenRequest& request, ServerConnection& conn) { answer(request, conn); }, certificates);
  point_broker_api_at(server_->port(), ca_file);
}

BrokerFake::~BrokerFake() {
  forget_broker_api_target();
  release();
  server_.reset();  // joins every handler before the members they use go
}

void BrokerFake::script(const std::string& method, const std::string& path, std::vector<BrokerAnswer> answers) {
  const std::lock_guard lock(mutex_);
  scripts_[{method, path}] = std::move(answers);
}

void BrokerFake::release() {
  const std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

bool BrokerFake::wait_hanging(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return hanging_ >= count; });
}

void BrokerFake::answer(const SeenRequest& request, ServerConnection& conn) {
  if (down_.load()) return;  // closed without a word
  BrokerAnswer reply{404, "{}"};
  {
    const std::lock_guard lock(mutex_);
    // The front answer is used and removed unless it is the last, so a script of [500, 200]
    // answers 500 once, then 200 to every later request.
    if (const auto it = scripts_.find({request.method, request.path}); it != scripts_.end() && !it->second.empty()) {
      reply = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
    }
  }
  // A false result from sleep ends the handler without writing anything, as when the server is
  // stopping.
  if (reply.delay.count() > 0 && !conn.sleep(reply.delay)) return;
  if (reply.hang) {
    std::unique_lock lock(mutex_);
    ++hanging_;
    changed_.notify_all();
    // Woken by release(); the poll lets a stopping server end the wait too.
    while (!released_) {
      lock.unlock();
      if (!conn.sleep(std::chrono::milliseconds(20))) return;
      lock.lock();
    }
  }
  conn.write(http_answer(reply.status, reply.body, {{"Content-Type", "application/json"}}));
}

}  // namespace tarn::test
