// One call of a command from a page: its name, its JSON arguments, the label
// of the calling window, and a reply that is answered exactly once.
//
// An Invocation is a cheap, copyable handle; copies share one reply. It may be
// moved to and answered from any thread. The first answer wins and later ones
// are ignored (they return false). When the last copy goes away unanswered,
// the page is answered with "Command {name} was not answered", so no call is
// ever left pending.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/number_texts.hpp"

namespace tarn::shell {

// Where an answer goes: receives the answer envelope exactly once, as JSON
// text {"ok": value} or {"err": "text"}. The web channel implements it; tests
// may supply their own.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void deliver(std::string envelope) = 0;
};

class Invocation {
 public:
  Invocation(std::string name, nlohmann::json&& args, std::string label, std::shared_ptr<ReplySink> sink);
  // With the texts of the arguments' numbers as the page wrote them (see
  // NumberTexts).
  Invocation(std::string name, nlohmann::json&& args, NumberTexts numbers, std::string label,
             std::shared_ptr<ReplySink> sink);

  const std::string& name() const;
  const nlohmann::json& args() const;
  // Empty for a call made from a value rather than from JSON text.
  const NumberTexts& number_texts() const;
  const std::string& label() const;

  // Answers with a value; the page's promise resolves with it.
  bool resolve(const nlohmann::json& value) const;
  // Answers with a value already written as JSON text (for records whose
  // members keep a declared order); the caller vouches that it is JSON.
  bool resolve_json_text(std::string_view json_text) const;
  // Answers with an error text; the page's promise rejects with this string.
  bool reject(std::string_view text) const;
  bool answered() const;
  // Answers with an error value (a JSON object the page's code reads); the
  // page's promise rejects with it.
  bool reject_json(const nlohmann::json& value) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The envelopes themselves (exposed for tests of the page side's contract).
std::string ok_envelope(const nlohmann::json& value);
std::string err_envelope(std::string_view text);

}  // namespace tarn::shell
