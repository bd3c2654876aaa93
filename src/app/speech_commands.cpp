#include "app/speech_commands.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "app/services.hpp"
#include "app/state.hpp"
#include "auth/gate.hpp"
#include "speech/session.hpp"

namespace tarn::app {

asio::awaitable<Answer> speech_speak(CommandCall call) {
  auto text = call.arg<std::string>("text");
  if (!text) co_return fail(std::move(text).error());
  auto request_id = call.arg<std::uint64_t>("requestId");
  if (!request_id) co_return fail(std::move(request_id).error());
  Services& services = app_services(call.app());
  auto gate = auth::await_core_access(services.account, call.app());
  if (auto refused = co_await std::move(gate)) co_return fail(std::move(*refused));
  auto speak = services.speech->speak(*app_state(call.app()).speech, std::move(text).value(), request_id.value());
  co_return null_or_text(co_await std::move(speak));
}

asio::awaitable<Answer> speech_stop(CommandCall call) {
  auto request_id = call.arg<std::uint64_t>("requestId");
  if (!request_id) co_return fail(std::move(request_id).error());
  auto stop = speech::stop_speech_request(*app_state(call.app()).speech, request_id.value());
  co_return null_or_text(co_await std::move(stop));
}

}  // namespace tarn::app
