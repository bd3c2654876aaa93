// The desktop services inside one application without windows: tray and
// menus (with the real indicator library and a fake tray watcher on a
// private bus), clipboard against another X client, file dialogs, the opener
// and the file manager. Every case runs in a process of its own: a process's
// shared session-bus connection belongs to the private bus of the case that
// made it, and GLib reads XDG_RUNTIME_DIR once. CTest runs each case alone;
// a run of several cases starts each in a child (in_a_process_of_its_own).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "async/runtime.hpp"
#include "blank_assets.hpp"
#include "desktop_support.hpp"
#include "shell/desktop.hpp"
#include "shell/detail/core.hpp"
#include "shell/native.hpp"
#include "shell/tray.hpp"
#include "support/opener_watch.hpp"
#include "support/own_process.hpp"
#include "util/file.hpp"
#include "util/log.hpp"

namespace tarn::testing {
namespace {

const PrivateDataHome private_data_home;

using shell::App;
using shell::Menu;
using shell::MenuItem;

App build_app() {
  auto app = shell::Builder().build(blank_context());
  if (!app) throw std::runtime_error(app.error());
  return *app;
}

// ---- tray ---------------------------------------------------------------------------

TEST(Tray, ExportsTheMenuInOrderAndReportsClicksById) {
  if (in_a_process_of_its_own()) return;
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  WatcherState watcher;
  GDBusConnection* watcher_bus = export_fake(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                             kWatcherXml, watcher_call, watcher_property, &watcher);
  ASSERT_TRUE(watcher_bus);
  // Connect the process's shared session connection before the indicator
  // asks for it, so the library does not race its own connection set-up
  // against a loaded machine.
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(shared);
  g_object_unref(shared);

  App app = build_app();
  std::optional<MenuItem> status;
  std::optional<Menu> menu;
  std::vector<std::string> clicked;
  // The indicator library connects to the bus on its own schedule and, on a
  // heavily loaded machine, now and then gives up on its first connection
  // (a GLib critical about a missing connection, and no registration). A new
  // indicator tries again; three tries keep the test about our code.
  bool registered = false;
  for (int attempt = 0; attempt < 3 && !registered; ++attempt) {
    const std::string id = "tarnagent-tray-" + std::to_string(attempt);
    status = MenuItem::create("status", "Status: starting…", false);
    auto made_menu = Menu::create({*status, MenuItem::create("show", "Show Tarn Agent"), MenuItem::create("quit", "Quit")});
    ASSERT_TRUE(made_menu);
    menu = *made_menu;
    auto made = shell::create_tray(app, shell::TrayConfig{id, "Tarn Agent", shell::tray_icon_png(), *menu,
                                                          [&](App&, const shell::MenuEvent& e) { clicked.push_back(e.id); }});
    ASSERT_TRUE(made) << made.error().text;
    EXPECT_TRUE(shell::has_tray(app, id));
    registered = iterate_until([&] { return !watcher.item_service.empty(); }, std::chrono::seconds(7));
  }
  ASSERT_TRUE(registered) << "the indicator never registered";
  const auto menu_path = item_property(watcher_bus, watcher.item_service, watcher.item_path, "Menu");
  ASSERT_TRUE(menu_path && !menu_path->empty());
  EXPECT_EQ(item_property(watcher_bus, watcher.item_service, watcher.item_path, "Title"), "Tarn Agent");

  // The picture: written into a private folder that the indicator names once
  // the file is in place, a moment after the icon registered.
  std::optional<std::string> theme_path;
  std::optional<std::string> icon_name;
  ASSERT_TRUE(iterate_until([&] {
    theme_path = item_property(watcher_bus, watcher.item_service, watcher.item_path, "IconThemePath");
    icon_name = item_property(watcher_bus, watcher.item_service, watcher.item_path, "IconName");
    return theme_path && icon_name && !theme_path->empty() && !icon_name->empty();
  })) << "the indicator never named its picture";
  EXPECT_EQ(*theme_path, (runtime.path() / "tarnagent").string());
  struct stat folder {};
  ASSERT_EQ(::stat(theme_path->c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  std::ifstream icon(std::filesystem::path(*theme_path) / (*icon_name + ".png"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(icon)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, shell::tray_icon_png());

  // The indicator registers before its menu is exported; wait for the menu.
  std::optional<std::vector<LayoutItem>> layout;
  ASSERT_TRUE(iterate_until([&] {
    layout = exported_menu(watcher.item_service, *menu_path);
    return layout && layout->size() == 3u;
  })) << "the menu was never exported";
  EXPECT_EQ(labels(*layout), (std::vector<std::string>{"Status: starting…", "Show Tarn Agent", "Quit"}));
  ASSERT_EQ(layout->size(), 3u);
  EXPECT_FALSE((*layout)[0].enabled);
  EXPECT_TRUE((*layout)[1].enabled);

  // Changes from a worker thread reach the exported menu.
  std::promise<Status> inserted;
  asio::post(async::shell_runtime().executor(), [&] {
    status->set_text("Status: connected");
    inserted.set_value(menu->insert(MenuItem::create("mirror-0", "Research only", false), 1));
  });
  ASSERT_TRUE(inserted.get_future().get());
  const std::vector<std::string> wanted = {"Status: connected", "Research only", "Show Tarn Agent", "Quit"};
  EXPECT_TRUE(iterate_until([&] {
    layout = exported_menu(watcher.item_service, *menu_path);
    return layout && labels(*layout) == wanted;
  })) << "the exported menu did not follow";
  ASSERT_TRUE(layout && layout->size() == 4u);

  const std::string show_id = std::to_string((*layout)[2].id);
  ASSERT_TRUE(run_program({"/usr/bin/gdbus", "call", "--session", "--dest", watcher.item_service, "--object-path",
                           *menu_path, "--method", "com.canonical.dbusmenu.Event", "--", show_id, "clicked", "<0>", "0"}));
  EXPECT_TRUE(iterate_until([&] { return !clicked.empty(); }));
  EXPECT_EQ(clicked, std::vector<std::string>{"show"});
  g_object_unref(watcher_bus);
}

// The picture is a file the indicator reads and the host can make again at
// any start: creating the tray on the GTK thread leaves writing it to a
// worker, and nothing waits for the disk.
TEST(Tray, PictureIsWrittenOffTheMainThreadWithoutDiskSync) {
  if (in_a_process_of_its_own()) return;
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  using Step = tarn::testing::AtomicWriteStep;
  struct Seen {
    Step step;
    bool on_main;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  const auto main_thread = std::this_thread::get_id();
  tarn::testing::set_atomic_write_fault([&](Step step) {
    std::lock_guard lock(mutex);
    seen.push_back({step, std::this_thread::get_id() == main_thread});
    return false;
  });

  App app = build_app();
  auto menu = Menu::create({MenuItem::create("quit", "Quit")});
  ASSERT_TRUE(menu);
  auto made = shell::create_tray(app, shell::TrayConfig{"tarnagent-tray", "Tarn Agent", shell::tray_icon_png(), *menu, nullptr});
  ASSERT_TRUE(made) << made.error().text;

  const std::filesystem::path folder = runtime.path() / "tarnagent";
  const auto picture_in_place = [&] {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("tray-") || entry.path().extension() != ".png") continue;
      std::ifstream file(entry.path(), std::ios::binary);
      if (std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()) == shell::tray_icon_png()) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(iterate_until(picture_in_place, std::chrono::seconds(20))) << "the picture never reached its folder";
  tarn::testing::set_atomic_write_fault(nullptr);

  struct Row {
    const char* name;
    Step step;
    bool runs;
  };
  const Row rows[] = {
      {"create the temporary file", Step::open, true},
      {"write it", Step::write, true},
      {"sync the file", Step::sync, false},
      {"rename it into place", Step::rename, true},
      {"sync the folder", Step::sync_folder, false},
  };
  std::lock_guard lock(mutex);
  for (const Row& row : rows) {
    int ran = 0;
    int ran_on_main = 0;
    for (const Seen& s : seen) {
      if (s.step != row.step) continue;
      ++ran;
      ran_on_main += s.on_main ? 1 : 0;
    }
    EXPECT_EQ(ran > 0, row.runs) << row.name << ": ran " << ran << " times";
    EXPECT_EQ(ran_on_main, 0) << row.name << ": on the GTK thread";
  }
}

// The caller says it in the user's log (one line of its own); the shell adds
// no warning to it.
TEST(Tray, WithoutTheLibraryNoTrayAndNoWarningOfItsOwn) {
  if (in_a_process_of_its_own()) return;
  shell::testing::set_indicator_libraries({"libtarn-no-such-indicator.so.1", "libtarn-no-such-indicator.so.2"});
  std::mutex mutex;
  std::vector<std::string> warnings;
  log::set_sink([&](const log::Record& r) {
    std::lock_guard lock(mutex);
    if (r.level <= log::Level::warn) warnings.emplace_back(r.message);
  });
  App app = build_app();
  for (const char* id : {"tarnagent-tray", "another"}) {
    auto menu = Menu::create({MenuItem::create("quit", "Quit")});
    ASSERT_TRUE(menu);
    auto made = shell::create_tray(app, shell::TrayConfig{id, "Tarn Agent", shell::tray_icon_png(), *menu, nullptr});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, shell::TrayError::Kind::library_missing);
    EXPECT_FALSE(shell::has_tray(app, id));
  }
  log::set_sink(nullptr);
  EXPECT_TRUE(warnings.empty()) << warnings.front();
}

// The labels and sensitivity of the GtkMenu's items, as the main thread sees them.
std::vector<std::string> gtk_items(const Menu& menu) {
  std::vector<std::string> out;
  GtkWidget* widget = shell::native_menu(menu);
  if (!widget) return out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c; c = c->next) {
    auto* item = GTK_MENU_ITEM(c->data);
    out.push_back(std::string(gtk_menu_item_get_label(item)) + (gtk_widget_get_sensitive(GTK_WIDGET(item)) ? "" : " (off)"));
  }
  g_list_free(children);
  return out;
}

TEST(Menu, ModelChangesAndTheirRefusals) {
  if (in_a_process_of_its_own()) return;
  App app = build_app();
  const MenuItem a = MenuItem::create("a", "A");
  const MenuItem b = MenuItem::create("b", "B");
  const MenuItem c = MenuItem::create("c", "C");
  auto menu = Menu::create({a, c});
  ASSERT_TRUE(menu);
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& item : menu->items()) out.push_back(item.id());
    return out;
  };

