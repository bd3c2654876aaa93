#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "app/dispatch.hpp"
#include "app/setup.hpp"
#include "commands/mod/diagnostics_commands.hpp"
#include "commands/mod/file_picker.hpp"
#include "fixture_assets.hpp"
#include "logs/event_log.hpp"
#include "secrets/memory_vault.hpp"
#include "shell/blank_assets.hpp"
#include "support/command_call.hpp"
#include "support/fake_services.hpp"
#include "support/temp_env.hpp"

namespace tarn::app {
namespace {

using nlohmann::json;
using tarn::testing::read_text;
using tarn::testing::TempDir;
using tarn::testing::write_text;

// Answers every save dialog as scripted, from a thread of its own, and
// records what each dialog was asked to show.
class ScriptedSaveDialog {
 public:
  enum class Mode { chosen, dismissed, not_local, drop };
  struct Asked {
    PickFilter filter;
    std::string file_name;
  };

  void save_file(PickFilter filter, std::string file_name, std::function<void(FilePick)> done) {
    Mode mode;
    std::filesystem::path path;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back({std::move(filter), std::move(file_name)});
      mode = mode_;
      path = path_;
    }
    if (mode == Mode::drop) return;
    std::thread([done = std::move(done), mode, path] {
      if (mode == Mode::chosen) done(FilePick{FilePick::Kind::chosen, path});
      if (mode == Mode::dismissed) done(FilePick{FilePick::Kind::dismissed, {}});
      if (mode == Mode::not_local) done(FilePick{FilePick::Kind::not_local, {}});
    }).detach();
  }
  void script(Mode mode, std::filesystem::path path = {}) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    path_ = std::move(path);
  }
  std::vector<Asked> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  Mode mode_ = Mode::dismissed;
  std::filesystem::path path_;
  std::vector<Asked> asked_;
};

// Records each reveal and answers as told (the file manager's part).
class RecordingSupport final : public updates::SupportServices {
 public:
  asio::awaitable<Result<updates::UpdateState>> check_for_update(shell::App, bool) override {
    co_return updates::UpdateState{};
  }
  asio::awaitable<Status> reveal_in_folder(shell::App, std::filesystem::path path) override {
    Status answer = Ok{};
    {
      std::lock_guard lock(mutex_);
      revealed_.push_back(std::move(path));
      answer = answer_;
    }
    co_return answer;
  }
  void answer(Status status) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(status);
  }
  std::vector<std::filesystem::path> revealed() const {
    std::lock_guard lock(mutex_);
    return revealed_;
  }

 private:
  mutable std::mutex mutex_;
  Status answer_ = Ok{};
  std::vector<std::filesystem::path> revealed_;
};

struct Launched {
  test::FakeServices fakes;
  std::shared_ptr<ScriptedSaveDialog> dialog = std::make_shared<ScriptedSaveDialog>();
  std::shared_ptr<RecordingSupport> support = std::make_shared<RecordingSupport>();
  std::optional<shell::App> app;
};

std::unique_ptr<Launched> launch() {
  auto launched = std::make_unique<Launched>();
  shell::Context context = tarn::testing::blank_context();
  context.windows.push_back(shell::WindowConfig{.label = "main", .incognito = true, .visible = false});
  Services services = launched->fakes.services();
  app::testing::set_report_save_dialog([dialog = launched->dialog](const shell::App&, PickFilter filter, std::string name,
                                                              std::function<void(FilePick)> done) {
    dialog->save_file(std::move(filter), std::move(name), std::move(done));
  });
  services.support = launched->support;
  auto built =
      shell::Builder().manage(std::make_shared<Services>(std::move(services))).setup(setup_app).build(std::move(context));
  if (!built) throw std::runtime_error(built.error());
  auto app_context = build_context(generated::fixture_assets());
  if (!app_context) throw std::runtime_error(app_context.error());
  built->manage(ManagedContext{std::make_shared<const Context>(std::move(app_context).value())});
  if (auto started = built->launch(); !started) throw std::runtime_error(started.error());
  launched->app = *built;
  return launched;
}

json call(const shell::App& app, std::string name, json args = json::object()) {
  const std::string envelope = test::dispatch_call(app, name, std::move(args));
  const json parsed = json::parse(envelope, nullptr, false);
  return parsed.is_discarded() ? json(envelope + " (" + name + ")") : parsed;
}

json err(std::string_view text) { return {{"err", text}}; }

