// Field lists, the reading of a window's answer, the credential object rules
// and ask_native_credentials with a scripted presenter (no toolkit).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "async/runtime.hpp"
#include "broker_forms/ask.hpp"
#include "broker_forms/fields.hpp"
#include "broker_forms/form.hpp"
#include "support/run_task.hpp"

namespace tarn::broker_forms {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// ---- field lists ----

TEST(FieldList, ReadFromTextAtAPointer) {
  // The list most cases expect: each Field is key, label and required, in the order the elements
  // appear in the text.
  const std::vector<Field> two = {{"api_key", "API key", true}, {"access_token", "Token", false}};
  struct Case {
    std::string name;
    std::string text;
    std::string pointer;
    // nullopt means read_field_list must reject the text; a vector, even an empty one, means it
    // must return exactly that list.
    std::optional<std::vector<Field>> wanted;
  };
  const std::string good_list =
      R"([{"key": "api_key", "label": "API key", "required": true}, {"key": "access_token", "label": "Token", "required": false}])";
  // Repeated members are tolerated outside the list and inside an ignored member's value. A repeat
  // among an element's own members fails the whole list, even when the repeated member is ignored.
  // A missing or wrongly typed key, label or required also fails it, and so does an element that
  // is not an object. An unsupported key such as API_KEY is still read here and is only refused
  // later by ask_native_credentials.
  const std::vector<Case> cases = {
      {"a list at a nested pointer", R"({"broker": {"credential_fields": )" + good_list + "}}", "/broker/credential_fields", two},
      {"the whole document", good_list, "", two},
      {"other members are ignored",
       R"([{"key": "api_key", "label": "API key", "required": true, "hint": 5}, {"key": "access_token", "label": "Token", "required": false}])",
       "", two},
      {"an unsupported key is still read", R"([{"key": "API_KEY", "label": "K", "required": true}])", "",
       std::vector<Field>{{"API_KEY", "K", true}}},
      {"an empty list", "[]", "", std::vector<Field>{}},
      {"a repeat elsewhere in the document does not matter",
       R"({"name": "a", "name": "b", "fields": [{"key": "api_key", "label": "API key", "required": true}]})", "/fields",
       std::vector<Field>{{"api_key", "API key", true}}},
      {"a repeat inside an ignored member does not matter",
       R"([{"key": "api_key", "label": "API key", "required": true, "x": {"a": 1, "a": 2}}])", "",
       std::vector<Field>{{"api_key", "API key", true}}},
      {"an element without required", R"([{"key": "api_key", "label": "API key"}])", "", std::nullopt},
      {"required as a string", R"([{"key": "api_key", "label": "API key", "required": "yes"}])", "", std::nullopt},
      {"a label as a number", R"([{"key": "api_key", "label": 7, "required": true}])", "", std::nullopt},
      {"a repeated member in an element",
       R"({"f": [{"key": "api_key", "label": "Key", "required": true},
                 {"key": "api_secret", "key": "api_key", "label": "Secret", "required": true}]})",
       "/f", std::nullopt},
      {"a repeated ignored member in an element",
       R"([{"key": "api_key", "label": "Key", "required": true, "x": 1, "x": 2}])", "", std::nullopt},
      {"an element that is not an object", R"([{"key": "api_key", "label": "Key", "required": true}, "api_secret"])", "",
       std::nullopt},
      {"not a list", R"({"f": {"key": "api_key"}})", "/f", std::nullopt},
      {"nothing at the pointer", R"({"f": []})", "/g", std::nullopt},
      {"not JSON", R"([{"key": )", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The case name is streamed so a failure shows which text broke.
    EXPECT_EQ(read_field_list(c.text, c.pointer), c.wanted) << c.name;
  }
}

// ---- reading the window's answer ----

