// Sign in with Apple as the interface and the desktop reach it: the start
// and native commands, and the hand-off of a later launch of the program,
// whose first app link may finish a pending Apple sign-in.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/command.hpp"

namespace tarn::app {

// oauth_apple_start: the authorize address, or the refusal or failure text.
// Reads the Apple client identifier of this build; an empty one answers
// "Apple sign-in is not configured in this build." after the sign-in checks.
asio::awaitable<Answer> oauth_apple_start(CommandCall call);

// oauth_apple_native: always "Sign in with Apple is available on macOS only.".
asio::awaitable<Answer> oauth_apple_native(CommandCall call);

// A later launch's command line: brings "main" forward and, when its first
// app link finishes an Apple sign-in, completes it on the shell runtime
// without waiting. Never logs the arguments (a link carries an identity
// token); every rejection is silent. The working folder is not used. Main
// thread.
void handle_single_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace tarn::app
