/*
 * Asks for broker credentials in a native window: it checks the fields, takes the process-wide
 * window lock, hands a request to the presenter and waits on the one-shot reply. The reply's owner
 * answers it once, and if the reply is destroyed first, the waiter sees "no reply". The outcome
 * maps the delivery kind and the cancel flag onto credentials, cancelled or a sentence.
 */
#include "broker_forms/ask.hpp"

#include <utility>

#include "broker_forms/form.hpp"
#include "util/text.hpp"

namespace tarn::broker_forms {

namespace {

constexpr std::size_t kMaxFields = 10;
constexpr std::size_t kMaxLabelBytes = 100;

bool label_supported(std::string_view label) {
  return !label.empty() && label.size() <= kMaxLabelBytes && !has_control_character(label);
}

// A null flag counts as never set.
bool is_set(const CancelFlag& flag) { return flag && flag->load(); }

NativeCredentialOutcome sentence(std::string text) {
  return NativeCredentialOutcome(std::in_place_type<std::string>, std::move(text));
}

}  // namespace

// ---- the reply ----

WindowReply::WindowReply() : shot_(std::make_unique<async::OneShot<Delivery>>()) {}

// The reply held before the move is dropped first, so its waiter sees "no reply" instead of
// waiting forever.
WindowReply& WindowReply::operator=(WindowReply&& other) noexcept {
  if (this != &other) {
    drop();
    shot_ = std::move(other.shot_);
  }
  return *this;
}

WindowReply::~WindowReply() { drop(); }

void WindowReply::send(WindowAnswer answer) {
  // A moved-from reply has no shot and sends nothing.
  if (!shot_) return;
  if (answer) {
    shot_->set(Delivery{Delivery::Kind::values, std::move(*answer)});
  } else {
    shot_->set(Delivery{Delivery::Kind::none, nullptr});
  }
}

void WindowReply::drop() {
  // set() does nothing when an answer went first.
  if (shot_) shot_->set(Delivery{});
}

// ---- asking ----

bool credential_fields_supported(const std::vector<Field>& fields) {
  if (fields.empty() || fields.size() > kMaxFields) return false;
  for (const auto& field : fields) {
    if (!is_supported_credential_field(field.key) || !label_supported(field.label)) return false;
  }
  return true;
}

async::AsyncMutex& native_window_lock() {
  // Never destroyed: a window may still answer while the process exits.
  static auto* lock = new async::AsyncMutex();
  return *lock;
}

asio::awaitable<NativeCredentialOutcome> ask_native_credentials(CredentialWindowPresenter& presenter, std::string title,
                                                                std::vector<Field> fields, CancelFlag flag) {
  if (!credential_fields_supported(fields)) co_return sentence(std::string(kFieldsNotSupported));
  // The guard holds the lock until this coroutine returns, covering the whole time the window is
  // open.
  auto guard = co_await native_window_lock().lock();
  // The wait for the lock can be long, so a cancel that arrived during it is honoured without
  // opening a window.
  if (is_set(flag)) co_return CredentialsCancelled{};

  WindowRequest request{std::move(title), fields, flag, WindowReply()};
  // The receiver is taken before the request, with its reply, is moved into the presenter.
  auto answer = request.reply.receiver();
  if (!presenter.present(std::move(request))) co_return sentence(std::string(kWindowCouldNotOpen));
  const WindowReply::Delivery delivery = co_await answer.wait();
  using Kind = WindowReply::Delivery::Kind;
  if (delivery.kind == Kind::no_reply) co_return sentence(std::string(kWindowClosed));
  // A set flag wins even over values that have already arrived.
  if (delivery.kind == Kind::none || is_set(flag)) co_return CredentialsCancelled{};
  auto credentials = read_credential_form(fields, delivery.values);
  if (!credentials) co_return sentence(std::move(credentials).error());
  co_return NativeCredentialOutcome(std::in_place_type<nlohmann::json>, std::move(credentials).value());
}

}  // namespace tarn::broker_forms
