// What the operation relay costs over a plain loopback request to the same
// research core: a small GET and a 1 MiB POST, each through the relay
// (manifest check, listener proof, bearer token, the answer read once) and
// as a plain HTTP/1.1 request with the bearer token, one connection per
// request as the relay makes them. The core is the stand-in in a generated
// sealed runtime, started by the real supervisor, with its request bodies
// left out of its log.
//
//   build/bench/core_relay_bench [--iterations N]
//
// N (default 1000) is the GET count; the POST count is N / 5 and the warm-up
// count N / 20 (at least 1 each). Prints one line per figure, then the two
// goals, "met" or "missed"; the exit status is 0 either way, and 1 only when
// the measurement itself could not run.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "core/control.hpp"
#include "core/quiet_sink.hpp"
#include "core/test_support.hpp"
#include "ops/relay.hpp"
#include "util/numbers.hpp"

namespace {

using namespace tarn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kPostBytes = 1'048'576;
constexpr std::string_view kGetOperation = "health.get";
constexpr std::string_view kGetPath = "/health";
constexpr std::string_view kPostOperation = "research.briefSet";
constexpr std::string_view kPostPath = "/research/brief";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Counts {
  std::size_t gets = 1000;
  std::size_t posts = 200;
  std::size_t warmups = 50;
};

std::optional<Counts> read_counts(int argc, char** argv) {
  std::size_t n = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--iterations" && i + 1 < argc) {
      const auto parsed = parse_int<std::size_t>(argv[++i]);
      if (!parsed || *parsed == 0) return std::nullopt;
      n = *parsed;
    } else {
      return std::nullopt;
    }
  }
  return Counts{n, std::max<std::size_t>(1, n / 5), std::max<std::size_t>(1, n / 20)};
}

// ---- one request each way ----

// The JSON document of exactly kPostBytes bytes, as a value and as text.
json post_document() { return json{{"blob", std::string(kPostBytes - std::string_view(R"({"blob":""})").size(), 'x')}}; }

asio::awaitable<bool> through_relay(const core::CoreEndpoint& endpoint, std::string_view operation,
                                    const std::optional<json>& body) {
  auto call = ops::call_core_operation(endpoint, std::string(operation), std::nullopt, body, false);
  auto answer = co_await std::move(call);
  if (!answer) std::fprintf(stderr, "relay: %s\n", answer.error().detail.c_str());
  co_return answer.ok() && answer->status == 200;
}

asio::awaitable<bool> plain(const core::CoreEndpoint& endpoint, std::string_view method, std::string_view path,
                            const std::string& body) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint address(asio::ip::address_v4::loopback(), endpoint.port);
  if (auto [ec] = co_await socket.async_connect(address, kTuple); ec) co_return false;
  std::string head = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                     format_int(endpoint.port) + "\r\nAuthorization: Bearer " + endpoint.token +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + format_int(body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
  if (auto [ec, n] = co_await asio::async_write(socket, request, kTuple); ec) co_return false;
  std::string answer;
  auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(answer), kTuple);
  if (ec && ec != asio::error::eof) co_return false;
  co_return answer.starts_with("HTTP/1.1 200 ");
}

// ---- measuring ----

struct Figures {
  double median_ms = 0;
  double p99_ms = 0;
};

Figures figures_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const std::size_t n = ms.size();
  const double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  const std::size_t rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n)));
  return Figures{median, ms[std::max<std::size_t>(rank, 1) - 1]};
}

// Runs `once` `warmups` times unmeasured, then `count` times measured, all
// inside one task on the host runtime. None when a request failed.
std::optional<Figures> measure(std::size_t warmups, std::size_t count, std::function<asio::awaitable<bool>()> once) {
  auto run = [&]() -> asio::awaitable<std::optional<Figures>> {
    for (std::size_t i = 0; i < warmups; ++i) {
      if (!co_await once()) co_return std::nullopt;
    }
    std::vector<double> ms;
    ms.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const auto began = Clock::now();
      if (!co_await once()) co_return std::nullopt;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    }
    co_return figures_of(std::move(ms));
  };
  return asio::co_spawn(async::host_runtime().executor(), run(), asio::use_future).get();
}

double megabytes_per_second(const Figures& f) { return static_cast<double>(kPostBytes) / (f.median_ms / 1000.0) / 1e6; }