TEST(CredentialForm, ReadingTheAnswerMap) {
  // api_key is required and access_token is optional; each error sentence is "Enter a valid "
  // followed by the field's label.
  const std::vector<Field> fields = {{"api_key", "API key", true}, {"access_token", "Access token", false}};
  struct Case {
    std::string name;
    json answer;
    // Either the cleaned map or the sentence for the user.
    Result<json> wanted;
  };
  // Values are trimmed of ASCII and Unicode white space, and an optional field left empty is
  // dropped from the result. A required field that is empty, missing or not a string fails. The
  // limit is 16,384 bytes. C0 and C1 controls inside a value fail. Fields are checked in list
  // order, so the empty api_key is reported before access_token's line feed. An unknown key or a
  // non-object answer gets its own sentence.
  const std::vector<Case> cases = {
      {"spaces and tabs around a key", {{"api_key", " \t abc \t "}, {"access_token", ""}}, json{{"api_key", "abc"}}},
      {"Unicode white space (NBSP, U+0085, U+3000) is trimmed",
       {{"api_key", "\u00a0abc\u0085"}, {"access_token", "\u3000tok\u000b"}},
       json{{"access_token", "tok"}, {"api_key", "abc"}}},
      {"only spaces in the optional field", {{"api_key", "k"}, {"access_token", "   "}}, json{{"api_key", "k"}}},
      {"only spaces in the required field", {{"api_key", "   "}, {"access_token", "t"}}, fail(std::string("Enter a valid API key."))},
      {"a required field missing from the map", {{"access_token", "t"}}, fail(std::string("Enter a valid API key."))},
      {"a value that is not a string counts as empty", {{"api_key", 5}}, fail(std::string("Enter a valid API key."))},
      {"16,384 bytes pass", {{"api_key", std::string(16384, 'k')}}, json{{"api_key", std::string(16384, 'k')}}},
      {"16,385 bytes", {{"api_key", "k"}, {"access_token", std::string(16385, 't')}},
       fail(std::string("Enter a valid Access token."))},
      {"a control character inside", {{"api_key", "a\x01z"}}, fail(std::string("Enter a valid API key."))},
      {"a C1 control character inside", {{"api_key", "a\u0090z"}}, fail(std::string("Enter a valid API key."))},
      {"the first failing field wins", {{"api_key", ""}, {"access_token", "a\nb"}}, fail(std::string("Enter a valid API key."))},
      {"an unknown key", {{"api_key", "k"}, {"api_secret", "s"}}, fail(std::string("Unexpected credential field."))},
      {"not an object", json::array({"k"}), fail(std::string("Unexpected credential field."))},
  };
  for (const auto& c : cases) {
    const auto got = read_credential_form(fields, c.answer);
    // This is an ASSERT, so the value or error accessor is never called on the wrong side; a
    // surprise error is appended to the message.
    ASSERT_EQ(got.ok(), c.wanted.ok()) << c.name << (got.ok() ? "" : ": " + got.error());
    if (got.ok()) {
      // The dumped texts are compared, so member order counts as well as content.
      EXPECT_EQ(got.value().dump(), c.wanted.value().dump()) << c.name;
    } else {
      EXPECT_EQ(got.error(), c.wanted.error()) << c.name;
    }
  }
}

// The result object is ordered by key name, not by the order of the field list.
TEST(CredentialForm, MembersAreInKeyOrderWhateverTheFieldOrder) {
  const std::vector<Field> fields = {{"public_ip", "IP", false}, {"api_secret", "Secret", true}, {"app_id", "App", false}};
  const auto got = read_credential_form(fields, {{"public_ip", "1.2.3.4"}, {"api_secret", "s"}, {"app_id", "a"}});
  ASSERT_TRUE(got.ok());
  // api_secret < app_id < public_ip in byte order, which is not the field order public_ip,
  // api_secret, app_id.
  EXPECT_EQ(got.value().dump(), R"({"api_secret":"s","app_id":"a","public_ip":"1.2.3.4"})");
}

// check_credential_file checks a stored object rather than typed input. Nothing is trimmed, a tab
// and the empty text pass, and an empty object passes.
TEST(CredentialFile, Rules) {
  struct Case {
    std::string name;
    json value;
    // nullopt means the value must pass; otherwise it is the exact sentence expected.
    std::optional<std::string> error;  // none: passes
  };
  const std::string invalid = "The credential file contains invalid or unsupported fields.";
  // Only the nine listed names are accepted, so request_token and password fail. Line feed,
  // carriage return and NUL fail while a tab does not. A non-string value fails, as does anything
  // over 16,384 bytes. A top-level value that is not an object gets a different sentence from a
  // bad member.
  const std::vector<Case> cases = {
      {"api_key alone", {{"api_key", "k"}}, std::nullopt},
      {"all nine names",
       {{"api_key", "a"}, {"access_token", "b"}, {"client_id", "c"}, {"app_id", "d"}, {"local_ip", "e"}, {"public_ip", "f"},
        {"mac_address", "g"}, {"api_secret", "h"}, {"api_session", "i"}},
       std::nullopt},
      {"an empty object", json::object(), std::nullopt},
      {"a tab", {{"api_key", "a\tb"}}, std::nullopt},
      {"the empty text", {{"api_key", ""}}, std::nullopt},
      {"16,384 bytes", {{"api_key", std::string(16384, 'k')}}, std::nullopt},
      {"request_token", {{"api_key", "k"}, {"request_token", "r"}}, invalid},
      {"another name", {{"password", "p"}}, invalid},
      {"16,385 bytes", {{"api_key", std::string(16385, 'k')}}, invalid},
      {"a line feed", {{"api_key", "a\nb"}}, invalid},
      {"a carriage return", {{"api_key", "a\rb"}}, invalid},
      {"a NUL", {{"api_key", std::string("a\0b", 3)}}, invalid},
      {"a number", {{"api_key", 12}}, invalid},
      {"a top-level array", json::array({json{{"api_key", "k"}}}), "Expected a JSON object of credential fields."},
      {"a text", "api_key", "Expected a JSON object of credential fields."},
  };
  for (const auto& c : cases) {
    // A Status holds either success or the error sentence.
    const Status got = check_credential_file(c.value);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(got.ok()) << c.name << ": " << (got.ok() ? "" : got.error());
    }
  }
}

