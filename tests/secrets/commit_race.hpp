// Two instances of credfile_probe on one store: a reader, started and
// stopped before its guarded read, and a writer stopped between its journal
// (with the first of two changes) and its last change. The reader is let go
// first, then the writer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "child.hpp"

namespace tarn::secrets::testing {

// The probe's arguments for its operations.
using ProbeArgs = std::function<std::vector<std::string>(std::vector<std::string>)>;

// What the reader said first once let go ("waiting:<lock file>" when it
// waited), and then the writer's and the reader's last words.
struct CommitRace {
  std::string reader_first;
  std::string writer_answer;
  std::string reader_answer;
};

// `backend` is the probe's first line; the writer (built by `writer_probe`)
// commits `first`=new and `second`=new, the reader (`reader_probe`) reads
// `second`. `between` runs while both are stopped, before the reader goes on.
inline CommitRace read_during_commit(const ProbeArgs& writer_probe, const ProbeArgs& reader_probe,
                                     const std::string& backend, const std::string& first, const std::string& second,
                                     const std::function<void()>& between = {}) {
  CommitRace race;
  // Generous bounds: only the order of events is under test.
  Child reader(reader_probe({"--lock-wait-ms=120000", "stop", "guarded-get", second}));
  EXPECT_EQ(reader.read_line(), backend);
  if (!reader.wait_stopped()) return race;
  Child writer(writer_probe({"pause-in-commit", first + "=new", second + "=new"}));
  EXPECT_EQ(writer.read_line(), backend);
  EXPECT_EQ(writer.read_line(), "journaled");
  if (!writer.wait_stopped()) return race;
  if (between) between();
  reader.resume();
  race.reader_first = reader.read_line();
  writer.resume();
  race.writer_answer = writer.finish().first;
  race.reader_answer = reader.finish().first;
  return race;
}

inline CommitRace read_during_commit(const ProbeArgs& probe, const std::string& backend, const std::string& first,
                                     const std::string& second) {
  return read_during_commit(probe, probe, backend, first, second);
}

}  // namespace tarn::secrets::testing
