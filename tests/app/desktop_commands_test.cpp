// clipboard_write, clipboard_read, reveal_path and show_main through the
// build's dispatcher on the real shell: the X clipboard against xclip, the
// data folder against a fake file manager on a private bus. CTest runs each
// case in a process of its own (the bus, the data folder).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop_commands.hpp"
#include "app/dispatch.hpp"
#include "app/setup.hpp"
#include "paths/paths.hpp"
#include "shell/blank_assets.hpp"
#include "shell/desktop_support.hpp"
#include "support/command_call.hpp"
#include "support/fake_services.hpp"
#include "support/log_capture.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::iterate_until;

const testing::PrivateDataHome private_data_home;

// A command through the build's dispatcher; its envelope, parsed.
json call(const shell::App& app, std::string name, json args = json::object()) {
  // dispatch_call hands back the raw envelope text. Parsing with exceptions off turns a malformed
  // envelope into a discarded value, which is then kept as a JSON string of the text and the
  // command name. A comparison against an object then fails and prints what came back, and the
  // test does not throw.
  const std::string envelope = test::dispatch_call(app, name, std::move(args));
  const json parsed = json::parse(envelope, nullptr, false);
  return parsed.is_discarded() ? json(envelope + " (" + name + ")") : parsed;
}

// The envelope of a command that succeeds with nothing to return.
json ok_null() { return json{{"ok", nullptr}}; }

// The support port with the host's own reveal.
class RealReveal final : public updates::SupportServices {
 public:
  // Only the reveal is real here. An update check always answers a failure at once.
  asio::awaitable<Result<updates::UpdateState>> check_for_update(shell::App, bool) override {
    co_return fail(std::string("no updates here"));
  }
  // No co_ keyword here, so this is a plain function that passes on the host's awaitable
  // unchanged.
  asio::awaitable<Status> reveal_in_folder(shell::App app, std::filesystem::path path) override {
    return app::reveal_in_folder(std::move(app), std::move(path));
  }
};

// The window labelled "main" is hidden and incognito. The fakes' services are used with the
// support port swapped for the real reveal, and setup_app wires the commands. A failed build or
// launch throws its error text, so a case stops at once with the reason.
shell::App launch(test::FakeServices& fakes) {
  shell::Context context = testing::blank_context();
  context.windows.push_back(shell::WindowConfig{.label = "main", .incognito = true, .visible = false});
  Services services = fakes.services();
  services.support = std::make_shared<RealReveal>();
  auto built = shell::Builder().manage(std::make_shared<Services>(std::move(services))).setup(setup_app).build(std::move(context));
  if (!built) throw std::runtime_error(built.error());
  if (auto launched = built->launch(); !launched) throw std::runtime_error(launched.error());
  return *built;
}

// xclip owning the clipboard with `text` offered as `type`, until someone
// else takes it.
class XclipOwner {
 public:
  XclipOwner(const std::string& text, const char* type = "UTF8_STRING") {
    // With -quiet, xclip stays in the foreground, so the held child is the clipboard's owner for
    // as long as it runs.
    const gchar* argv[] = {"/usr/bin/xclip", "-i", "-quiet", "-selection", "clipboard", "-t", type, nullptr};
    process_ = g_subprocess_newv(argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                        G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                                 nullptr);
    if (!process_) return;
    GOutputStream* in = g_subprocess_get_stdin_pipe(process_);
    // Closing stdin ends the input. xclip has to read all of it before it offers the text.
    g_output_stream_write_all(in, text.data(), text.size(), nullptr, nullptr, nullptr);
    g_output_stream_close(in, nullptr, nullptr);
  }
  ~XclipOwner() {
    if (!process_) return;
    // The child is killed, then waited for, before the object is released. The next case's owner
    // then starts with this one gone.
    g_subprocess_force_exit(process_);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(process_);
  }
  bool ok() const { return process_ != nullptr; }

 private:
  GSubprocess* process_ = nullptr;
};