// ---- asking with a scripted presenter ----

// Answers each request as told, or keeps it for the test to answer later.
class ScriptedPresenter final : public CredentialWindowPresenter {
 public:
  // values sends values_; cancelled sends nullopt; drop lets the request be destroyed unanswered;
  // refuse_hand_over returns false as if the window could not be shown; keep stores the request
  // for the test to answer.
  enum class Mode { values, cancelled, drop, refuse_hand_over, keep };

  explicit ScriptedPresenter(Mode mode, json values = json::object()) : mode_(mode), values_(std::move(values)) {}

  // present may run on the shell runtime while the test thread reads the records, hence the lock.
  // The title and fields are recorded before the mode acts, so refused and dropped requests still
  // count as presented.
  bool present(WindowRequest request) override {
    std::lock_guard lock(mutex_);
    titles_.push_back(request.title);
    fields_.push_back(request.fields);
    switch (mode_) {
      case Mode::values:
        request.reply.send(values_);
        return true;
      case Mode::cancelled:
        request.reply.send(std::nullopt);
        return true;
      case Mode::drop:
        // The request is destroyed on return, and its reply then delivers no_reply, as the
        // WindowReply test shows.
        return true;  // the request (and its reply) goes here
      case Mode::refuse_hand_over:
        return false;
      case Mode::keep:
        kept_.push_back(std::move(request));
        return true;
    }
    // Reached only for a Mode value outside the listed ones.
    return true;
  }

  // The number of present calls, including refused ones.
  std::size_t presented() const {
    std::lock_guard lock(mutex_);
    return titles_.size();
  }
  std::vector<Field> fields_of(std::size_t i) const {
    std::lock_guard lock(mutex_);
    // at throws if fewer than i + 1 requests were presented.
    return fields_.at(i);
  }
  // Hands kept requests out oldest first, so the test can answer one from its own thread.
  std::optional<WindowRequest> take_kept() {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return std::nullopt;
    WindowRequest r = std::move(kept_.front());
    kept_.pop_front();
    return r;
  }

 private:
  // mutable so the const readers can lock it.
  mutable std::mutex mutex_;
  Mode mode_;
  json values_;
  std::vector<std::string> titles_;
  std::vector<std::vector<Field>> fields_;
  std::deque<WindowRequest> kept_;
};

// Each call gets its own unset flag; it is shared so the test can set it while the asking task
// holds it.
CancelFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Runs ask_native_credentials to the end on the shell runtime and returns its outcome. This suits
// presenters that answer or refuse within present.
NativeCredentialOutcome ask(CredentialWindowPresenter& presenter, std::vector<Field> fields, CancelFlag flag = fresh_flag()) {
  return test::on_shell(ask_native_credentials(presenter, "Connect demo", std::move(fields), std::move(flag)));
}

// Starts the same task on the shell runtime without waiting and returns a future. The test can
// then answer kept requests or set the flag while the task is suspended.
std::future<NativeCredentialOutcome> ask_later(CredentialWindowPresenter& presenter, std::vector<Field> fields,
                                               CancelFlag flag) {
  auto task = ask_native_credentials(presenter, "Connect demo", std::move(fields), std::move(flag));
  return asio::co_spawn(async::shell_runtime().executor(), std::move(task), asio::use_future);
}

