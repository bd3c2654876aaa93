// A process whose threads log while it exits ends cleanly: the scrubbers'
// tables, the held values' search, the event log and the installed sink
// outlive the static objects torn down at exit. Run as a child many times,
// since a thread meets the exit at a different point each run.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_env.hpp"

extern char** environ;

namespace tarn::logs {
namespace {

// Runs the child with `args` after its logs folder; answers its wait status.
int run_child(const std::filesystem::path& logs, std::vector<std::string> args) {
  std::string program = TARN_EXIT_WHILE_LOGGING;
  std::string folder = logs.string();
  std::vector<char*> argv = {program.data(), folder.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

std::string ending(int status) {
  if (status == -1) return "not run";
  return WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status))
                             : "with status " + std::to_string(WEXITSTATUS(status));
}

TEST(ExitWhileLogging, AProcessThatExitsWhileThreadsLogEndsWithStatusZero) {
  constexpr int kRuns = 50;
  int clean = 0;
  for (int run = 0; run < kRuns; ++run) {
    tarn::testing::TempDir logs;
    std::string program = TARN_EXIT_WHILE_LOGGING;
    std::string folder = logs.path().string();
    char* argv[] = {program.data(), folder.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0) << program;
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ++clean;
      continue;
    }
    ADD_FAILURE() << "run " << run << " ended "
                  << (WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status))
                                          : "with status " + std::to_string(WEXITSTATUS(status)));
  }
  EXPECT_EQ(clean, kRuns);
}

// Threads that write app.log while the process exits never write a held
// value in the clear, though the values are wiped at exit once app.log's
// logger is gone: a line scrubbed after that is hidden whole.
TEST(ExitWhileLogging, ThreadsLoggingAHeldValueAtExitNeverWriteIt) {
  constexpr int kRuns = 50;
  int shown = 0;
  for (int run = 0; run < kRuns; ++run) {
    tarn::testing::TempDir logs;
    const int status = run_child(logs.path(), {"held"});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run << " ended " << ending(status);
    std::string written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(logs.path())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      written.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_NE(written.find("the phrase is"), std::string::npos) << "run " << run << " wrote no line";
    if (written.find("correct horse battery staple") != std::string::npos) ++shown;
  }
  EXPECT_EQ(shown, 0) << "runs whose logs show the held value, of " << kRuns;
}

}  // namespace
}  // namespace tarn::logs
