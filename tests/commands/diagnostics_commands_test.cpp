/*
 * Drives the diagnostics commands through the real shell dispatcher. launch builds a shell App
 * with fake services, a scripted save dialog and the host's own support port, and tests then call
 * diagnostics_preview, diagnostics_export and diagnostics_reveal by name and compare the JSON
 * answers. A preview produces a report with an id and a ref; export looks the report up by id,
 * asks the dialog for a path and writes the text; reveal accepts only paths an export saved and
 * hands them to a file manager on a private session bus. The fixture is the in-memory vault, so
 * key presence is read from memory.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "app/dispatch.hpp"
#include "app/services.hpp"
#include "app/setup.hpp"
#include "commands/mod/diagnostics_commands.hpp"
#include "commands/mod/file_picker.hpp"
#include "core/runtime_trust.hpp"
#include "fixture_assets.hpp"
#include "logs/event_log.hpp"
#include "secrets/memory_vault.hpp"
#include "shell/blank_assets.hpp"
#include "shell/desktop_support.hpp"
#include "support/command_call.hpp"
#include "support/fake_services.hpp"
#include "support/scripted_file_dialog.hpp"
#include "support/temp_env.hpp"

namespace tarn::app {
namespace {

using nlohmann::json;
using tarn::testing::read_text;
using tarn::testing::TempDir;
using tarn::testing::write_text;

using Mode = test::ScriptedFileDialog::Mode;

// Converts a path to a file URI with GLib; a failed conversion yields an empty string, and GLib's
// buffer is freed after copying.
std::string file_uri(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text = uri ? uri : "";
  g_free(uri);
  return text;
}

// Keeps the fakes, the dialog and the app together; app is declared last, so it is destroyed
// before the fakes whose services it uses.
struct Launched {
  test::FakeServices fakes;
  std::shared_ptr<test::ScriptedFileDialog> dialog = std::make_shared<test::ScriptedFileDialog>();
  std::optional<shell::App> app;
};

// The real shell with fake neighbours, except the support port: the
// program's own, whose reveal goes to the session bus's file manager.
std::unique_ptr<Launched> launch() {
  auto launched = std::make_unique<Launched>();
  shell::Context context = tarn::testing::blank_context();
  // One hidden, incognito main window.
  context.windows.push_back(shell::WindowConfig{.label = "main", .incognito = true, .visible = false});
  Services services = launched->fakes.services();
  // The scripted dialog is installed before the shell is built, so exports in these tests ask it
  // instead of a real dialog.
  app::testing::set_report_save_dialog(launched->dialog->save_dialog());
  // Only the support port is replaced, by the host's own built from the runtime trust; every other
  // service stays fake.
  services.support = host_services(core::build_runtime_trust()).support;
  auto built =
      shell::Builder().manage(std::make_shared<Services>(std::move(services))).setup(setup_app).build(std::move(context));
  // Any build, context or launch failure throws, so a test stops at launch rather than running
  // against a half-built app.
  if (!built) throw std::runtime_error(built.error());
  auto app_context = build_context(generated::fixture_assets());
  if (!app_context) throw std::runtime_error(app_context.error());
  built->manage(ManagedContext{std::make_shared<const Context>(std::move(app_context).value())});
  if (auto started = built->launch(); !started) throw std::runtime_error(started.error());
  launched->app = *built;
  return launched;
}

// Dispatches by name and parses the envelope; an envelope that is not JSON comes back as a string
// with the command name appended, so comparisons fail with readable output.
json call(const shell::App& app, std::string name, json args = json::object()) {
  const std::string envelope = test::dispatch_call(app, name, std::move(args));
  const json parsed = json::parse(envelope, nullptr, false);
  return parsed.is_discarded() ? json(envelope + " (" + name + ")") : parsed;
}

json err(std::string_view text) { return {{"err", text}}; }

// Counts recent event log lines containing needle; callers compare counts before and after, so
// lines left by earlier tests do not matter.
std::size_t count_lines(std::string_view needle) {
  const auto lines = logs::event_log().recent();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

// Sorted so the comparison does not depend on directory iteration order.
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
  // The structured answer carries a placeholder instead of the core's stderr tail, which only the
  // text holds.
  EXPECT_EQ(answer["core"]["stderr_tail"], "[scrubbed; see text]");
  EXPECT_EQ(answer["core"]["status"], "stopped");
  EXPECT_EQ(answer["platform"], "linux x86_64");
  // The id is 32 characters; the ref is a separate value that heads and closes the text.
  EXPECT_EQ(std::string(answer["id"]).size(), 32u);
  const std::string ref = answer["ref"];
  // rfind at position 0 checks that the text starts with this header.
  EXPECT_EQ(text.rfind("=== TARNAGENT DIAGNOSTIC REPORT ===\nref            " + ref + "\n", 0), 0u) << text;
  const auto events_end = text.find("\n\n=== CORE LOG");
  ASSERT_NE(events_end, std::string::npos) << text;
  const std::string before = text.substr(0, events_end);
  // The event section ends with the build action itself, so the preview's own build is logged
  // before the text is assembled.
  EXPECT_TRUE(before.ends_with("action support.diagnostics.build")) << before;
  const auto app_core = text.find("\napp / core     ");
  ASSERT_NE(app_core, std::string::npos);
  // With the core stopped, the app / core line ends in " / not running".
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

  const json built = call(*launched->app, "diagnostics_preview");
  ASSERT_TRUE(built.contains("ok")) << built.dump();
  const std::string id = built["ok"]["id"];
  const std::string ref = built["ok"]["ref"];
  const std::string text = built["ok"]["text"];
  // Taken before the rows, so the later check counts only this test's saves.
  const std::size_t saved_before = count_lines("support.diagnostics.saved");

  // A non-empty folder named blocked.txt makes a save there fail; that row checks that the folder
  // survives.
  std::filesystem::create_directories(dir / "blocked.txt" / "inside");
  struct Row {
    std::string name;
    Mode mode;
    std::filesystem::path chosen;
    json wanted;  // null: a "Could not save the file: …" failure
    std::optional<std::filesystem::path> written;
  };
  // Dismissing answers ok null, a dropped channel "channel closed", a non-local choice
  // kNotALocalFile; a missing extension gets ".txt" appended, a TXT extension in any case is kept,
  // and any other or empty extension is refused with kChooseTxtName without writing.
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
    // Every row, failing or not, must ask the dialog exactly once, with the txt filter and a file
    // name built from the ref.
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
      // Saved reports are readable and writable by their owner only.
      EXPECT_EQ(info.st_mode & 0777, 0600u) << row.name;
    }
  }
  // Only the two saved files and the blocker remain, so failed saves leave no temporary file
  // behind.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"blocked.txt", "notes.TXT", "notes.txt"}))
      << "nothing else written, no temporary left";
  // Two successful saves, two log lines carrying the ref.
  EXPECT_EQ(count_lines("support.diagnostics.saved " + ref), 2u) << "one line per saved file";
  EXPECT_EQ(count_lines("support.diagnostics.saved"), saved_before + 2);

  // The same preview again to the same path: replaced, still one saved entry.
  dialog.script(Mode::chosen, dir / "notes.txt");
  // Existing content at the chosen path is replaced by the report text.
  write_text(dir / "notes.txt", "old");
  EXPECT_EQ(call(*launched->app, "diagnostics_export", {{"reportId", id}}), json({{"ok", (dir / "notes.txt").string()}}));
  EXPECT_EQ(read_text(dir / "notes.txt"), text);

  // Ids that find nothing: no dialog.
  const auto asked_before = dialog.asked().size();
  // The ref is not an export key, and eight newer previews push the first one out; neither lookup
  // opens the dialog.
  EXPECT_EQ(call(*launched->app, "diagnostics_export", {{"reportId", ref}}), err(kPreviewExpired)) << "the report id";
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(call(*launched->app, "diagnostics_preview").contains("ok"));
  EXPECT_EQ(call(*launched->app, "diagnostics_export", {{"reportId", id}}), err(kPreviewExpired))
      << "the first preview after eight newer ones";
  EXPECT_EQ(dialog.asked().size(), asked_before);
}

TEST_F(DiagnosticsCommands, RevealOnlyFilesSavedHere) {
  // The bus comes first: nothing of the process may have joined another.
  tarn::testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  tarn::testing::FileManagerState file_manager;
  // Exports a fake file manager on the private bus; each call it receives is recorded in
  // file_manager.
  GDBusConnection* fake = tarn::testing::export_fake(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                     tarn::testing::kFileManagerXml, tarn::testing::file_manager_call,
                                                     nullptr, &file_manager);
  ASSERT_TRUE(fake);
  TempDir dir;
  auto launched = launch();
  auto& dialog = *launched->dialog;
  const json built = call(*launched->app, "diagnostics_preview");
  ASSERT_TRUE(built.contains("ok")) << built.dump();
  std::filesystem::create_directories(dir / "a");
  dialog.script(Mode::chosen, dir / "a" / "b.txt");
  ASSERT_EQ(call(*launched->app, "diagnostics_export", {{"reportId", built["ok"]["id"]}})["ok"], (dir / "a" / "b.txt").string());
  // The symlink gives a second path to the saved file, which reveal must still refuse.
  std::filesystem::create_directory_symlink(dir / "a", dir / "link");
  write_text(dir / "a" / "never.txt", "x");

  // A doubled slash still matches the saved file, and the file manager receives the canonical
  // file's URI.
  const std::string doubled = (dir / "a").string() + "//b.txt";
  EXPECT_EQ(call(*launched->app, "diagnostics_reveal", {{"path", doubled}}), json({{"ok", nullptr}})) << "a//b.txt";
  ASSERT_EQ(file_manager.calls.size(), 1u);
  EXPECT_EQ(file_manager.calls.back(), std::vector<std::string>{file_uri(std::filesystem::canonical(dir / "a" / "b.txt"))});

  struct Row {
    std::string name;
    std::string path;
  };
  const std::vector<Row> refused = {
      {"through a link", (dir / "link" / "b.txt").string()},
      {"never saved", (dir / "a" / "never.txt").string()},
  };
  // Neither refused path, through the link or never saved, reaches the file manager.
  for (const Row& row : refused) {
    EXPECT_EQ(call(*launched->app, "diagnostics_reveal", {{"path", row.path}}), err(kNotSavedHere)) << row.name;
  }
  EXPECT_EQ(file_manager.calls.size(), 1u) << "refusals reach no file manager";

  // The file manager's refusal: a plain sentence with the saved file's folder;
  // the file manager's own words stay out of the answer.
  file_manager.refusal = "Showing files is turned off.";
  const json declined = call(*launched->app, "diagnostics_reveal", {{"path", (dir / "a" / "b.txt").string()}});
  EXPECT_EQ(declined, err("No file manager could show it. The file is in " + std::filesystem::canonical(dir / "a").string() + "."))
      << declined.dump();
  EXPECT_EQ(file_manager.calls.size(), 2u) << "the refusal came from the file manager";

  // Once the saved file is deleted, its path is refused without calling the file manager.
  std::filesystem::remove(dir / "a" / "b.txt");
  EXPECT_EQ(call(*launched->app, "diagnostics_reveal", {{"path", (dir / "a" / "b.txt").string()}}), err(kNotSavedHere))
      << "after deletion";
  EXPECT_EQ(file_manager.calls.size(), 2u);
  // Drops the reference to the fake's connection taken by export_fake.
  g_object_unref(fake);
}

}  // namespace
}  // namespace tarn::app
