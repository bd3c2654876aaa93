#include "net/callback_listener.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "async/one_shot.hpp"
#include "net/socket_table.hpp"

namespace tarn::net {

struct CallbackStop::State {
  std::mutex mutex;
  bool given = false;          // to a loop, which will close
  bool requested = false;      // guarded by mutex
  std::function<void()> wake;  // guarded by mutex; set while the loop runs
  async::OneShot<> closed;
};

namespace {

using Clock = std::chrono::steady_clock;
using Socket = asio::ip::tcp::socket;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// ---- the stop ----

void mark_closed(const std::shared_ptr<CallbackStop::State>& stop) {
  if (!stop) return;
  {
    const std::lock_guard lock(stop->mutex);
    stop->wake = nullptr;
  }
  stop->closed.set();
}

// Held by the serving coroutine's frame from the moment serve_callbacks is
// called, so that a stop is told "closed" even when the task is dropped
// before it ever ran (the listener, a parameter too, closes with the frame).
class StopLease {
 public:
  explicit StopLease(std::shared_ptr<CallbackStop::State> stop) : stop_(std::move(stop)) {
    if (!stop_) return;
    const std::lock_guard lock(stop_->mutex);
    stop_->given = true;
  }
  StopLease(StopLease&& other) noexcept : stop_(std::move(other.stop_)) {}
  StopLease(const StopLease&) = delete;
  StopLease& operator=(const StopLease&) = delete;
  StopLease& operator=(StopLease&&) = delete;
  ~StopLease() { mark_closed(stop_); }

  const std::shared_ptr<CallbackStop::State>& state() const { return stop_; }

 private:
  std::shared_ptr<CallbackStop::State> stop_;
};

// ---- the loop's state ----

// Everything below runs on `strand`: the main task, the accepting task and
// one reading task per connection share this state without a lock.
struct Loop {
  Loop(asio::strand<asio::any_io_executor> on, asio::ip::tcp::acceptor listening, CallbackJudge judging,
       CallbackWait waiting)
      : strand(on),
        acceptor(std::move(listening)),
        judge(std::move(judging)),
        wait(std::move(waiting)),
        wake(on),
        slot_free(on) {}