std::size_t count_lines(std::string_view needle) {
  const auto lines = logs::event_log().recent();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The report reads which keys are present; in tests that is the in-memory
// vault, never the session's keyring.
class DiagnosticsCommands : public secrets::MemoryVault {};

TEST_F(DiagnosticsCommands, PreviewThroughTheDispatcherWithTheCoreStopped) {
  auto launched = launch();
  const json preview = call(*launched->app, "diagnostics_preview");
  ASSERT_TRUE(preview.contains("ok")) << preview.dump();
  const json& answer = preview["ok"];
  const std::string text = answer["text"];
  EXPECT_EQ(answer["bytes"], text.size());
  EXPECT_EQ(answer["core"]["stderr_tail"], "[scrubbed; see text]");
  EXPECT_EQ(answer["core"]["status"], "stopped");
  EXPECT_EQ(answer["platform"], "linux x86_64");
  EXPECT_EQ(std::string(answer["id"]).size(), 32u);
  const std::string ref = answer["ref"];
  EXPECT_EQ(text.rfind("=== TARNAGENT DIAGNOSTIC REPORT ===\nref            " + ref + "\n", 0), 0u) << text;
  const auto events_end = text.find("\n\n=== CORE LOG");
  ASSERT_NE(events_end, std::string::npos) << text;
  const std::string before = text.substr(0, events_end);
  EXPECT_TRUE(before.ends_with("action support.diagnostics.build")) << before;
  const auto app_core = text.find("\napp / core     ");
  ASSERT_NE(app_core, std::string::npos);
  EXPECT_TRUE(text.substr(app_core, text.find('\n', app_core + 1) - app_core).ends_with(" / not running")) << text;
  EXPECT_NE(text.find("\nllm            unknown\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ncore           stopped\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\ncapability"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n=== END " + ref + " ===\n")) << text;
}

TEST_F(DiagnosticsCommands, ExportTable) {
  TempDir dir;
  auto launched = launch();
  auto& dialog = *launched->dialog;
  using Mode = ScriptedSaveDialog::Mode;

  const json built = call(*launched->app, "diagnostics_preview");
  ASSERT_TRUE(built.contains("ok")) << built.dump();
  const std::string id = built["ok"]["id"];
  const std::string ref = built["ok"]["ref"];
  const std::string text = built["ok"]["text"];
  const std::size_t saved_before = count_lines("support.diagnostics.saved");

  std::filesystem::create_directories(dir / "blocked.txt" / "inside");
  struct Row {
    std::string name;
    Mode mode;
    std::filesystem::path chosen;
    json wanted;  // null: a "Could not save the file: …" failure
    std::optional<std::filesystem::path> written;
  };
  const std::vector<Row> rows = {
      {"cancel", Mode::dismissed, {}, {{"ok", nullptr}}, std::nullopt},
      {"no answer", Mode::drop, {}, err("channel closed"), std::nullopt},
      {"not local", Mode::not_local, {}, err(kNotALocalFile), std::nullopt},
      {"no extension", Mode::chosen, dir / "notes", {{"ok", (dir / "notes.txt").string()}}, dir / "notes.txt"},
      {"upper-case TXT", Mode::chosen, dir / "notes.TXT", {{"ok", (dir / "notes.TXT").string()}}, dir / "notes.TXT"},
      {"another extension", Mode::chosen, dir / "notes.log", err(kChooseTxtName), std::nullopt},
      {"ends in a dot", Mode::chosen, dir / "notes.", err(kChooseTxtName), std::nullopt},
      {"a folder in the file's place", Mode::chosen, dir / "blocked.txt", json(), std::nullopt},
  };
  for (const Row& row : rows) {
    dialog.script(row.mode, row.chosen);
    const auto asked_before = dialog.asked().size();
    const json answer = call(*launched->app, "diagnostics_export", {{"reportId", id}});
    if (row.wanted.is_null()) {
      ASSERT_TRUE(answer.contains("err")) << row.name << ": " << answer.dump();
      EXPECT_EQ(std::string(answer["err"]).rfind(std::string(kCouldNotSave), 0), 0u) << row.name << ": " << answer.dump();
      EXPECT_TRUE(std::filesystem::is_directory(dir / "blocked.txt" / "inside")) << row.name;
    } else {
      EXPECT_EQ(answer, row.wanted) << row.name;
    }
    const auto asked = dialog.asked();
    ASSERT_EQ(asked.size(), asked_before + 1) << row.name;
    EXPECT_EQ(asked.back().filter, (PickFilter{"Diagnostic text", {"txt"}})) << row.name;
    EXPECT_EQ(asked.back().file_name, "tarnagent-diagnostics-" + ref + ".txt") << row.name;
    if (row.written) {
      EXPECT_EQ(read_text(*row.written), text) << row.name;
      struct stat info {};
      ASSERT_EQ(::stat(row.written->c_str(), &info), 0) << row.name;
      EXPECT_EQ(info.st_mode & 0777, 0600u) << row.name;
    }
  }
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"blocked.txt", "notes.TXT", "notes.txt"}))
      << "nothing else written, no temporary left";
  EXPECT_EQ(count_lines("support.diagnostics.saved " + ref), 2u) << "one line per saved file";
  EXPECT_EQ(count_lines("support.diagnostics.saved"), saved_before + 2);

  // The same preview again to the same path: replaced, still one saved entry.
  dialog.script(Mode::chosen, dir / "notes.txt");
  write_text(dir / "notes.txt", "old");
  EXPECT_EQ(call(*launched->app, "diagnostics_export", {{"reportId", id}}), json({{"ok", (dir / "notes.txt").string()}}));
  EXPECT_EQ(read_text(dir / "notes.txt"), text);

  // Ids that find nothing: no dialog.
  const auto asked_before = dialog.asked().size();
  EXPECT_EQ(call(*launched->app, "diagnostics_export", {{"reportId", ref}}), err(kPreviewExpired)) << "the report id";
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(call(*launched->app, "diagnostics_preview").contains("ok"));
  EXPECT_EQ(call(*launched->app, "diagnostics_export", {{"reportId", id}}), err(kPreviewExpired))
      << "the first preview after eight newer ones";
  EXPECT_EQ(dialog.asked().size(), asked_before);
}

