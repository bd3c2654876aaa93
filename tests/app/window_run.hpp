// The real-window runs of the interface: a program built from
// first_run_window.cpp prints one line per finding; these helpers give the
// stand-in core its routes from the interface test kit's fixtures and read
// the program's lines until the page's report.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/desktop_support.hpp"
#include "support/temp_env.hpp"

namespace tarn::app::window_run {

/** One fixture of web/test-support/fixtures, parsed; null when missing or unreadable. */
nlohmann::json fixture(const std::string& name, const std::string& which);

/** The stand-in core's routes: each core path answers the operation fixture picked for it. */
nlohmann::json routes_from_fixtures(const std::vector<std::tuple<std::string, std::string, std::string>>& picks);

/**
 * The routes the first run and the shell read before any walk (settings,
 * profile, the research list and inputs, providers, the portfolio), from the
 * fixtures; a walk adds its own.
 */
nlohmann::json shell_routes();

/** The stand-in core's log events of one kind ("request", "closed_early", …), in order. */
std::vector<nlohmann::json> standin_events(const std::filesystem::path& data, const std::string& kind);

/** One operation fixture as a stand-in route: its status (default 200) and its data as the body. */
nlohmann::json route_answer(const std::string& name, const std::string& which);

/**
 * The paths whose client left before the stand-in answered, waiting up to
 * `limit` for the first (the host's relay drops a cancelled request a little
 * after the page cancels it).
 */
std::vector<std::string> closed_early_paths(const std::filesystem::path& data, std::chrono::milliseconds limit);

/**
 * Fresh home, data, cache and configuration folders with the stand-in core's
 * routes written, and a private session bus on which no keyring can start, so
 * the program's secrets go to the credentials file in `data()`.
 */
class Sandbox {
 public:
  explicit Sandbox(const nlohmann::json& routes);
  bool bus_ok() const { return bus_.ok(); }
  /** The program's data folder. */
  const std::filesystem::path& data() const { return data_; }
  /** The environment the program starts with. */
  std::map<std::string, std::string> env() const;

 private:
  testing::TempDir home_;
  std::filesystem::path data_;
  testing::TempDir bus_dir_;
  testing::PrivateBus bus_;
};

struct Findings {
  std::map<std::string, std::string> snapshots;  // name -> file
  std::map<std::string, nlohmann::json> asked;   // "vault", "session", "heard" -> what the program said
  nlohmann::json report;                         // null when the page never reported
};

/** Reads the program's lines until its report or the limit. */
Findings read_until_report(testing::Child& program, std::chrono::seconds limit);

}  // namespace tarn::app::window_run
