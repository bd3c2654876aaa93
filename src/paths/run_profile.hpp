// This process's run profile: a normal run; an isolated run, which keeps to
// its own data directory and scopes the names it stores under (vault
// services, launch ids) so that nothing of the user's is read or touched; or
// a refused run, where an isolation was asked for and not granted, so nothing
// may be stored at all. Start-up decides it once, before any other thread
// exists, and installs it here; the layers below read it and decide nothing
// on their own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarn::paths {

struct RunProfile {
  enum class Kind { normal, isolated, refused };
  Kind kind = Kind::normal;
  // isolated: 32 hexadecimal digits, case as given, that scope the run's names.
  std::string isolation;
  // isolated: the run's own data directory (canonical).
  std::filesystem::path data_dir;
  // refused: the sentence that stored work answers.
  std::string refusal;

  static RunProfile isolated_run(std::string isolation, std::filesystem::path data_dir);
  static RunProfile refused_run(std::string sentence);
};

// "acceptance-<isolation>-<name>" in an isolated run, else `name` unchanged.
std::string scoped_name(const RunProfile& profile, std::string_view name);

// "<service>.acceptance.<isolation>" in an isolated run, else `service`
// unchanged. The caller refuses a refused run before it names a service.
std::string scoped_service(const RunProfile& profile, std::string_view service);

// Installs this process's profile. Start-up calls it once, before any thread
// that reads it exists; test programs install their own the same way.
void set_run_profile(RunProfile profile);

// The installed profile; a normal run until one is installed. Any thread.
RunProfile run_profile();

}  // namespace tarn::paths
