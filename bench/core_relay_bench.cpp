// What the operation relay costs over a plain loopback request to the same
// research core. The core is bench/core_relay_standin (one epoll thread),
// exec'd here so that its pid is the endpoint's and the listener proof runs
// in full. Every request opens its own connection, as the relay does.
//
//   build/bench/core_relay_bench [--rounds N] [--quick] [--max-in-flight-bytes B]
//                              [--only small|upload|answer]
//
// Cells: a small GET, then uploads (POST of an N-byte JSON document) and
// answers (GET of an N-byte JSON document) at 1 KiB, 64 KiB, 1 MiB and
// 8 MiB, each with 1, 8 and 64 requests in flight. Within a round, relay and
// plain batches alternate (relay first in even batches, plain first in odd
// ones), so both see the same machine; each round yields one ratio, and a
// cell prints min/median/max over the rounds (default 7). A cell whose
// batch would hold more than --max-in-flight-bytes (default 128 MiB) of
// payload is printed as skipped. --quick: 2 rounds, 1 KiB and 64 KiB, 1 and
// 8 in flight (a smoke run for CTest). The goals close the output, "met" or
// "missed"; the exit status is 0 either way, 1 only when the measurement
// could not run.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <random>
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

#include "core_standin.hpp"
#include "records.hpp"
#include "async/runtime.hpp"
#include "core/process.hpp"
#include "ops/relay.hpp"
#include "util/numbers.hpp"

namespace {

using namespace tarn;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kSmallOperation = "health.get";
constexpr std::string_view kSmallPath = "/health";
constexpr std::string_view kUploadOperation = "research.briefSet";
constexpr std::string_view kUploadPath = "/research/brief";
constexpr std::string_view kAnswerOperation = "marketMove.history";
constexpr std::string_view kAnswerPath = "/market_move/history";

struct Options {
  std::size_t rounds = 7;
  bool quick = false;
  std::size_t max_in_flight_bytes = 128u << 20;
  std::string only;  // "small", "upload" or "answer": that kind of cell alone
};

std::optional<Options> read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--rounds" || arg == "--max-in-flight-bytes") && i + 1 < argc) {
      const auto parsed = parse_int<std::size_t>(argv[++i]);
      if (!parsed || *parsed == 0) return std::nullopt;
      (arg == "--rounds" ? options.rounds : options.max_in_flight_bytes) = *parsed;
    } else if (arg == "--only" && i + 1 < argc) {
      options.only = argv[++i];
      if (options.only != "small" && options.only != "upload" && options.only != "answer") return std::nullopt;
    } else if (arg == "--quick") {
      options.quick = true;
      options.rounds = 2;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// ---- one request each way ----

using tarn::bench::records_of;
using tarn::bench::StandIn;

// What one request sends: the operation and its query and body for the
// relay, the same as raw HTTP for the plain request.
struct Request {
  std::string operation;
  std::optional<json> query;
  std::optional<json> body;
  std::string method;
  std::string target;
  std::string body_text;
};

// The body is written from the request's value where it lies, as
// core_request writes the page's argument; the value stays with its owner
// (the program frees the page's arguments with the call, after the answer).
asio::awaitable<bool> through_relay(const core::CoreEndpoint& endpoint, const Request& request) {
  core::RequestBody body = request.body ? core::RequestBody::from_value(*request.body) : core::RequestBody();
  auto call = ops::call_core_operation(endpoint, request.operation, request.query, std::move(body), false);
  auto answer = co_await std::move(call);
  if (!answer) std::fprintf(stderr, "relay: %s\n", answer.error().detail.c_str());
  co_return answer.ok() && answer->status == 200;
}

asio::awaitable<bool> plain(const core::CoreEndpoint& endpoint, const Request& request) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint address(asio::ip::address_v4::loopback(), endpoint.port);
  if (auto [ec] = co_await socket.async_connect(address, kTuple); ec) co_return false;
  const std::string head = request.method + " " + request.target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                           format_int(endpoint.port) + "\r\nConnection: close\r\nAuthorization: Bearer " +
                           endpoint.token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                           format_int(request.body_text.size()) + "\r\n\r\n";
  const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(request.body_text)};
  if (auto [ec, n] = co_await asio::async_write(socket, out, kTuple); ec) co_return false;
  std::string answer;
  auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(answer), kTuple);
  if (ec && ec != asio::error::eof) co_return false;
  co_return answer.starts_with("HTTP/1.1 200 ");
}

// ---- measuring ----

// One request, the `slot`-th of its batch.
using Once = std::function<asio::awaitable<bool>(std::size_t slot)>;
// Makes what a batch of `in_flight` requests needs, before its clock starts.
using Prepare = std::function<void(std::size_t in_flight)>;