TEST_F(DiagnosticsCommands, RevealOnlyFilesSavedHere) {
  TempDir dir;
  auto launched = launch();
  auto& dialog = *launched->dialog;
  const json built = call(*launched->app, "diagnostics_preview");
  ASSERT_TRUE(built.contains("ok")) << built.dump();
  std::filesystem::create_directories(dir / "a");
  dialog.script(ScriptedSaveDialog::Mode::chosen, dir / "a" / "b.txt");
  ASSERT_EQ(call(*launched->app, "diagnostics_export", {{"reportId", built["ok"]["id"]}})["ok"], (dir / "a" / "b.txt").string());
  std::filesystem::create_directory_symlink(dir / "a", dir / "link");
  write_text(dir / "a" / "never.txt", "x");

  const std::string doubled = (dir / "a").string() + "//b.txt";
  EXPECT_EQ(call(*launched->app, "diagnostics_reveal", {{"path", doubled}}), json({{"ok", nullptr}})) << "a//b.txt";
  const auto revealed = launched->support->revealed();
  ASSERT_EQ(revealed.size(), 1u);
  EXPECT_EQ(revealed.back(), std::filesystem::canonical(dir / "a" / "b.txt"));

  struct Row {
    std::string name;
    std::string path;
  };
  const std::vector<Row> refused = {
      {"through a link", (dir / "link" / "b.txt").string()},
      {"never saved", (dir / "a" / "never.txt").string()},
  };
  for (const Row& row : refused) {
    EXPECT_EQ(call(*launched->app, "diagnostics_reveal", {{"path", row.path}}), err(kNotSavedHere)) << row.name;
  }
  launched->support->answer(fail(std::string("The file manager refused.")));
  EXPECT_EQ(call(*launched->app, "diagnostics_reveal", {{"path", (dir / "a" / "b.txt").string()}}),
            err("The file manager refused."));
  std::filesystem::remove(dir / "a" / "b.txt");
  EXPECT_EQ(call(*launched->app, "diagnostics_reveal", {{"path", (dir / "a" / "b.txt").string()}}), err(kNotSavedHere))
      << "after deletion";
  EXPECT_EQ(launched->support->revealed().size(), 2u) << "refusals reach no file manager";
}

TEST_F(DiagnosticsCommands, AllThreeHaveBodies) {
  const auto placeholders = command_dispatcher().placeholders();
  for (const char* command : {"diagnostics_preview", "diagnostics_export", "diagnostics_reveal"}) {
    EXPECT_EQ(std::find(placeholders.begin(), placeholders.end(), command), placeholders.end()) << command;
  }
}

}  // namespace
}  // namespace tarn::app