  EXPECT_TRUE(menu->insert(b, 1));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));

  struct Refusal {
    const char* what;
    Status status;
    const char* text;
  };
  auto other = Menu::create({});
  ASSERT_TRUE(other);
  const MenuItem loose = MenuItem::create("loose", "Loose");
  const Refusal refusals[] = {
      {"past the end", menu->insert(loose, 4), "past the end"},
      {"in this menu already", menu->insert(a, 0), "in a menu already"},
      {"in another menu", other->append(b), "in a menu already"},
      {"not in the menu", menu->remove(loose), "not in this menu"},
      {"given twice", Menu::create({loose, loose}) ? Status(Ok{}) : Status(fail("in a menu already")), "in a menu already"},
  };
  for (const auto& r : refusals) {
    ASSERT_FALSE(r.status) << r.what;
    EXPECT_NE(r.status.error().find(r.text), std::string::npos) << r.what << ": " << r.status.error();
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(other->append(loose)) << "a refused Menu::create leaves its items free";

  // From a worker: remove, append at the end, change a text.
  std::promise<void> done;
  asio::post(async::shell_runtime().executor(), [&] {
    EXPECT_TRUE(menu->remove(a));
    EXPECT_TRUE(menu->append(a));
    c.set_text("C2");
    c.set_enabled(false);
    done.set_value();
  });
  done.get_future().get();
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "c", "a"}));

  const std::vector<std::string> wanted = {"B", "C2 (off)", "A"};
  EXPECT_TRUE(iterate_until([&] { return gtk_items(*menu) == wanted; }, 5s));
  EXPECT_EQ(gtk_items(*menu), wanted);
}