void print_line(std::string_view what, std::size_t count, const Figures& f, bool rate) {
  std::string line = std::string(what) + " x" + format_int(count) + ": median " + format_fixed(f.median_ms, 3) +
                     " ms, p99 " + format_fixed(f.p99_ms, 3) + " ms";
  if (rate) line += ", " + format_fixed(megabytes_per_second(f), 1) + " MB/s";
  std::printf("%s\n", line.c_str());
}

// ---- the stand-in ----

class StandIn {
 public:
  StandIn() {
    digest_ = core::test::make_runtime(root_);
    fs::create_directories(data_);
    const json small = {{"body", {{"ok", true}}}};
    core::test::write_scenario(data_, json{{"log_bodies", false},
                                           {"routes", {{std::string(kGetPath), small}, {std::string(kPostPath), small}}}});
  }
  ~StandIn() {
    if (shared_->task_alive.load()) {
      running_.store(true);
      (void)asio::co_spawn(async::host_runtime().executor(), core::stop_core(part(), 20s), asio::use_future).get();
    }
    for (const auto& e : core::test::read_events(data_)) {
      if (e["event"] == "launch") ::kill(-e["pgid"].get<pid_t>(), SIGKILL);
    }
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::optional<core::CoreEndpoint> start() {
    core::SupervisorStart start{async::host_runtime().executor(), root_, data_, core::test::trust_in(digest_),
                                std::make_shared<core::test::QuietSink>()};
    if (!core::start_core_supervisor(part(), std::move(start))) return std::nullopt;
    if (!core::test::eventually([&] { return core::read_core_status(*shared_).state == "ready"; }, 30s)) {
      return std::nullopt;
    }
    return core::read_core_endpoint(*shared_);
  }

 private:
  core::SupervisorPart part() { return core::SupervisorPart{shared_, channels_, config_, running_}; }

  core::test::TempDir dir_;
  fs::path root_ = dir_.path() / "runtime";
  fs::path data_ = dir_.path() / "data";
  std::string digest_;
  std::shared_ptr<core::SupervisorShared> shared_ = std::make_shared<core::SupervisorShared>();
  Locked<core::SupervisorChannels> channels_{"supervisor channels", core::SupervisorChannels::make()};
  Locked<core::SupervisorConfig> config_{"supervisor config"};
  std::atomic<bool> running_{false};
};

}  // namespace

int main(int argc, char** argv) {
  const auto counts = read_counts(argc, argv);
  if (!counts) {
    std::fprintf(stderr, "usage: core_relay_bench [--iterations N]\n");
    return 2;
  }
  StandIn standin;
  const auto endpoint = standin.start();
  if (!endpoint) {
    std::fprintf(stderr, "the stand-in core did not become ready\n");
    return 1;
  }
  const json document = post_document();
  const std::string document_text = document.dump();
  if (document_text.size() != kPostBytes) return 1;
  const std::optional<json> post_body = document;
  const std::string no_body;

  const auto relay_get = measure(counts->warmups, counts->gets, [&] { return through_relay(*endpoint, kGetOperation, std::nullopt); });
  const auto plain_get = measure(counts->warmups, counts->gets, [&] { return plain(*endpoint, "GET", kGetPath, no_body); });
  const auto relay_post = measure(counts->warmups, counts->posts, [&] { return through_relay(*endpoint, kPostOperation, post_body); });
  const auto plain_post = measure(counts->warmups, counts->posts, [&] { return plain(*endpoint, "POST", kPostPath, document_text); });
  if (!relay_get || !plain_get || !relay_post || !plain_post) {
    std::fprintf(stderr, "a request failed; no figures\n");
    return 1;
  }

  print_line("relay GET", counts->gets, *relay_get, false);
  print_line("plain GET", counts->gets, *plain_get, false);
  print_line("relay POST 1MiB", counts->posts, *relay_post, true);
  print_line("plain POST 1MiB", counts->posts, *plain_post, true);
  const double ratio = relay_get->median_ms / plain_get->median_ms;
  const double rate = megabytes_per_second(*relay_post);
  std::printf("goal relay GET median <= 2x plain: %sx %s\n", format_fixed(ratio, 2).c_str(), ratio <= 2.0 ? "met" : "missed");
  std::printf("goal relay POST 1MiB >= 500 MB/s: %s MB/s %s\n", format_fixed(rate, 1).c_str(),
              rate >= 500.0 ? "met" : "missed");
  return 0;
}
