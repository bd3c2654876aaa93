// The support pane in the real window after a real first run (the program
// built from support_window.cpp): the pane shows the preview the real
// diagnostics_preview built on the stand-in core, "Save file…" writes exactly
// that text through the program's save path, and "Show saved file" reaches a
// fake file manager on the run's private session bus with the file's address.
// With no program in the desktop's lists for mail links, Write… and "Save &
// write to support…" say so, and no opener starts.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/desktop_support.hpp"
#include "window_run.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kProgram = TARN_SUPPORT_PROGRAM;

// The fake file manager on the session bus, served from a thread and main
// context of its own while the test's main thread waits on the program. Its
// calls are read once stop() has ended that thread.
class FileManagerOnBus {
 public:
  explicit FileManagerOnBus(std::string address) : thread_([this, address = std::move(address)] { serve(address); }) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return started_; });
  }
  ~FileManagerOnBus() { stop(); }
  bool owned() {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  const testing::FileManagerState& stop() {
    stopping_ = true;
    {
      std::lock_guard lock(mutex_);
      if (context_) g_main_context_wakeup(context_);
    }
    if (thread_.joinable()) thread_.join();
    return state_;
  }

 private:
  void serve(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* connection = testing::separate_connection(address);
    bool owned = false;
    if (connection) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(testing::kFileManagerXml, nullptr);
      const GDBusInterfaceVTable vtable = {testing::file_manager_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                        &state_, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      owned = testing::own_name(connection, "org.freedesktop.FileManager1");
    }
    {
      std::lock_guard lock(mutex_);
      owned_ = owned;
      started_ = true;
      context_ = context;
    }
    changed_.notify_all();
    while (!stopping_) g_main_context_iteration(context, TRUE);
    {
      std::lock_guard lock(mutex_);
      context_ = nullptr;
    }
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  bool owned_ = false;
  GMainContext* context_ = nullptr;
  testing::FileManagerState state_;  // the serving thread's until stop()
  std::thread thread_;
};

std::string file_uri(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text = uri ? uri : "";
  g_free(uri);
  return text;
}

TEST(SupportWindow, PreviewsSavesAndRevealsTheReportThroughTheHost) {
  window_run::Sandbox sandbox(
      window_run::routes_from_fixtures({{"/state", "state.get", "no-model"}, {"/profile", "profile.get", "none"}}));
  ASSERT_TRUE(sandbox.bus_ok());
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(address) << "the sandbox's bus";
  FileManagerOnBus file_manager(address);
  ASSERT_TRUE(file_manager.owned());
  auto env = sandbox.env();
  // The desktop's handler lists hold nothing: the system's data folder is
  // seen without its applications (GTK still finds its schemas and themes
  // there), no other folder is read, and an opener that only records what it
  // was given stands first on PATH: no mail program may start, and none
  // should be asked.
  const testing::TempDir lists;
  for (const char* dir : {"data-dirs", "config-dirs"}) std::filesystem::create_directories(lists.path() / dir);
  for (const auto& entry : std::filesystem::directory_iterator("/usr/share")) {
    if (entry.path().filename() == "applications") continue;
    std::filesystem::create_directory_symlink(entry.path(), lists.path() / "data-dirs" / entry.path().filename());
  }
  env["XDG_DATA_DIRS"] = (lists.path() / "data-dirs").string();
  // A desktop whose xdg-open hands links to "gio open": GIO's answer, read
  // inside the program, comes at once however busy the machine. (On xdg-open's
  // generic path xdg-mime answers, a program of a score of others that a
  // loaded machine may run past the watch, when the opener decides.)
  env["XDG_CURRENT_DESKTOP"] = "GNOME";
  env["XDG_CONFIG_DIRS"] = (lists.path() / "config-dirs").string();
  const std::filesystem::path opened = lists.path() / "opened";
  env["TARN_TEST_OPENED"] = opened.string();
  env["PATH"] = std::string(TARN_TEST_OPENER_DIR) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  const std::filesystem::path reports = std::filesystem::path(env.at("HOME")) / "Reports";
  std::filesystem::create_directories(reports);
  testing::Child program({kProgram}, env);

  const auto found = window_run::read_until_report(program, 240s);
  const json& report = found.report;
  ASSERT_TRUE(report.is_object()) << "no report from the page";
  ASSERT_EQ(report["last"], "shell") << report.dump();
  // The walk raises nothing on the page's error line: Write… with no mail
  // program says why under its address, and the save with a mail that no
  // program took worked, so its note says where the file is and no more.
  const std::string no_mail = "No program could open it: no mail program is set up to open mail links.";
  EXPECT_EQ(report["errorLine"], json()) << report.dump();

  // The preview the pane shows is the report the host built.
  ASSERT_TRUE(report["previewText"].is_string()) << report.dump();
  const std::string text = report["previewText"];
  ASSERT_TRUE(report["previewRef"].is_string()) << report.dump();
  const std::string ref = report["previewRef"];
  EXPECT_TRUE(std::regex_match(ref, std::regex("TA-[0-9a-f]{4}-[0-9a-f]{4}"))) << ref;
  EXPECT_EQ(text.rfind("=== TARNAGENT DIAGNOSTIC REPORT ===\nref            " + ref + "\n", 0), 0u) << text;
  for (const std::string heading :
       {"\naccount        newuser@example.com · ", "\ncore           ",
        "\n\n=== APP EVENTS (last ", "\n\n=== CORE LOG (last ", "\n\n=== CORE STDERR (last 32 KB) ===\n"}) {
    EXPECT_NE(text.find(heading), std::string::npos) << heading << "\n" << text;
  }
  EXPECT_NE(text.find("action support.diagnostics.build\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n=== END " + ref + " ===\n")) << text;

  // Saved through the program's save path, exactly the previewed text: the
  // walk's last save (the one with a mail, from a preview built again) is
  // the one the file and the dialog's last question show.
  const std::filesystem::path saved = reports / "support-report.txt";
  EXPECT_EQ(report["saved"], "Saved to support-report.txt.") << report.dump();
  ASSERT_TRUE(report["mailPreviewText"].is_string()) << report.dump();
  ASSERT_TRUE(report["mailPreviewRef"].is_string()) << report.dump();
  const std::string mail_ref = report["mailPreviewRef"];
  EXPECT_NE(mail_ref, ref);
  ASSERT_TRUE(found.asked.contains("save-dialog")) << report.dump();
  EXPECT_EQ(found.asked.at("save-dialog"), (json{{"filter", "Diagnostic text"},
                                                 {"extensions", {"txt"}},
                                                 {"name", "tarnagent-diagnostics-" + mail_ref + ".txt"}}));
  EXPECT_EQ(testing::read_text(saved), report["mailPreviewText"].get<std::string>());
  EXPECT_EQ(testing::mode_of(saved), 0600u);

  // Revealed (the page saw the reveal answer without an alert): the file
  // manager got the file's canonical address.
  EXPECT_EQ(report["revealAlert"], json()) << report.dump();
  const testing::FileManagerState& shown = file_manager.stop();
  EXPECT_EQ(shown.calls, std::vector<std::vector<std::string>>{{file_uri(std::filesystem::canonical(saved))}});

  // Write… with no mail program: the host's reason under that address only.
  EXPECT_EQ(report["writeAlert"], no_mail) << report.dump();
  EXPECT_EQ(report["otherRowAlert"], json()) << report.dump();
  // Saved with a mail that no program took: the file is saved, and the note
  // names no draft.
  EXPECT_EQ(report["savedWithMail"], "Saved to " + saved.string() +
                                         ". No mail draft opened: attach the file to a mail to bugs@tarnagent.invalid.")
      << report.dump();
  EXPECT_FALSE(std::filesystem::exists(opened)) << "an opener was started: " << testing::read_text(opened);

  ASSERT_TRUE(found.snapshots.contains("settings-support"));
  EXPECT_GT(std::filesystem::file_size(found.snapshots.at("settings-support")), 1000u);

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(30s), 0);
}

}  // namespace
}  // namespace tarn::app