// ---- clipboard ------------------------------------------------------------------------

TEST(Clipboard, TextRoundTripsWithAnotherXClient) {
  if (in_a_process_of_its_own()) return;
  App app = build_app();
  // Written by the host, read by xclip.
  const std::string from_host = "from the host: héllo ✓\nsecond line";
  auto written = await_on_worker(shell::write_clipboard_text(from_host));
  ASSERT_TRUE(written && *written);
  EXPECT_EQ(run_program({"/usr/bin/xclip", "-o", "-selection", "clipboard"}), from_host);

  // Owned by xclip (in the foreground until it loses the selection), read by the host.
  const std::string from_xclip = "from xclip: ☃ snow";
  const gchar* argv[] = {"/usr/bin/xclip", "-i", "-quiet", "-selection", "clipboard", nullptr};
  GSubprocess* xclip = g_subprocess_newv(argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                                G_SUBPROCESS_FLAGS_STDOUT_SILENCE), nullptr);
  ASSERT_TRUE(xclip);
  GOutputStream* in = g_subprocess_get_stdin_pipe(xclip);
  ASSERT_TRUE(g_output_stream_write_all(in, from_xclip.data(), from_xclip.size(), nullptr, nullptr, nullptr));
  g_output_stream_close(in, nullptr, nullptr);
  std::string read;
  EXPECT_TRUE(iterate_until([&] {
    auto text = await_on_worker(shell::read_clipboard_text());
    read = text.value_or("");
    return read == from_xclip;
  })) << "last read: " << read;

  // Taking the clipboard back ends xclip.
  bool xclip_done = false;
  g_subprocess_wait_async(xclip, nullptr, [](GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; },
                          &xclip_done);
  written = await_on_worker(shell::write_clipboard_text("again"));
  ASSERT_TRUE(written && *written);
  EXPECT_TRUE(iterate_until([&] { return xclip_done; })) << "xclip kept the selection";
  if (!xclip_done) g_subprocess_force_exit(xclip);
  iterate_until([&] { return xclip_done; }, 5s);
  g_object_unref(xclip);

  // A clipboard without an owner reads as empty text.
  gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  EXPECT_EQ(await_on_worker(shell::read_clipboard_text()), std::string());
}

