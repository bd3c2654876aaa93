// The stand-ins program (standins/main.cpp: the real start-up, the sealed
// stand-in core answering from the state it keeps in the data folder, the
// loopback account server of one account) with a walk through its page.
//   tarnagent-standins-window <data folder> first|relaunch|refused <stderr file>
// "first" walks the main path from sign-in to sign-out and in again;
// "relaunch" checks what a later launch in the same folders kept; "refused"
// starts with the data folder refused, mends it while running and signs in. What the
// page asks and the lines on standard output: page_probe.hpp.
//
// Every header of standins/main.cpp comes first, so that the renaming of its
// main() below touches that file's own text only.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/standin/run_standin.hpp"
#include "app/standins/update_service.hpp"
#include "auth/account_client.hpp"
#include "page_probe.hpp"
#include "support/fake_account_server.hpp"

#define main standins_main
#include "standins/main.cpp"
#undef main

namespace {

constexpr const char* kWalk =
#include "standins_window_script.inc"
    ;

}  // namespace

int main(int argc, char** argv) {
  const std::string walk = argc == 4 ? argv[2] : "";
  if (walk != "first" && walk != "relaunch" && walk != "refused") {
    std::fputs("usage: tarnagent-standins-window <data folder> first|relaunch|refused <stderr file>\n", stderr);
    return 2;
  }
  // A long walk's warnings would fill a pipe nobody reads.
  if (!std::freopen(argv[3], "a", stderr)) return 2;
  // The walk and the account the stand-in server keeps, for the page.
  static const std::string kGiven = "window.__standinsWalk = " + nlohmann::json(walk).dump() +
                                    "; window.__standinsAccount = " +
                                    nlohmann::json{{"email", kEmail}, {"password", kPassword}}.dump() + ";";
  tarn::standin::after_setup = [](tarn::shell::App& app) {
    return tarn::test::page_probe::install(app, {kGiven.c_str(), kWalk}, TARN_FIRST_RUN_SHOTS);
  };
  char* args[] = {argv[0], argv[1], nullptr};
  return standins_main(2, args);
}
