// For cases that need a process of their own (GLib reads some settings of
// the environment once, at their first use): when this process runs several
// cases, the current one runs again alone in a child, started with a filter
// for it, and passes or fails there.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tarn::testing {

// True when the current case has run in a child of its own (its result is
// this case's); false when this process runs only this case, which then
// goes on here.
inline bool in_a_process_of_its_own() {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (unit.test_to_run_count() <= 1) return false;
  const ::testing::TestInfo& info = *unit.current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info.test_suite_name() + "." + info.name();
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  GError* error = nullptr;
  GSubprocess* child = g_subprocess_new(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE),
                                        &error, program.c_str(), filter.c_str(), nullptr);
  if (!child) {
    ADD_FAILURE() << "the case's own process did not start: " << error->message;
    g_error_free(error);
    return true;
  }
  gchar* output = nullptr;
  const bool ended = g_subprocess_communicate_utf8(child, nullptr, nullptr, &output, nullptr, nullptr);
  EXPECT_TRUE(ended && g_subprocess_get_if_exited(child) && g_subprocess_get_exit_status(child) == 0)
      << "in a process of its own:\n"
      << (output ? output : "");
  g_free(output);
  g_object_unref(child);
  return true;
}

}  // namespace tarn::testing