std::optional<std::string> xclip_output() {
  // Reads the clipboard through a second xclip. Callers check the optional before using it.
  return testing::run_program({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, 30s);
}

TEST(Clipboard, WriteLimitAndTheClipboardLeftAsItWas) {
  test::FakeServices fakes;
  shell::App app = launch(fakes);
  // Exactly the limit is accepted. The next call, one byte over, is refused.
  const std::string exact(kClipboardWriteLimit, 'w');
  EXPECT_EQ(call(app, "clipboard_write", {{"text", exact}}), ok_null());
  const auto written = xclip_output();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size(), exact.size());
  EXPECT_EQ(*written, exact);

  EXPECT_EQ(call(app, "clipboard_write", {{"text", std::string(kClipboardWriteLimit + 1, 'x')}}),
            (json{{"err", "That is too much text to copy."}}));
  // After the refusal, the clipboard still holds the earlier text of exactly the limit.
  const auto after = xclip_output();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), exact.size()) << "the refused text reached the clipboard";
  // With no text at all, the shared decoder refuses the call and names the argument and the
  // command.
  EXPECT_EQ(call(app, "clipboard_write", json::object()),
            (json{{"err", "invalid args `text` for command `clipboard_write`: missing required argument"}}));
}

TEST(Clipboard, ReadCutsAtTheLimitOnACharacterBoundary) {
  test::FakeServices fakes;
  shell::App app = launch(fakes);
  struct Case {
    std::string name;
    std::string text;
    std::size_t answered;  // bytes
  };
  // Worked cuts: a 2-byte character starting at limit-1 would end at limit+1, so it is dropped and
  // limit-1 bytes come back. A 4-byte character at limit-2 would end at limit+2, so limit-2 bytes
  // come back. A 2-byte character at limit-2 ends exactly at the limit and is kept. "short ✓" is 6
  // ASCII bytes plus a 3-byte character, which makes 9.
  const std::vector<Case> cases = {
      {"2 MiB of ASCII", std::string(2 * kClipboardReadLimit, 'a'), kClipboardReadLimit},
      {"a 2-byte character across the limit", std::string(kClipboardReadLimit - 1, 'a') + "\u00e9" + "tail",
       kClipboardReadLimit - 1},
      {"a 4-byte character across the limit", std::string(kClipboardReadLimit - 2, 'a') + "\U0001F600" + "tail",
       kClipboardReadLimit - 2},
      {"exactly the limit", std::string(kClipboardReadLimit - 2, 'a') + "\u00e9", kClipboardReadLimit},
      {"short", "short \u2713", 9},
  };
  for (const Case& c : cases) {
    XclipOwner owner(c.text);
    ASSERT_TRUE(owner.ok()) << c.name;
    json answer;
    // xclip takes the selection a moment after it starts.
    EXPECT_TRUE(iterate_until([&] {
      answer = call(app, "clipboard_read");
      // An empty or non-text answer means the new owner has not taken the clipboard yet, so the
      // read is tried again.
      return answer.contains("ok") && answer["ok"].is_string() && !answer["ok"].get<std::string>().empty();
    })) << c.name;
    ASSERT_TRUE(answer.contains("ok")) << c.name;
    const std::string got = answer["ok"].get<std::string>();
    EXPECT_EQ(got.size(), c.answered) << c.name;
    // What comes back is always a prefix of the offered text, never a changed copy.
    EXPECT_EQ(got, c.text.substr(0, c.answered)) << c.name;
  }
  // An owner that offers no text: the answer is empty, not an error.
  XclipOwner picture("\x89PNG not really", "image/png");
  ASSERT_TRUE(picture.ok());
  // Wait until xclip lists the picture's type. The empty answer below then comes from an owner
  // with no text, not from an owner that has not started yet.
  ASSERT_TRUE(iterate_until([] {
    const auto targets = testing::run_program({"/usr/bin/xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"});
    return targets && targets->find("image/png") != std::string::npos;
  })) << "xclip never offered the picture";
  EXPECT_EQ(call(app, "clipboard_read"), (json{{"ok", ""}}));
}

