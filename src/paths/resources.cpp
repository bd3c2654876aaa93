/*
 * Locates the running executable by reading /proc/self/exe, unless a test has installed a
 * replacement source under a mutex. The resource folder is derived from that executable as the
 * sibling lib/tarnagent folder, which must exist as a directory.
 */
#include "paths/resources.hpp"

#include <unistd.h>

#include <mutex>
#include <string>
#include <system_error>

namespace tarn::paths {
namespace {

std::mutex g_source_mutex;
std::function<std::optional<std::filesystem::path>()> g_source;

std::optional<std::filesystem::path> read_proc_self_exe() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    // readlink neither terminates the text nor reports truncation, so a result that fills the
    // buffer may be cut and only n below the size is taken as complete.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buffer);
    }
    // Growing by doubling from 256 bytes stops at 65536, giving none for any longer link.
    if (buffer.size() >= (1u << 16)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::optional<std::filesystem::path> executable_path() {
  std::function<std::optional<std::filesystem::path>()> source;
  {
    std::lock_guard lock(g_source_mutex);
    // The function is copied under the lock and called after it is released, so a slow source
    // never holds the mutex and a source that installs another does not deadlock.
    source = g_source;
  }
  return source ? source() : read_proc_self_exe();
}

std::optional<std::filesystem::path> resource_dir_for_executable(const std::filesystem::path& exe) {
  // Lexical normalisation turns /usr/bin/../lib/tarnagent into /usr/lib/tarnagent without
  // resolving links.
  const auto candidate = (exe.parent_path() / ".." / "lib" / "tarnagent").lexically_normal();
  std::error_code ec;
  if (!std::filesystem::is_directory(candidate, ec)) return std::nullopt;
  return candidate;
}

std::optional<std::filesystem::path> resource_dir() {
  const auto exe = executable_path();
  if (!exe) return std::nullopt;
  return resource_dir_for_executable(*exe);
}

namespace testing {
void set_executable_path_source(std::function<std::optional<std::filesystem::path>()> source) {
  std::lock_guard lock(g_source_mutex);
  g_source = std::move(source);
}
}  // namespace testing

}  // namespace tarn::paths