struct Batch {
  double seconds = 0;
  double slowest_ms = 0;
  bool ok = true;
};

asio::awaitable<std::pair<bool, double>> timed(const Once& once, std::size_t slot) {
  const auto start = Clock::now();
  const bool ok = co_await once(slot);
  co_return std::pair{ok, std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
}

// `in_flight` requests at once, each on its own task of the host runtime;
// the batch ends when the last one has answered.
Batch run_batch(std::size_t in_flight, const Once& once, const Prepare& prepare) {
  if (prepare) prepare(in_flight);
  std::vector<std::future<std::pair<bool, double>>> answers;
  answers.reserve(in_flight);
  const auto began = Clock::now();
  for (std::size_t i = 0; i < in_flight; ++i) {
    answers.push_back(asio::co_spawn(async::host_runtime().executor(), timed(once, i), asio::use_future));
  }
  Batch batch;
  for (auto& answer : answers) {
    const auto [ok, ms] = answer.get();
    batch.ok = batch.ok && ok;
    batch.slowest_ms = std::max(batch.slowest_ms, ms);
  }
  batch.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return batch;
}

struct Cell {
  std::vector<double> relay_rate;  // requests per second, per round
  std::vector<double> plain_rate;
  std::vector<double> ratio;       // relay rate / plain rate, per round
  double relay_slowest_ms = 0;
  double plain_slowest_ms = 0;
};

std::optional<Cell> measure(std::size_t rounds, std::size_t batches, std::size_t in_flight, const Once& relay,
                            const Prepare& prepare, const Once& plain_once) {
  // One unmeasured batch of each warms the stand-in's cache and the pools.
  if (!run_batch(in_flight, relay, prepare).ok || !run_batch(in_flight, plain_once, {}).ok) return std::nullopt;
  Cell cell;
  for (std::size_t round = 0; round < rounds; ++round) {
    double relay_seconds = 0;
    double plain_seconds = 0;
    for (std::size_t b = 0; b < batches; ++b) {
      const bool relay_first = (b + round) % 2 == 0;
      const Batch first = relay_first ? run_batch(in_flight, relay, prepare) : run_batch(in_flight, plain_once, {});
      const Batch second = relay_first ? run_batch(in_flight, plain_once, {}) : run_batch(in_flight, relay, prepare);
      if (!first.ok || !second.ok) return std::nullopt;
      const Batch& r = relay_first ? first : second;
      const Batch& p = relay_first ? second : first;
      relay_seconds += r.seconds;
      plain_seconds += p.seconds;
      cell.relay_slowest_ms = std::max(cell.relay_slowest_ms, r.slowest_ms);
      cell.plain_slowest_ms = std::max(cell.plain_slowest_ms, p.slowest_ms);
    }
    const double count = static_cast<double>(batches * in_flight);
    cell.relay_rate.push_back(count / relay_seconds);
    cell.plain_rate.push_back(count / plain_seconds);
    cell.ratio.push_back(plain_seconds / relay_seconds);
  }
  return cell;
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string spread(const std::vector<double>& values) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return "min " + format_fixed(*low, 2) + " median " + format_fixed(median_of(values), 2) + " max " +
         format_fixed(*high, 2);
}

std::string size_name(std::size_t bytes) {
  if (bytes >= (1u << 20)) return format_int(bytes >> 20) + "MiB";
  return format_int(bytes >> 10) + "KiB";
}

// How many batches a round holds: about 256 requests of each kind, or
// 32 MiB of payload, and never less than two batches.
std::size_t batches_for(std::size_t bytes, std::size_t in_flight) {
  const std::size_t requests = std::clamp<std::size_t>((32u << 20) / std::max<std::size_t>(bytes, 1), 1, 256);
  return std::max<std::size_t>(2, (requests + in_flight - 1) / in_flight);
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = read_options(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: core_relay_bench [--rounds N] [--quick] [--max-in-flight-bytes B] [--only small|upload|answer]\n");
    return 2;
  }
  StandIn standin;
  const auto found = standin.start();
  if (!found) {
    std::fprintf(stderr, "the stand-in core did not start\n");
    return 1;
  }
  const core::CoreEndpoint endpoint = *found;

  const std::vector<std::size_t> in_flights = options->quick ? std::vector<std::size_t>{1, 8}
                                                             : std::vector<std::size_t>{1, 8, 64};
  const std::vector<std::size_t> sizes = options->quick
                                             ? std::vector<std::size_t>{1u << 10, 64u << 10}
                                             : std::vector<std::size_t>{1u << 10, 64u << 10, 1u << 20, 8u << 20};
  std::printf("%zu rounds per cell; ratio = relay throughput / plain throughput per round\n", options->rounds);

  double small_time_ratio = 0;
  double small_slowest_ms = 0;
  double busy_ratio = 0;
  std::optional<double> upload_ratio;
  std::optional<double> answer_ratio;

  const auto run = [&](const std::string& name, const Request& request, std::size_t bytes,
                       std::size_t in_flight) -> std::optional<Cell> {
    const Prepare prepare;
    const Once relay = [&](std::size_t) { return through_relay(endpoint, request); };
    const Once plain_once = [&](std::size_t) { return plain(endpoint, request); };
    auto cell = measure(options->rounds, batches_for(bytes, in_flight), in_flight, relay, prepare, plain_once);
    if (!cell) return std::nullopt;
    const bool rate = bytes > 0;
    const auto figure = [&](const std::vector<double>& rates) {
      const double median = median_of(rates);
      return rate ? format_fixed(median * static_cast<double>(bytes) / 1e6, 1) + " MB/s"
                  : format_fixed(median, 0) + " req/s";
    };
    std::printf("%s x%zu: relay %s, plain %s; ratio %s; slowest relay %s ms, plain %s ms\n", name.c_str(), in_flight,
                figure(cell->relay_rate).c_str(), figure(cell->plain_rate).c_str(), spread(cell->ratio).c_str(),
                format_fixed(cell->relay_slowest_ms, 3).c_str(), format_fixed(cell->plain_slowest_ms, 3).c_str());
    std::fflush(stdout);
    return cell;
  };

  const Request small{std::string(kSmallOperation), std::nullopt, std::nullopt, "GET", std::string(kSmallPath), ""};
  for (const std::size_t in_flight : in_flights) {
    if (!options->only.empty() && options->only != "small") break;
    const auto cell = run("small GET", small, 0, in_flight);
    if (!cell) {
      std::fprintf(stderr, "a request failed; no figures\n");
      return 1;
    }
    if (in_flight == 1) {
      small_time_ratio = 1 / median_of(cell->ratio);
      small_slowest_ms = cell->relay_slowest_ms;
    }
    busy_ratio = median_of(cell->ratio);
  }

  for (const bool upload : {true, false}) {
    if (!options->only.empty() && options->only != (upload ? "upload" : "answer")) continue;
    for (const std::size_t bytes : sizes) {
      Request request;
      if (upload) {
        request.body_text = records_of(bytes);
        request.body = json::parse(request.body_text);
        request.operation = kUploadOperation;
        request.method = "POST";
        request.target = kUploadPath;
      } else {
        request.query = json{{"limit", bytes}};
        request.operation = kAnswerOperation;
        request.method = "GET";
        request.target = std::string(kAnswerPath) + "?limit=" + format_int(bytes);
      }
      const std::string name = std::string(upload ? "upload " : "answer ") + size_name(bytes);
      for (const std::size_t in_flight : in_flights) {
        if (bytes * in_flight > options->max_in_flight_bytes) {
          std::printf("%s x%zu: skipped (%s in flight, above --max-in-flight-bytes)\n", name.c_str(), in_flight,
                      size_name(bytes * in_flight).c_str());
          continue;
        }
        const auto cell = run(name, request, bytes, in_flight);
        if (!cell) {
          std::fprintf(stderr, "a request failed; no figures\n");
          return 1;
        }
        if (bytes == (1u << 20) && in_flight == 1) (upload ? upload_ratio : answer_ratio) = median_of(cell->ratio);
      }
    }
  }

  const auto goal = [](const std::string& what, double value, bool met, std::string_view unit) {
    std::printf("goal %s: %s%s %s\n", what.c_str(), format_fixed(value, 2).c_str(), std::string(unit).c_str(),
                met ? "met" : "missed");
  };
  goal("small GET at 1 in flight <= 1.6x plain time", small_time_ratio, small_time_ratio <= 1.6, "x");
  goal("slowest small GET at 1 in flight <= 5 ms", small_slowest_ms, small_slowest_ms <= 5.0, " ms");
  goal("small GET at " + format_int(in_flights.back()) + " in flight >= 0.5x plain req/s", busy_ratio,
       busy_ratio >= 0.5, "x");
  if (upload_ratio) goal("upload 1MiB >= 0.5x plain throughput", *upload_ratio, *upload_ratio >= 0.5, "x");
  if (answer_ratio) goal("answer 1MiB >= 0.5x plain throughput", *answer_ratio, *answer_ratio >= 0.5, "x");
  return 0;
}