// ---- opener -------------------------------------------------------------------------------

// A fake opener: writes its name and arguments, one a line, into `report`.
void fake_opener(const std::filesystem::path& dir, const std::string& name, const std::filesystem::path& report) {
  const auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"" << name << "\" \"$@\" > '" << report.string() << "'\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The first line-set the fake openers wrote into the FIFO `report`.
std::optional<std::vector<std::string>> opener_report(const std::filesystem::path& report) {
  const int fd = ::open(report.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool writer_seen = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      writer_seen = true;
      all.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 && writer_seen) {
      break;  // the writer closed its end
    }
  }
  ::close(fd);
  if (!writer_seen) return std::nullopt;
  std::vector<std::string> lines;
  std::istringstream lines_in(all);
  for (std::string line; std::getline(lines_in, line);) lines.push_back(line);
  return lines;
}

TEST(Opener, TheFirstOpenerThatStartsReceivesTheLink) {
  if (in_a_process_of_its_own()) return;
  const std::string link = "https://example.com/a?b=c d&e='f'";
  struct Case {
    std::vector<std::string> installed;    // fake openers on PATH
    std::vector<std::string> wanted;       // what the one that ran received
  };
  const Case cases[] = {
      {{"xdg-open", "gio", "kde-open"}, {"xdg-open", link}},
      {{"gio", "gnome-open"}, {"gio", "open", link}},
      {{"gnome-open", "kde-open"}, {"gnome-open", link}},
      {{"kde-open"}, {"kde-open", link}},
  };
  for (const auto& c : cases) {
    TempDir bin;
    const auto report = bin.path() / "report";
    ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
    for (const auto& name : c.installed) fake_opener(bin.path(), name, report);
    ::setenv("PATH", bin.path().c_str(), 1);
    const int reader = ::open(report.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // keeps the FIFO open
    EXPECT_TRUE(shell::open_with_desktop(link)) << c.installed[0];
    const auto got = opener_report(report);
    ::close(reader);
    EXPECT_EQ(got, c.wanted) << c.installed[0];
  }

  TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  const auto none = shell::open_with_desktop(link);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("xdg-open"), std::string::npos);
  EXPECT_FALSE(shell::open_with_desktop("--help"));
  EXPECT_FALSE(shell::open_with_desktop(""));
}

// ---- the opener's watch ---------------------------------------------------------------

// `sh -c script` as an opener nobody has reaped.
shell::StartedOpener start_sh(const std::string& script) {
  std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                             nullptr};
  GPid pid = 0;
  const bool started = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr);
  EXPECT_TRUE(started) << script;
  return shell::StartedOpener{started ? pid : -1, "sh"};
}

