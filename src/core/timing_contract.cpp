/*
 * Reads one deadline from a JSON timing contract: the document is parsed strictly, the named
 * section is looked up, and its "linux" member is returned as seconds. Every malformed case goes
 * through defect, so a caller either gets a value from 1 to 60 or the process has already aborted.
 */
#include "core/timing_contract.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace tarn::core {

const std::string_view kTimingContract = R"({
  "handshake_seconds": {"macos": 30, "windows": 10, "linux": 10},
  "ready_seconds": {"macos": 60, "windows": 30, "linux": 30}
})";

namespace {

[[noreturn]] void defect(const std::string& what) {
  std::fputs((what + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::chrono::seconds timing_contract_seconds(std::string_view key, std::string_view document) {
  auto parsed = json::parse_strict(document);
  if (!parsed || !parsed->is_object()) defect("compiled runtime timing contract");
  const std::string name(key);
  const auto section = parsed->find(name);
  if (section == parsed->end() || !section->is_object()) defect("compiled runtime timing contract: no " + name);
  const auto linux_value = section->find("linux");
  // A negative or fractional number fails is_number_unsigned, so -5 or 2.5 aborts just as a
  // missing member does.
  if (linux_value == section->end() || !linux_value->is_number_unsigned()) {
    defect("supported platform runtime deadline: " + name);
  }
  const auto seconds = linux_value->get<std::uint64_t>();
  // Both 0 and 61 abort; the compiled contract gives 10 for "handshake_seconds" and 30 for
  // "ready_seconds".
  if (seconds < 1 || seconds > 60) defect("supported platform runtime deadline: " + name);
  return std::chrono::seconds(seconds);
}

}  // namespace tarn::core
