#include "speech/speech_fixture.hpp"

#include <signal.h>

#include <cerrno>
#include <sstream>

#include "util/numbers.hpp"

namespace tarn::speech::test {

namespace {

// Splits on '\n' with getline, so a trailing newline adds no empty last line and empty text gives
// no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Replaces each occurrence of the marker in turn until find reports none.
std::string with_marker_replaced(std::string script, const std::string& marker, const std::string& value) {
  for (auto at = script.find(marker); at != std::string::npos; at = script.find(marker, at)) {
    script.replace(at, marker.size(), value);
  }
  return script;
}

// The script is read from the fixtures folder, and every @RECORD@ in it becomes the record folder
// path, which is where the script writes what it saw.
std::string stand_in_script(const fs::path& record) {
  return with_marker_replaced(core::test::read_text(fs::path(TARN_SPEECH_FIXTURES) / "standin_espeak.sh"),
                              "@RECORD@", record.native());
}

}  // namespace

// Pads with spaces or truncates to exactly 12 bytes, so "@sleep" becomes "@sleep" followed by six
// spaces, the same head speech_probe sends.
std::string stand_in_mode(std::string_view mode) {
  std::string head(mode);
  head.resize(12, ' ');
  return head;
}

SpeechRuntime::SpeechRuntime(RuntimeKind kind) : root_(dir_.path() / "runtime"), record_(dir_.path() / "record") {
  fs::create_directories(record_);
  core::test::make_runtime(root_);
  // The stand-in core's worker mode logs to a path fixed into the program
  // before the seal is taken.
  const fs::path core_program = root_ / "tarnagentd" / "tarnagentd";
  core::test::write_text(core_program,
                         with_marker_replaced(core::test::read_text(core_program), "@SPEECH_WORKER_LOG@",
                                              (record_ / "worker.jsonl").native()),
                         0755);
  if (kind != RuntimeKind::no_synthesiser) {
    const fs::path speech = root_ / "tarnagentd" / "speech";
    fs::create_directories(speech / "lib");
    // Setting 0755 explicitly keeps both folders' modes the same whatever the process umask is.
    for (const fs::path& folder : {speech, speech / "lib"}) fs::permissions(folder, static_cast<fs::perms>(0755));
    core::test::write_text(speech / "espeak-ng", stand_in_script(record_), 0755);
  }
  // The digest is taken after every write above, so trust() vouches for the runtime exactly as
  // laid out.
  digest_ = core::test::seal_runtime(root_);
  // The file changes after the digest was taken, so the runtime no longer matches its seal.
  if (kind == RuntimeKind::broken_seal) {
    core::test::write_text(root_ / "tarnagentd" / "payload" / "data.txt", "changed after sealing\n");
  }
}

std::string SpeechRuntime::record(std::string_view name) const { return core::test::read_text(record_ / name); }

// Removes every recorded file, so ran() is false again until the synthesiser writes a new pid
// file.
void SpeechRuntime::clear_record() const {
  for (const auto& entry : fs::directory_iterator(record_)) fs::remove(entry.path());
}

// worker.jsonl holds one JSON object per line; each line is parsed in the order the worker wrote
// it.
std::vector<nlohmann::json> SpeechRuntime::worker_runs() const {
  std::vector<nlohmann::json> runs;
  for (const std::string& line : lines(record("worker.jsonl"))) runs.push_back(nlohmann::json::parse(line));
  return runs;
}

bool SpeechRuntime::ran() const { return fs::exists(record_ / "pid"); }

std::vector<std::string> SpeechRuntime::args() const { return lines(record("args")); }

// Splits each line at its first '=', so values may themselves contain '='. A line without '=' maps
// its whole text to an empty value, and a repeated name keeps its last value.
std::map<std::string, std::string> SpeechRuntime::environment() const {
  std::map<std::string, std::string> env;
  for (const std::string& line : lines(record("env"))) {
    const auto eq = line.find('=');
    env[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  return env;
}

std::string SpeechRuntime::input() const { return record("stdin"); }

// Drops one trailing newline so the path can be compared as it stands.
std::string SpeechRuntime::cwd() const {
  auto text = record("cwd");
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Lines without a colon are skipped, and leading spaces and tabs are stripped from each value, so
// "SigBlk:\t0000" maps SigBlk to "0000".
std::map<std::string, std::string> SpeechRuntime::signal_masks() const {
  std::map<std::string, std::string> masks;
  for (const std::string& line : lines(record("signals"))) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    masks[line.substr(0, colon)] = value;
  }
  return masks;
}

std::optional<pid_t> SpeechRuntime::pid() const {
  const auto fields = core::test::read_text(record_ / "pid");
  std::istringstream in(fields);
  pid_t pid = 0;
  if (!(in >> pid)) return std::nullopt;
  return pid;
}

// The pid file holds the pid and then the pgid; both must parse, or nullopt is returned.
std::optional<pid_t> SpeechRuntime::pgid() const {
  std::istringstream in(record("pid"));
  pid_t pid = 0;
  pid_t pgid = 0;
  if (!(in >> pid >> pgid)) return std::nullopt;
  return pgid;
}

// Gives nullopt when the grandchild file does not appear within the limit or its first field is
// not a number.
std::optional<pid_t> SpeechRuntime::wait_for_grandchild(std::chrono::milliseconds limit) const {
  if (!core::test::eventually([&] { return fs::exists(record_ / "grandchild"); }, limit)) return std::nullopt;
  std::istringstream in(record("grandchild"));
  pid_t pid = 0;
  if (!(in >> pid)) return std::nullopt;
  return pid;
}

// Signal 0 only probes the group. The check counts as passed only when kill fails with ESRCH;
// EPERM or any other error counts as a group still present.
bool group_gone(pid_t pgid, std::chrono::milliseconds limit) {
  return core::test::eventually([&] { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }, limit);
}

}  // namespace tarn::speech::test