// What one watch on an io_context of its own came to. `window_ended`: a
// timer as long as the watch, started before it, ran out first, so the
// answer waited for the watch's end. `idle`: nothing was left to do once
// the answer came (no reap loop left behind), found within a bounded number
// of handlers.
struct WatchRun {
  std::optional<Status> answer;
  bool window_ended = false;
  bool idle = false;
};

WatchRun run_watch(shell::StartedOpener opener) {
  asio::io_context io;
  WatchRun run;
  asio::steady_timer window(io, shell::testing::opener_watch());
  window.async_wait([&](std::error_code ec) {
    if (ec) return;
    run.window_ended = true;
    io.stop();  // the answer comes late: no need to wait for it
  });
  auto watch = [&, opener = std::move(opener)]() mutable -> asio::awaitable<void> {
    run.answer = co_await shell::watch_opener(std::move(opener));
    window.cancel();
  };
  asio::co_spawn(io, watch(), asio::detached);
  while (!run.answer && !run.window_ended && io.run_one() > 0) {
  }
  // What the answer left to do is ready at once; a loop still waiting for
  // the process, or turning without end, never lets the context stop.
  for (int handler = 0; handler < 100000 && !io.stopped(); ++handler) io.poll_one();
  run.idle = io.stopped() && !run.window_ended;
  return run;
}

// An opener that ends at once is answered then, not when the watch ends: a
// link's answer does not wait out the watch when there is nothing to wait for.
TEST(OpenerWatch, AnOpenerThatEndsAtOnceIsAnsweredBeforeTheWatchEnds) {
  // Long enough that no busy machine starts and ends `sh` within it.
  const WatchFor watch(60s);
  struct Case {
    std::string name;
    std::string script;
    std::optional<std::string> failure;  // none: success
  };
  // A signal that dumps core, with core files allowed, in a folder where it
  // may write one (where the machine's core pattern takes dumps at all, the
  // end reads "dumped", not "killed").
  const TempDir dumps;
  const Case cases[] = {
      {"exits 0", "exit 0", std::nullopt},
      {"exits 3", "exit 3", "No program could open it: sh ended with exit status 3."},
      {"killed", "kill -KILL $$", "No program could open it: sh was ended by signal 9."},
      {"dumped core", "cd '" + dumps.path().string() + "' && { ulimit -c unlimited 2>/dev/null; kill -SEGV $$; }",
       "No program could open it: sh was ended by signal 11."},
  };
  for (const auto& c : cases) {
    const auto run = run_watch(start_sh(c.script));
    ASSERT_FALSE(run.window_ended) << c.name << ": answered only when the watch ended";
    ASSERT_TRUE(run.answer) << c.name;
    if (c.failure) {
      ASSERT_FALSE(run.answer->ok()) << c.name;
      EXPECT_EQ(run.answer->error(), *c.failure) << c.name;
    } else {
      EXPECT_TRUE(run.answer->ok()) << c.name << ": " << run.answer->error();
    }
    EXPECT_TRUE(run.idle) << c.name;
  }
}

// A process that is not our child cannot be waited for (waitid answers
// ECHILD): its end is the watch's end, answered as success, with no reap
// loop left behind waiting for an end it cannot see. Here, a process that
// ended as the unreaped child of another, so its pidfd is readable at once.
TEST(OpenerWatch, AProcessThatCannotBeWaitedForEndsTheWatch) {
  const WatchFor watch(60s);
  int report[2];
  int hold[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    // Only async-signal-safe calls here: the test process has threads.
    ::close(report[0]);
    ::close(hold[1]);
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    if (::write(report[1], &ended, sizeof ended) != sizeof ended) ::_exit(1);
    char byte = 0;
    while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);  // never reaped the other: it stays a zombie until now
  }
  ::close(report[1]);
  ::close(hold[0]);
  pid_t other = 0;
  const bool got = ::read(report[0], &other, sizeof other) == sizeof other;
  ::close(report[0]);
  if (got) {
    const auto run = run_watch(shell::StartedOpener{other, "sh"});
    EXPECT_FALSE(run.window_ended) << "answered only when the watch ended";
    ASSERT_TRUE(run.answer);
    EXPECT_TRUE(run.answer->ok()) << run.answer->error();
    EXPECT_TRUE(run.idle) << "the watch left work behind for a process it cannot reap";
  }
  ::close(hold[1]);  // the middle process ends
  int status = 0;
  EXPECT_EQ(::waitpid(middle, &status, 0), middle);
  ASSERT_TRUE(got) << "the process to watch was not made";
}

