// Asking the user for broker credentials in a native window, one window at a
// time across the process. ask_native_credentials checks a field list, waits
// for the native-window lock, hands a window request to a presenter (the
// program's shows the GTK window on the main thread) and reads the window's
// answer into a credential object. Typed values never pass through the web
// interface and are never written to disk here.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/mutex.hpp"
#include "async/one_shot.hpp"
#include "broker_forms/fields.hpp"

namespace tarn::broker_forms {

inline constexpr std::string_view kFieldsNotSupported = "These credential fields are not supported.";
inline constexpr std::string_view kWindowCouldNotOpen = "The native credential window could not open.";
inline constexpr std::string_view kWindowClosed = "The native credential window closed.";

// A login attempt's cancel flag (the same shared flag the broker attempt
// registry hands out): false at first, once true it stays true.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What a window answers: none (cancelled, closed by its frame), or a map of
// every field key to its text ("" for an empty entry), ordered by key.
using WindowAnswer = std::optional<nlohmann::json>;

// The one-shot reply of a window request. It answers once: the first send()
// counts and later ones do nothing. Destroyed without having sent anything
// (the request was dropped), it answers "no reply". Move-only; any thread.
class WindowReply {
 public:
  // What the waiting side sees. (A plain struct: g++ 12 warns falsely on a
  // nested optional moved through the one-shot.)
  struct Delivery {
    enum class Kind { no_reply, none, values };
    Kind kind = Kind::no_reply;
    nlohmann::json values;  // values only
  };

  WindowReply();
  WindowReply(WindowReply&& other) noexcept = default;
  WindowReply& operator=(WindowReply&& other) noexcept;
  WindowReply(const WindowReply&) = delete;
  WindowReply& operator=(const WindowReply&) = delete;
  ~WindowReply();

  void send(WindowAnswer answer);

  // The waiting side's end; take it before handing the reply on.
  async::OneShot<Delivery> receiver() const { return *shot_; }

 private:
  void drop();
  std::unique_ptr<async::OneShot<Delivery>> shot_;
};

// What the window shows and whom it answers.
struct WindowRequest {
  std::string title;
  std::vector<Field> fields;  // checked already: 1 to 10, supported keys, short printable labels
  CancelFlag flag;
  WindowReply reply;
};

// The port between the asking task and the window. present() hands the
// request over and returns at once; false when it could not be handed over
// (the request is dropped then). Called from async workers.
class CredentialWindowPresenter {
 public:
  virtual ~CredentialWindowPresenter() = default;
  virtual bool present(WindowRequest request) = 0;
};

struct CredentialsCancelled {
  bool operator==(const CredentialsCancelled&) const = default;
};

// The credential object (read_credential_form's), cancelled, or a sentence
// the user may see (never holding a typed value).
using NativeCredentialOutcome = std::variant<nlohmann::json, CredentialsCancelled, std::string>;

// The fields a window may show: 1 to 10, every key a supported id (exact
// case), every label 1 to 100 bytes without a control character. A repeated
// key passes.
bool credential_fields_supported(const std::vector<Field>& fields);

// The process-wide native-window lock: whoever holds it may have a window
// open. FIFO, so windows open in the order they were asked for.
async::AsyncMutex& native_window_lock();

// Asks for credentials: kFieldsNotSupported for a list that fails
// credential_fields_supported (no window); then waits for the lock; a flag
// already set then answers cancelled without a window; a hand-over that fails
// answers kWindowCouldNotOpen, a request dropped without an answer
// kWindowClosed; a window answer of none, or values that arrive once the flag
// is set, answer cancelled; values otherwise go through
// read_credential_form. The lock is released on every way out, also when the
// awaiting task is cancelled.
asio::awaitable<NativeCredentialOutcome> ask_native_credentials(CredentialWindowPresenter& presenter, std::string title,
                                                                std::vector<Field> fields, CancelFlag flag);

}  // namespace tarn::broker_forms