// Turns the three-way outcome into one line ("values …", "cancelled" or "sentence …") so
// expectations and failures read plainly.
std::string describe(const NativeCredentialOutcome& outcome) {
  if (const auto* values = std::get_if<json>(&outcome)) return "values " + values->dump();
  if (std::holds_alternative<CredentialsCancelled>(outcome)) return "cancelled";
  return "sentence " + std::get<std::string>(outcome);
}

// Polls every 2 ms. Returns false once the deadline has passed with pred still false, and true as
// soon as pred holds.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Builds count optional fields whose keys cycle through kSupportedCredentialFields, so keys repeat
// once count exceeds that list. Labels run "Field 0", "Field 1" and so on.
std::vector<Field> supported_fields(std::size_t count) {
  std::vector<Field> fields;
  for (std::size_t i = 0; i < count; ++i) {
    fields.push_back({std::string(kSupportedCredentialFields[i % kSupportedCredentialFields.size()]), "Field " + std::to_string(i), false});
  }
  return fields;
}

// Before presenting, ask checks that there are 1 to 10 fields, that every key is supported, and
// that every label is 1 to 100 bytes with no control character (tab, DEL and U+0085 fail).
// Repeated keys are allowed. A refused list gets the sentence and no window.
TEST(AskNativeCredentials, WhichRequestsOpenTheWindow) {
  struct Case {
    std::string name;
    std::vector<Field> fields;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"10 fields", supported_fields(10), true},
      {"a 100-byte label", {{"api_key", std::string(100, 'L'), true}}, true},
      {"a repeated key", {{"api_key", "Key", true}, {"api_key", "Key again", false}}, true},
      {"a label with a tab", {{"api_key", "A\tB", true}}, false},
      {"0 fields", {}, false},
      {"11 fields", supported_fields(11), false},
      {"the key API_KEY", {{"API_KEY", "Key", true}}, false},
      {"an empty label", {{"api_key", "", true}}, false},
      {"a 101-byte label", {{"api_key", std::string(101, 'L'), true}}, false},
      {"a label holding U+0085", {{"api_key", "Key\u0085", true}}, false},
      {"a label holding DEL", {{"api_key", "Key\x7f", true}}, false},
  };
  for (const auto& c : cases) {
    // The cancelled mode makes any window that does open end at once.
    ScriptedPresenter presenter(ScriptedPresenter::Mode::cancelled);
    const auto outcome = ask(presenter, c.fields);
    if (c.opens) {
      EXPECT_EQ(presenter.presented(), 1u) << c.name;
      EXPECT_EQ(describe(outcome), "cancelled") << c.name;
      if (presenter.presented() == 1) {
        // The presenter receives the fields unchanged, repeated key included.
        EXPECT_EQ(presenter.fields_of(0), c.fields) << c.name << ": the fields as given";
      }
    } else {
      EXPECT_EQ(presenter.presented(), 0u) << c.name << ": no window";
      EXPECT_EQ(describe(outcome), "sentence These credential fields are not supported.") << c.name;
    }
    // native_window_lock must be free after every path, including a refusal before any window.
    EXPECT_FALSE(native_window_lock().is_locked()) << c.name;
  }
}

// Values go through read_credential_form, so " k " becomes "k" and the empty optional token is
// dropped. A failing form becomes its sentence. nullopt means cancelled, a dropped reply means the
// window closed, and a false from present means it could not open.
TEST(AskNativeCredentials, PresenterOutcomes) {
  const std::vector<Field> fields = {{"api_key", "API key", true}, {"access_token", "Access token", false}};
  struct Case {
    std::string name;
    ScriptedPresenter::Mode mode;
    json values;
    std::string wanted;
  };
  const std::vector<Case> cases = {
      {"values", ScriptedPresenter::Mode::values, {{"api_key", " k "}, {"access_token", ""}}, R"(values {"api_key":"k"})"},
      {"values failing the form", ScriptedPresenter::Mode::values, {{"api_key", ""}, {"access_token", ""}},
       "sentence Enter a valid API key."},
      {"cancelled", ScriptedPresenter::Mode::cancelled, {}, "cancelled"},
      {"dropped without an answer", ScriptedPresenter::Mode::drop, {}, "sentence The native credential window closed."},
      {"a failed hand-over", ScriptedPresenter::Mode::refuse_hand_over, {},
       "sentence The native credential window could not open."},
  };
  for (const auto& c : cases) {
    ScriptedPresenter presenter(c.mode, c.values);
    EXPECT_EQ(describe(ask(presenter, fields)), c.wanted) << c.name;
    EXPECT_EQ(presenter.presented(), 1u) << c.name;
    EXPECT_FALSE(native_window_lock().is_locked()) << c.name << ": the lock is free again";
  }
}

