/*
 * Keeps the process's run profile in one mutex-guarded global and hands it out by value, so a
 * reader's copy is unaffected by a later install. Scoped names are derived from a profile's
 * isolation text.
 */
#include "paths/run_profile.hpp"

#include <mutex>
#include <utility>

namespace tarn::paths {
namespace {

std::mutex profile_mutex;
// Default-constructed as Kind::normal, which is what run_profile returns before any install.
RunProfile installed;  // guarded by profile_mutex

}  // namespace

RunProfile RunProfile::isolated_run(std::string isolation, std::filesystem::path data_dir) {
  RunProfile profile;
  profile.kind = Kind::isolated;
  profile.isolation = std::move(isolation);
  profile.data_dir = std::move(data_dir);
  return profile;
}

RunProfile RunProfile::refused_run(std::string sentence) {
  RunProfile profile;
  profile.kind = Kind::refused;
  profile.refusal = std::move(sentence);
  return profile;
}

std::string scoped_name(const RunProfile& profile, std::string_view name) {
  if (profile.kind != RunProfile::Kind::isolated) return std::string(name);
  // Isolation "X" and name "launch" give "acceptance-X-launch"; a normal or refused profile passes
  // the name through untouched.
  return "acceptance-" + profile.isolation + "-" + std::string(name);
}

std::string scoped_service(const RunProfile& profile, std::string_view service) {
  if (profile.kind != RunProfile::Kind::isolated) return std::string(service);
  // Service "tarn" with isolation "X" gives "tarn.acceptance.X".
  return std::string(service) + ".acceptance." + profile.isolation;
}

void set_run_profile(RunProfile profile) {
  const std::lock_guard lock(profile_mutex);
  installed = std::move(profile);
}

RunProfile run_profile() {
  const std::lock_guard lock(profile_mutex);
  return installed;
}

}  // namespace tarn::paths
