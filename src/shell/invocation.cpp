/*
 * Builds the answer envelopes and the shared state behind each Invocation handle. Every answering
 * method goes through State::answer, whose atomic flag lets only the first answer reach the sink.
 * The state's destructor runs when the last handle is gone and sends an error if nothing was
 * answered. The number texts are stored beside the arguments and handed out unchanged.
 */
#include "shell/invocation.hpp"
#include "shell/call_args.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "util/log.hpp"

namespace tarn::shell {

namespace {

// Invalid UTF-8 is replaced rather than thrown: an answer must always go out.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string ok_envelope(const nlohmann::json& value) { return "{\"ok\":" + dump(value) + "}"; }

std::string err_envelope(std::string_view text) {
  return "{\"err\":" + dump(nlohmann::json(std::string(text))) + "}";
}

struct Invocation::State {
  std::string name;
  nlohmann::json args;
  NumberTexts numbers;
  std::string label;
  std::shared_ptr<ReplySink> sink;
  std::atomic<bool> answered{false};

  // exchange() reads and sets the flag in one step, so when two threads answer at once exactly one
  // delivers and the other gets false.
  bool answer(std::string envelope) {
    if (answered.exchange(true)) return false;
    sink->deliver(std::move(envelope));
    return true;
  }

  // Runs when the last handle releases the state; it still goes through answer(), so the flag is
  // set before delivery.
  ~State() {
    if (answered.load()) return;
    log::warn("shell", "command " + name + " ended without an answer");
    answer(err_envelope("Command " + name + " was not answered"));
  }
};

Invocation::Invocation(std::string name, nlohmann::json&& args, std::string label, std::shared_ptr<ReplySink> sink)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->args = std::move(args);
  state_->label = std::move(label);
  state_->sink = std::move(sink);
}

Invocation::Invocation(std::string name, nlohmann::json&& args, NumberTexts numbers, std::string label,
                       std::shared_ptr<ReplySink> sink)
    : Invocation(std::move(name), std::move(args), std::move(label), std::move(sink)) {
  // The delegated constructor has already filled the other members; only the number texts are
  // added.
  state_->numbers = std::move(numbers);
}

Result<nlohmann::json, json::ParseError> read_call_args(std::string_view json_text, NumberTexts& numbers) {
  return json::parse_strict(json_text, numbers, kNumbersHandedOn);
}

const std::string& Invocation::name() const { return state_->name; }
const nlohmann::json& Invocation::args() const { return state_->args; }
const NumberTexts& Invocation::number_texts() const { return state_->numbers; }
const std::string& Invocation::label() const { return state_->label; }

bool Invocation::resolve(const nlohmann::json& value) const {
  // The early check only skips building an envelope that would be dropped; answer() still decides
  // the race.
  if (state_->answered.load()) return false;
  return state_->answer(ok_envelope(value));
}

bool Invocation::resolve_json_text(std::string_view json_text) const {
  if (state_->answered.load()) return false;
  // Spliced in as is, without parsing, so the page receives exactly the bytes given.
  return state_->answer("{\"ok\":" + std::string(json_text) + "}");
}

bool Invocation::reject(std::string_view text) const {
  if (state_->answered.load()) return false;
  return state_->answer(err_envelope(text));
}

bool Invocation::answered() const { return state_->answered.load(); }

bool Invocation::reject_json(const nlohmann::json& value) const {
  if (state_->answered.load()) return false;
  return state_->answer("{\"err\":" + dump(value) + "}");
}

}  // namespace tarn::shell
