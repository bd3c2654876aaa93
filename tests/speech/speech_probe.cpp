// Runs one speech child (the stand-in synthesiser, asked to sleep) and waits
// for ever, so that a test can kill this process under it.
// usage: speech_probe RUNTIME_ROOT PROGRAM
#include <signal.h>

#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "speech_linux/process.hpp"

int main(int argc, char** argv) {
  using namespace tarn::speech;
  if (argc != 3) {
    std::fputs("usage: speech_probe RUNTIME_ROOT PROGRAM\n", stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  asio::io_context context;
  auto [sender, receiver] = tarn::async::Channel<CancelSignal>::make();
  SpeechProcessRequest request{
      .input = "@sleep      ",
      .working_dir = argv[1],
      .program = argv[2],
      .args = {},
      .cancel_receiver = std::move(receiver),
      .time_limit = std::chrono::seconds(600),
      .playback = false,
      .pulse = {},
  };
  auto run = [](SpeechProcessRequest request) -> asio::awaitable<void> {
    (void)co_await run_speech_process(std::move(request));
  };
  asio::co_spawn(context, run(std::move(request)), asio::detached);
  context.run();
  return 0;
}