TEST(AskNativeCredentials, Cancellation) {
  const std::vector<Field> fields = {{"api_key", "API key", true}};

  // A flag set before the call: no window.
  {
    ScriptedPresenter presenter(ScriptedPresenter::Mode::values, {{"api_key", "k"}});
    auto flag = fresh_flag();
    // The flag is set before the call, so ask answers cancelled before present is reached.
    flag->store(true);
    EXPECT_EQ(describe(ask(presenter, fields, flag)), "cancelled") << "set before";
    EXPECT_EQ(presenter.presented(), 0u) << "set before: no window";
  }
  // Values that arrive after the flag was set are dropped.
  {
    ScriptedPresenter presenter(ScriptedPresenter::Mode::keep);
    auto flag = fresh_flag();
    // The keep mode leaves the window "open" until the test answers the kept request.
    auto answer = ask_later(presenter, fields, flag);
    ASSERT_TRUE(wait_for([&] { return presenter.presented() == 1; })) << "values after the flag";
    auto request = presenter.take_kept();
    ASSERT_TRUE(request);
    // The flag is set before the values are sent. ask must check the flag after the reply arrives
    // and discard the values.
    flag->store(true);
    request->reply.send(json{{"api_key", "k"}});
    // The 10 s bound turns a hang into a failure instead of a blocked test.
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(describe(answer.get()), "cancelled") << "values after the flag";
  }
  // A second call waits for the first window; cancelled meanwhile, it
  // answers cancelled without a window of its own.
  {
    ScriptedPresenter presenter(ScriptedPresenter::Mode::keep);
    // The first call holds native_window_lock while its request sits in kept_.
    auto first = ask_later(presenter, fields, fresh_flag());
    ASSERT_TRUE(wait_for([&] { return presenter.presented() == 1; })) << "second call";
    auto second_flag = fresh_flag();
    auto second = ask_later(presenter, fields, second_flag);
    // A waiter count of one shows the second call queued on the lock rather than presenting a
    // second window.
    ASSERT_TRUE(wait_for([&] { return native_window_lock().waiter_count() == 1; })) << "the second call waits for the lock";
    EXPECT_EQ(presenter.presented(), 1u) << "one window at a time";
    // Once the first answer frees the lock, the second call sees its flag set and answers
    // cancelled without calling present.
    second_flag->store(true);
    auto request = presenter.take_kept();
    ASSERT_TRUE(request);
    request->reply.send(json{{"api_key", "first"}});
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(describe(first.get()), R"(values {"api_key":"first"})");
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(describe(second.get()), "cancelled") << "second call";
    EXPECT_EQ(presenter.presented(), 1u) << "the cancelled second call showed no window";
  }
  // After all three scenarios the lock must be free.
  EXPECT_FALSE(native_window_lock().is_locked());
}

TEST(WindowReply, AnswersOnceAndNoReplyWhenDropped) {
  {
    WindowReply reply;
    auto receiver = reply.receiver();
    reply.send(json{{"api_key", "a"}});
    // Only the first send is delivered; later sends are ignored.
    reply.send(std::nullopt);  // too late: the first answer stands
    const auto got = receiver.peek();
    ASSERT_TRUE(got) << "first answer";
    EXPECT_EQ(got->kind, WindowReply::Delivery::Kind::values);
    EXPECT_EQ(got->values.dump(), R"({"api_key":"a"})");
  }
  {
    // Declared outside the inner scope so the receiver outlives both replies.
    auto receiver = std::optional<async::OneShot<WindowReply::Delivery>>();
    {
      WindowReply reply;
      receiver = reply.receiver();
      // The move passes the duty to answer to moved. Nothing is delivered until moved is destroyed
      // at the end of the scope.
      WindowReply moved = std::move(reply);  // a moved-from reply sends nothing
      EXPECT_FALSE(receiver->is_set()) << "after a move";
    }
    // moved was destroyed without sending, so its destruction delivered no_reply.
    const auto got = receiver->peek();
    ASSERT_TRUE(got) << "dropped";
    EXPECT_EQ(got->kind, WindowReply::Delivery::Kind::no_reply) << "dropped: no reply";
  }
}

}  // namespace
}  // namespace tarn::broker_forms
