// A process whose threads log while it exits ends cleanly: the scrubbers'
// tables, the held values' search, the event log and the installed sink
// outlive the static objects torn down at exit. Run as a child many times,
// since a thread meets the exit at a different point each run.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "support/temp_env.hpp"

extern char** environ;

namespace tarn::logs {
namespace {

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

}  // namespace
}  // namespace tarn::logs