TEST(RevealPath, BeforeTheDataFolderExistsNothingReachesTheFileManager) {
  // The fake file manager lives on a bus of this process's own, and it records each call's
  // arguments.
  testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  testing::FileManagerState file_manager;
  GDBusConnection* fake = testing::export_fake(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                               testing::kFileManagerXml, testing::file_manager_call, nullptr,
                                               &file_manager);
  ASSERT_TRUE(fake);
  const testing::TempDir home;
  testing::ScopedEnv env;
  // Pointed at a folder that does not exist yet and set before launch, so the data folder resolves
  // under it.
  env.set("XDG_DATA_HOME", (home.path() / "data").string());
  test::FakeServices fakes;
  shell::App app = launch(fakes);

  ASSERT_FALSE(std::filesystem::exists(paths::resolve_data_dir()));
  EXPECT_EQ(call(app, "reveal_path"), (json{{"err", "The data folder does not exist yet."}}));
  // The predicate is never true, so this only runs the loop for 300 ms. A stray call would be
  // recorded in that time.
  iterate_until([] { return false; }, 300ms);  // room for a call, were one made
  EXPECT_TRUE(file_manager.calls.empty());

  // Reached through a symbolic link: the file manager is shown the target.
  std::filesystem::create_directories(home.path() / "real");
  // "data" is a link to "real". Creating the data folder through it puts the folder under "real".
  std::filesystem::create_symlink(home.path() / "real", home.path() / "data");
  std::filesystem::create_directories(paths::resolve_data_dir());
  const auto target = home.path() / "real" / paths::resolve_data_dir().filename();
  ASSERT_TRUE(std::filesystem::is_directory(target));
  EXPECT_EQ(call(app, "reveal_path"), ok_null());
  ASSERT_EQ(file_manager.calls.size(), 1u);
  // The one recorded argument must be the canonical folder as a file URI, not the linked path.
  gchar* uri = g_filename_to_uri(std::filesystem::canonical(target).c_str(), nullptr, nullptr);
  EXPECT_EQ(file_manager.calls[0], std::vector<std::string>{uri});
  g_free(uri);

  // No file manager left on the bus: the user reads a sentence and where the
  // folder is; the bus's own words go to the log only.
  g_object_unref(fake);
  test::LogCapture log;
  const json refused = call(app, "reveal_path");
  const std::string folder = std::filesystem::canonical(target).string();
  // The user's text carries the canonical folder, the same one the file manager was shown before.
  EXPECT_EQ(refused, (json{{"err", "No file manager could show it. The folder is " + folder + "."}})) << refused.dump();
  const auto lines = log.lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) { return l.find("org.freedesktop.FileManager1") != std::string::npos; }))
      << "the bus's error is kept in the log";
}

// A file names the folder it is in, and a folder names itself. A byte that is not UTF-8 comes back
// replaced in the text rather than copied.
TEST(NoFileManagerText, NamesWhereTheItemIs) {
  struct Row {
    std::string name;
    std::filesystem::path item;
    bool is_folder;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"a file", "/home/a/Reports/notes.txt", false, "No file manager could show it. The file is in /home/a/Reports."},
      {"a folder", "/home/a/data", true, "No file manager could show it. The folder is /home/a/data."},
      {"bytes that are not UTF-8", "/home/a/r\xff/notes.txt", false,
       "No file manager could show it. The file is in /home/a/r\xEF\xBF\xBD."},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(no_file_manager_text(row.item, row.is_folder), row.text) << row.name;
  }
}

TEST(RevealInFolder, AMissingPathAnswersTheIoErrorText) {
  test::FakeServices fakes;
  shell::App app = launch(fakes);
  // Awaited on a worker. The outer check is that the await gave a result, the inner one is that
  // the reveal failed.
  auto answer = testing::await_on_worker(reveal_in_folder(app, "/nonexistent/tarn/file"));
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  // The error is the system's own text for a missing file, with nothing added.
  EXPECT_EQ(answer->error(), std::make_error_code(std::errc::no_such_file_or_directory).message());
}

}  // namespace
}  // namespace tarn::app