// Without a pidfd for it (an old kernel, no descriptor left) an opener
// cannot be watched: the answer is success at once, and the opener is still
// reaped once it ends, not left a zombie until the host exits.
TEST(OpenerWatch, WithoutAPidfdEveryOpenerIsReapedStill) {
  const WatchFor watch(60s);
  shell::testing::set_opener_pidfd_unavailable(true);
  struct Case {
    std::string name;
    std::string script;
  };
  const Case cases[] = {
      {"exits 0", "exit 0"},
      {"exits 3", "exit 3"},
      {"runs a moment", "exec sleep 0.3"},
  };
  std::vector<std::pair<std::string, pid_t>> started;
  for (const auto& c : cases) {
    const auto opener = start_sh(c.script);
    const auto run = run_watch(opener);
    ASSERT_TRUE(run.answer) << c.name;
    EXPECT_TRUE(run.answer->ok()) << c.name << ": " << run.answer->error();
    EXPECT_FALSE(run.window_ended) << c.name << ": answered only when the watch ended";
    started.emplace_back(c.name, opener.pid);
  }
  // The links opened the other road too: each one's opener is reaped.
  ScopedEnv env;
  for (int i = 0; i < 3; ++i) {
    TempDir bin;
    const auto pid_file = bin.path() / "pid";
    std::ofstream(bin.path() / "xdg-open") << "#!/bin/sh\necho $$ > '" << pid_file.string() << ".part'\n/bin/mv '"
                                           << pid_file.string() << ".part' '" << pid_file.string() << "'\nexit 1\n";
    std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
    env.set("PATH", bin.path().string());
    ASSERT_TRUE(shell::open_with_desktop("https://example.com/" + std::to_string(i)));
    ASSERT_TRUE(iterate_until([&] { return std::filesystem::exists(pid_file); }, 10s)) << "link " << i;
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    started.emplace_back("released link " + std::to_string(i), pid);
  }
  for (const auto& [name, pid] : started) {
    ASSERT_GT(pid, 0) << name;
    // A zombie keeps its entry in the process table until it is reaped.
    const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
    EXPECT_TRUE(iterate_until([&] { return !std::filesystem::exists(proc); }, 20s)) << name << ": left unreaped";
  }
  shell::testing::set_opener_pidfd_unavailable(false);
}

// ---- the desktop's handler lists --------------------------------------------------------

