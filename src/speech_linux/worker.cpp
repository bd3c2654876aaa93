/*
 * Finds the speech worker program through the runtime check under the launch id "speech-worker"
 * and pairs it with its own single argument. The awaitable form runs that blocking lookup on the
 * blocking pool, and any refusal, from the check or from the pool, becomes the one
 * kSpeechRuntimeUnverified sentence.
 */
#include "speech_linux/worker.hpp"

#include <string>
#include <utility>

#include "async/blocking.hpp"

namespace tarn::speech {

Result<core::RuntimeCommand> resolve_speech_worker(const std::filesystem::path& root,
                                                   const core::RuntimeTrust& trust) {
  auto runtime = core::resolve_research_runtime(root, "speech-worker", trust);
  if (!runtime) return fail(std::string(kSpeechRuntimeUnverified));
  // The launch arguments belong to the core; the worker gets its own.
  return core::RuntimeCommand{std::move(runtime).value().program, {"--speech-worker"}};
}

asio::awaitable<Result<core::RuntimeCommand>> await_speech_worker(std::filesystem::path root,
                                                                 core::RuntimeTrust trust) {
  // The root and trust are moved into the task, so they stay alive while the pool runs it after
  // this frame suspends.
  auto resolve = [root = std::move(root), trust = std::move(trust)] { return resolve_speech_worker(root, trust); };
  auto running = async::run_blocking(std::move(resolve));
  auto resolved = co_await std::move(running);
  if (!resolved.ok()) co_return fail(std::string(kSpeechRuntimeUnverified));
  co_return std::move(resolved).value();
}

}  // namespace tarn::speech