  asio::strand<asio::any_io_executor> strand;
  asio::ip::tcp::acceptor acceptor;
  CallbackJudge judge;
  CallbackWait wait;
  asio::steady_timer wake;       // the main task sleeps on it; cancelled to wake it
  asio::steady_timer slot_free;  // the accepting task sleeps on it at the cap
  std::map<std::uint64_t, std::shared_ptr<Socket>> open;
  std::uint64_t next_id = 0;
  bool judged = false;    // a line ended the wait; its answer is on the way
  bool answered = false;  // ... and was written
  bool stop_requested = false;
  std::optional<std::error_code> accept_error;
  bool finished = false;
};

void close_quietly(Socket& conn) {
  std::error_code ignored;
  conn.close(ignored);
}

// Ends the wait: no new connection, none still open. Safe to run twice.
void shut(Loop& loop, const std::shared_ptr<CallbackStop::State>& stop) {
  loop.finished = true;
  std::error_code ignored;
  loop.acceptor.close(ignored);
  for (auto& [id, conn] : loop.open) close_quietly(*conn);
  loop.open.clear();
  loop.wake.cancel();
  loop.slot_free.cancel();
  mark_closed(stop);
}

void release(Loop& loop, std::uint64_t id) {
  if (const auto it = loop.open.find(id); it != loop.open.end()) {
    close_quietly(*it->second);
    loop.open.erase(it);
  }
  loop.slot_free.cancel();
}

// ---- one connection ----

std::mutex g_lookup_mutex;
std::function<std::optional<std::uint32_t>(TcpAddress, TcpAddress)> g_peer_lookup;

std::optional<std::uint32_t> look_up_peer_uid(TcpAddress ours, TcpAddress peer) {
  std::function<std::optional<std::uint32_t>(TcpAddress, TcpAddress)> lookup;
  {
    const std::lock_guard lock(g_lookup_mutex);
    lookup = g_peer_lookup;
  }
  return lookup ? lookup(ours, peer) : peer_socket_uid(ours, peer);
}

// An owner that cannot be told is not ours: the check fails closed.
bool from_own_user(const Socket& conn) {
  std::error_code ec;
  const auto ours = conn.local_endpoint(ec);
  if (ec || !ours.address().is_v4()) return false;
  const auto peer = conn.remote_endpoint(ec);
  if (ec || !peer.address().is_v4()) return false;
  const auto uid = look_up_peer_uid({ours.address().to_v4().to_uint(), ours.port()},
                                    {peer.address().to_v4().to_uint(), peer.port()});
  return uid && *uid == ::geteuid();
}

asio::awaitable<void> first_byte(Socket& conn) {
  (void)co_await conn.async_wait(Socket::wait_read, kTuple);
}

asio::awaitable<void> read_connection(std::shared_ptr<Loop> loop, std::uint64_t id, std::shared_ptr<Socket> conn) {
  const Clock::time_point accepted = Clock::now();
  auto waiting = first_byte(*conn);
  auto arriving = sleep_until_deadline(loop->wait.first_byte_limit, std::move(waiting));
  const bool arrived = co_await std::move(arriving);
  std::optional<std::string> line;
  if (arrived && !loop->finished) {
    auto reading = read_local_http_request(*conn, loop->wait.line_limit - (Clock::now() - accepted));
    line = co_await std::move(reading);
  }
  // Once the wait has ended, or met its callback, nothing more is judged.
  if (!line || loop->finished || loop->judged) {
    release(*loop, id);
    co_return;
  }
  const CallbackVerdict verdict = loop->judge(*line);
  if (verdict.ends_wait) loop->judged = true;
  if (!verdict.answer.empty()) {
    (void)co_await asio::async_write(*conn, asio::buffer(verdict.answer), kTuple);
    std::error_code ignored;
    conn->shutdown(Socket::shutdown_send, ignored);
  }
  release(*loop, id);
  if (verdict.ends_wait) {
    loop->answered = true;
    loop->wake.cancel();
  }
}

// ---- accepting ----

asio::awaitable<void> accept_connections(std::shared_ptr<Loop> loop) {
  while (!loop->finished) {
    if (loop->open.size() >= loop->wait.max_open) {
      // The backlog holds the rest until a reader ends.
      loop->slot_free.expires_at(Clock::time_point::max());
      (void)co_await loop->slot_free.async_wait(kTuple);
      continue;
    }
    auto [ec, accepted] = co_await loop->acceptor.async_accept(kTuple);
    if (loop->finished) co_return;
    if (ec) {
      if (loop->wait.end_on_accept_failure) {
        loop->accept_error = ec;
        loop->wake.cancel();
        co_return;
      }
      loop->slot_free.expires_after(loop->wait.turn);
      (void)co_await loop->slot_free.async_wait(kTuple);
      continue;
    }
    // Another account's program may know our state from a command line;
    // what it sends is never read.
    if (!from_own_user(accepted)) {
      close_quietly(accepted);
      continue;
    }
    const std::uint64_t id = loop->next_id++;
    auto conn = std::make_shared<Socket>(std::move(accepted));
    loop->open.emplace(id, conn);
    asio::co_spawn(loop->strand, read_connection(loop, id, std::move(conn)), asio::detached);
  }
}

// ---- the wait ----

asio::awaitable<CallbackWaitResult> run(std::shared_ptr<Loop> loop, std::shared_ptr<CallbackStop::State> stop) {
  struct Shut {
    Loop& loop;
    const std::shared_ptr<CallbackStop::State>& stop;
    ~Shut() { shut(loop, stop); }
  } shut_on_exit{*loop, stop};

  if (stop) {
    const std::lock_guard lock(stop->mutex);
    if (stop->requested) loop->stop_requested = true;
    stop->wake = [weak = std::weak_ptr<Loop>(loop), strand = loop->strand] {
      asio::post(strand, [weak] {
        if (const auto alive = weak.lock()) {
          alive->stop_requested = true;
          alive->wake.cancel();
        }
      });
    };
  }
  asio::co_spawn(loop->strand, accept_connections(loop), asio::detached);

  while (true) {
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_return CallbackWaitResult{CallbackWaitEnd::stopped, {}};
    if (loop->answered) co_return CallbackWaitResult{CallbackWaitEnd::answered, {}};
    if (loop->judged) {
      // The callback's answer is being written; nothing overrides it now.
      loop->wake.expires_at(Clock::time_point::max());
    } else {
      if (loop->stop_requested) co_return CallbackWaitResult{CallbackWaitEnd::stopped, {}};
      if (loop->wait.stop_when && loop->wait.stop_when()) co_return CallbackWaitResult{CallbackWaitEnd::stopped, {}};
      if (loop->accept_error) co_return CallbackWaitResult{CallbackWaitEnd::accept_failed, *loop->accept_error};
      const Clock::time_point now = Clock::now();
      if (now >= loop->wait.deadline) co_return CallbackWaitResult{CallbackWaitEnd::deadline, {}};
      const Clock::time_point next_turn = deadline_after(loop->wait.turn);
      loop->wake.expires_at(std::min(loop->wait.deadline, next_turn));
    }
    (void)co_await loop->wake.async_wait(kTuple);
  }
}

asio::awaitable<CallbackWaitResult> serve(StopLease lease, asio::ip::tcp::acceptor listener, CallbackJudge judge,
                                          CallbackWait wait) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto loop = std::make_shared<Loop>(strand, std::move(listener), std::move(judge), std::move(wait));
  auto running = run(std::move(loop), lease.state());
  co_return co_await asio::co_spawn(strand, std::move(running), asio::use_awaitable);
}

}  // namespace

CallbackStop CallbackStop::make() {
  CallbackStop made;
  made.state_ = std::make_shared<State>();
  return made;
}

asio::awaitable<void> CallbackStop::stop() const {
  if (!state_) co_return;
  std::function<void()> wake;
  {
    const std::lock_guard lock(state_->mutex);
    if (!state_->given) co_return;
    state_->requested = true;
    wake = state_->wake;
  }
  if (wake) wake();
  (void)co_await state_->closed.async_wait(kTuple);
}

asio::awaitable<CallbackWaitResult> serve_callbacks(asio::ip::tcp::acceptor listener, CallbackJudge judge,
                                                    CallbackWait wait) {
  StopLease lease(wait.stop.state());
  return serve(std::move(lease), std::move(listener), std::move(judge), std::move(wait));
}

namespace testing {
void set_peer_uid_lookup(std::function<std::optional<std::uint32_t>(TcpAddress ours, TcpAddress peer)> lookup) {
  const std::lock_guard lock(g_lookup_mutex);
  g_peer_lookup = std::move(lookup);
}
}  // namespace testing

}  // namespace tarn::net