// Where the opener's own choice of desktop sends a link, by the variables
// xdg-open reads and the programs on PATH.
TEST(HandlerSource, FollowsTheDesktopXdgOpenChooses) {
  using shell::HandlerSource;
  const TempDir root;
  // Folders of fake programs: each holds the named ones.
  auto programs = [&](const std::string& name, std::vector<std::string> names) {
    const auto dir = root.path() / name;
    std::filesystem::create_directories(dir);
    for (const auto& program : names) {
      std::ofstream(dir / program) << "#!/bin/sh\nexit 0\n";
      std::filesystem::permissions(dir / program, std::filesystem::perms::owner_all);
    }
    return dir.string();
  };
  const std::string usual = programs("usual", {"xdg-open", "xdg-mime", "gio"});
  const std::string with_exo = programs("with-exo", {"xdg-open", "xdg-mime", "gio", "exo-open"});
  const std::string no_gio = programs("no-gio", {"xdg-open", "xdg-mime"});
  const std::string no_mime = programs("no-mime", {"xdg-open", "gio"});
  const std::string no_xdg_open = programs("no-xdg-open", {"xdg-mime", "gio"});
  const std::string nothing = programs("nothing", {});
  std::filesystem::create_directories(root.path() / "flatpak");
  write_text(root.path() / "flatpak" / "flatpak-info", "[Application]\n");
  // Not an executable file: not a program found.
  const std::string not_runnable = programs("not-runnable", {"xdg-open", "xdg-mime"});
  std::filesystem::create_directory(root.path() / "not-runnable" / "gio");
  struct Case {
    std::string name;
    std::vector<std::string> environment;
    HandlerSource source;
    bool xdg_open_only = false;
  };
  const std::vector<Case> cases = {
      {"GNOME", {"XDG_CURRENT_DESKTOP=GNOME"}, HandlerSource::gio},
      {"GNOME Classic", {"XDG_CURRENT_DESKTOP=GNOME-Classic:GNOME"}, HandlerSource::gio},
      {"Cinnamon", {"XDG_CURRENT_DESKTOP=X-Cinnamon"}, HandlerSource::gio},
      {"MATE", {"XDG_CURRENT_DESKTOP=MATE"}, HandlerSource::gio},
      {"Xfce without exo-open", {"XDG_CURRENT_DESKTOP=XFCE"}, HandlerSource::gio},
      {"GNOME from its session id", {"XDG_CURRENT_DESKTOP=ubuntu:GNOME", "GNOME_DESKTOP_SESSION_ID=this-is-deprecated"},
       HandlerSource::gio},
      {"Xfce by its session name", {"DESKTOP_SESSION=xfce"}, HandlerSource::gio},
      {"i3", {"XDG_CURRENT_DESKTOP=i3"}, HandlerSource::xdg_mime},
      {"sway", {"XDG_CURRENT_DESKTOP=sway", "DESKTOP_SESSION=sway"}, HandlerSource::xdg_mime},
      {"openbox, no desktop named", {}, HandlerSource::xdg_mime},
      {"a GNOME xdg-open does not match", {"XDG_CURRENT_DESKTOP=ubuntu:GNOME"}, HandlerSource::xdg_mime},
      {"X-Generic", {"XDG_CURRENT_DESKTOP=X-Generic"}, HandlerSource::xdg_mime},
      {"LXQt", {"XDG_CURRENT_DESKTOP=LXQt"}, HandlerSource::xdg_mime},
      {"LXDE by its session name", {"DESKTOP_SESSION=Lubuntu"}, HandlerSource::xdg_mime},
      {"KDE", {"XDG_CURRENT_DESKTOP=KDE"}, HandlerSource::none},
      {"KDE by its session", {"KDE_FULL_SESSION=true"}, HandlerSource::none},
      {"Deepin", {"XDG_CURRENT_DESKTOP=Deepin"}, HandlerSource::none},
      {"Enlightenment", {"DESKTOP=Enlightenment-0.25"}, HandlerSource::none},
      {"the desktop's name before the session's", {"XDG_CURRENT_DESKTOP=KDE", "DESKTOP_SESSION=gnome"},
       HandlerSource::none},
      {"Xfce with exo-open", {"XDG_CURRENT_DESKTOP=XFCE", "PATH=" + with_exo}, HandlerSource::none},
      {"GNOME without gio", {"XDG_CURRENT_DESKTOP=GNOME", "PATH=" + no_gio}, HandlerSource::none},
      {"GNOME with a folder named gio", {"XDG_CURRENT_DESKTOP=GNOME", "PATH=" + not_runnable}, HandlerSource::none},
      {"i3 without xdg-mime", {"XDG_CURRENT_DESKTOP=i3", "PATH=" + no_mime}, HandlerSource::none},
      {"in a Flatpak", {"XDG_CURRENT_DESKTOP=GNOME", "XDG_RUNTIME_DIR=" + (root.path() / "flatpak").string()},
       HandlerSource::none},
      {"no xdg-open: gio open", {"XDG_CURRENT_DESKTOP=i3", "PATH=" + no_xdg_open}, HandlerSource::gio},
      {"no xdg-open from an AppImage", {"XDG_CURRENT_DESKTOP=GNOME", "PATH=" + no_xdg_open}, HandlerSource::none, true},
      {"no opener at all", {"XDG_CURRENT_DESKTOP=GNOME", "PATH=" + nothing}, HandlerSource::none},
      {"xdg-open found later on PATH", {"XDG_CURRENT_DESKTOP=i3", "PATH=" + nothing + "::" + usual}, HandlerSource::xdg_mime},
  };
  for (const auto& c : cases) {
    auto environment = c.environment;
    const bool has_path = std::any_of(environment.begin(), environment.end(),
                                      [](const std::string& entry) { return entry.starts_with("PATH="); });
    if (!has_path) environment.push_back("PATH=" + usual);
    if (std::none_of(environment.begin(), environment.end(),
                     [](const std::string& entry) { return entry.starts_with("XDG_RUNTIME_DIR="); })) {
      environment.push_back("XDG_RUNTIME_DIR=" + root.path().string());
    }
    EXPECT_EQ(shell::desktop_handler_source(environment, c.xdg_open_only), c.source) << c.name;
  }
}

