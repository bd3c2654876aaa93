/*
 * Checks that the sink receives only records no more verbose than the maximum level, formatted by
 * level_name, target and message. After the sink is cleared with nullptr, logging reaches nothing.
 */
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::log {
namespace {

TEST(Log, SinkReceivesRecordsUpToTheMaximumLevel) {
  std::vector<std::string> seen;
  set_sink([&](const Record& r) { seen.push_back(std::string(level_name(r.level)) + " " + std::string(r.target) + " " + std::string(r.message)); });
  set_max_level(Level::info);
  error("core", "e");
  info("core", "i");
  debug("core", "d");
  set_max_level(Level::trace);
  trace("shell", "t");
  set_sink(nullptr);
  set_max_level(Level::info);
  info("core", "after the sink is gone");
  EXPECT_EQ(seen, (std::vector<std::string>{"ERROR core e", "INFO core i", "TRACE shell t"}));
}

}  // namespace
}  // namespace tarn::log