// ---- file manager -----------------------------------------------------------------------

TEST(Reveal, TheFileManagerReceivesFileUris) {
  if (in_a_process_of_its_own()) return;
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  App app = build_app();

  // No file manager on the bus: the failure comes back as a value.
  auto missing = await_on_worker(shell::reveal_in_file_manager({"/tmp"}));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  FileManagerState state;
  GDBusConnection* fake = export_fake(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                      kFileManagerXml, file_manager_call, nullptr, &state);
  ASSERT_TRUE(fake);
  TempDir dir;
  const auto file = dir.path() / "report #1 ü.txt";
  std::ofstream(file) << "x";
  auto shown = await_on_worker(shell::reveal_in_file_manager({file}));
  ASSERT_TRUE(shown);
  EXPECT_TRUE(*shown) << (*shown ? "" : shown->error());
  ASSERT_EQ(state.calls.size(), 1u);
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  EXPECT_EQ(state.calls[0], std::vector<std::string>{uri});
  EXPECT_TRUE(std::string(uri).starts_with("file:///"));
  EXPECT_NE(std::string(uri).find("%20%231%20"), std::string::npos);
  g_free(uri);
  EXPECT_EQ(state.startup_ids, std::vector<std::string>{""});
  g_object_unref(fake);
}

// ---- file dialogs --------------------------------------------------------------------------

// The file chooser that a native dialog falls back to without a portal.
GtkFileChooser* open_chooser() {
  GtkFileChooser* found = nullptr;
  iterate_until([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
        found = GTK_FILE_CHOOSER(w->data);
      }
    }
    g_list_free(windows);
    return found != nullptr;
  });
  return found;
}

TEST(FileDialog, CancelIsDismissedAndAcceptGivesThePresetFile) {
  if (in_a_process_of_its_own()) return;
  App app = build_app();
  TempDir dir;
  const auto existing = dir.path() / "credentials.json";
  std::ofstream(existing) << "{}";
  const auto fresh = dir.path() / "report.txt";

  struct Case {
    shell::FileDialogKind kind;
    bool accept;
    shell::FileChoice wanted;
  };
  const Case cases[] = {
      {shell::FileDialogKind::open, false, std::nullopt},
      {shell::FileDialogKind::open, true, existing},
      {shell::FileDialogKind::save, false, std::nullopt},
      {shell::FileDialogKind::save, true, fresh},
  };
  for (const auto& c : cases) {
    const bool save = c.kind == shell::FileDialogKind::save;
    shell::FileDialogOptions options{.title = "Choose", .folder = dir.path(), .file_name = save ? "report.txt" : ""};
    options.filters.push_back({"All files", {"*"}});
    auto task = save ? shell::save_file_dialog(app, options) : shell::open_file_dialog(app, options);
    auto future = asio::co_spawn(async::shell_runtime().executor(), std::move(task), asio::use_future);

    GtkFileChooser* chooser = open_chooser();
    ASSERT_TRUE(chooser) << "no dialog appeared";
    if (c.accept) {
      if (!save) gtk_file_chooser_select_filename(chooser, existing.c_str());
      // The chooser loads its folder asynchronously: wait for the file to be the choice.
      EXPECT_TRUE(iterate_until([&] {
        gchar* name = gtk_file_chooser_get_filename(chooser);
        const bool ready = name && std::filesystem::path(name) == *c.wanted;
        g_free(name);
        return ready;
      })) << (save ? "save" : "open");
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    } else {
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    }
    ASSERT_TRUE(iterate_until([&] { return future.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(future.get(), c.wanted) << (save ? "save" : "open") << (c.accept ? " accepted" : " cancelled");
    // The dialog is gone before the next one.
    EXPECT_TRUE(iterate_until([&] {
      GList* windows = gtk_window_list_toplevels();
      bool visible = false;
      for (GList* w = windows; w; w = w->next) visible |= GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data));
      g_list_free(windows);
      return !visible;
    }));
  }
}

}  // namespace
}  // namespace tarn::testing
