// The link policy, the environment that xdg-open gets from an AppImage, and
// the openers as fake programs that record what they received.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "app/links.hpp"
#include "async/runtime.hpp"
#include "shell/desktop.hpp"
#include "shell/detail/core.hpp"
#include "support/command_call.hpp"
#include "support/main_loop.hpp"
#include "support/opener_watch.hpp"
#include "support/own_process.hpp"
#include "support/temp_env.hpp"
#include "util/fd.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A FIFO with no writer, which holds back every reader (a file on a stalled
// mount) until it is opened: a plain file then takes its place for later
// readers, and a helper thread gives each reader still on the FIFO a writer
// that closes at once (an empty file). Until the gate goes, the helper's
// open blocks until a reader comes, so a reader that had not reached its
// open yet is not missed; as it goes, the helper ends once no reader is left.
// After each release it waits for a reader to close before its next open:
// a writer opened while a released reader still reads holds it back again.
class FifoGate {
 public:
  explicit FifoGate(std::filesystem::path path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    fifo_.reset(::open(path_.c_str(), O_PATH | O_CLOEXEC));
    closes_.reset(::inotify_init1(IN_CLOEXEC));
    EXPECT_GE(::inotify_add_watch(closes_.get(), path_.c_str(), IN_CLOSE_NOWRITE), 0);
    stop_fd_.reset(::eventfd(0, EFD_CLOEXEC));
  }
  FifoGate(const FifoGate&) = delete;
  FifoGate& operator=(const FifoGate&) = delete;
  ~FifoGate() {
    open();
    stop_.store(true);
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(stop_fd_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    // The helper may wait in its blocking open: a reader's arrival lets it
    // on, even one gone at once.
    ::close(::open(reopen().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (releaser_.joinable()) releaser_.join();
  }

  void open() {
    if (!fifo_ || releaser_.joinable()) return;
    auto plain = path_;
    plain += ".plain";
    testing::write_text(plain);
    std::error_code ignored;
    std::filesystem::rename(plain, path_, ignored);
    releaser_ = std::thread([this] { release_readers(); });
  }

 private:
  void release_readers() {
    for (;;) {
      const bool stopping = stop_.load();
      // Going, the open fails at once (ENXIO) when no reader is left.
      const int writer = ::open(reopen().c_str(), O_WRONLY | O_CLOEXEC | (stopping ? O_NONBLOCK : 0));
      if (writer < 0) {
        if (errno == EINTR) continue;
        return;
      }
      ::close(writer);
      pollfd waits[2] = {{closes_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
      if (::poll(waits, stopping ? 1 : 2, -1) < 0) continue;
      if (waits[0].revents != 0) {
        alignas(inotify_event) char events[4096];
        (void)::read(closes_.get(), events, sizeof events);
      }
    }
  }

  std::string reopen() const { return "/proc/self/fd/" + std::to_string(fifo_.get()); }
  std::filesystem::path path_;
  UniqueFd fifo_;
  UniqueFd closes_;   // inotify: a reader of the FIFO closed it
  UniqueFd stop_fd_;  // eventfd: the gate is going
  std::atomic<bool> stop_{false};
  std::thread releaser_;
};

// A desktop's handler lists in folders of their own: XDG_DATA_HOME,
// XDG_DATA_DIRS, XDG_CONFIG_HOME and XDG_CONFIG_DIRS point into them, so
// neither GIO nor xdg-open reads the machine's. With a mail program, they
// name a stand-in for x-scheme-handler/mailto that writes the link it
// receives to received(). GIO reads these variables once, at its first look.
class HandlerLists {
 public:
  enum class Mail {
    none,
    standin,        // its desktop file declares mailto, and mimeapps.list names it the default
    declared_only,  // only its desktop file's MimeType line declares it: no default, no mimeinfo.cache
    stray_line,     // mimeapps.list names it the default, with one line elsewhere that is no key
    unreadable,     // the default's desktop file is a FIFO with no writer: a file on a stalled mount
  };

  explicit HandlerLists(Mail mail) {
    for (const char* dir : {"data/applications", "data-dirs", "config", "config-dirs"}) {
      std::filesystem::create_directories(root_ / dir);
    }
    const auto desktop_file = root_ / "data/applications/tarn-standin-mail.desktop";
    if (mail != Mail::none && mail != Mail::unreadable) {
      const auto program = root_ / "standin-mail";
      std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << received().string() << ".part'\n/bin/mv '"
                             << received().string() << ".part' '" << received().string() << "'\n";
      std::filesystem::permissions(program, std::filesystem::perms::owner_all);
      const std::string declares = mail == Mail::stray_line ? "" : "MimeType=x-scheme-handler/mailto;\n";
      testing::write_text(desktop_file,
                          "[Desktop Entry]\nType=Application\nName=Stand-in mail\nExec=" + program.string() + " %u\n" + declares);
    }
    if (mail == Mail::unreadable) fifo_.emplace(desktop_file);
    const std::string default_line = "x-scheme-handler/mailto=tarn-standin-mail.desktop\n";
    if (mail == Mail::standin || mail == Mail::unreadable) {
      testing::write_text(root_ / "config/mimeapps.list", "[Default Applications]\n" + default_line);
    } else if (mail == Mail::stray_line) {
      testing::write_text(root_ / "config/mimeapps.list",
                          "[Added Associations]\ntext/plain=nothing.desktop;\nleft here by hand\n\n[Default Applications]\n" +
                              default_line);
    }
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root_ / "data-dirs").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root_ / "config-dirs").c_str(), 1);
  }

  HandlerLists(const HandlerLists&) = delete;
  HandlerLists& operator=(const HandlerLists&) = delete;

  std::filesystem::path received() const { return root_ / "received"; }
  const std::filesystem::path& root() const { return root_.path(); }

 private:
  testing::TempDir root_;
  std::optional<FifoGate> fifo_;  // its readers let go when the lists go
};

// Every case of this program sees a mail program, but for the one that
// makes empty lists of its own in a process of its own.
const HandlerLists mail_lists(HandlerLists::Mail::standin);

TEST(LinkPolicy, Table) {
  const std::string local(kLinkLocal);
  const std::string scheme(kLinkSchemeRefused);
  const std::string credentials(kLinkCredentials);
  const std::string invalid(kLinkInvalid);
  struct Case {
    std::string input;
    std::string answer;  // the link, or the refusal
    bool refused;
  };
  const std::vector<Case> cases = {
      {"  https://example.com/a?b#c \t", "https://example.com/a?b#c", false},
      {"http://example.com/path", "https://example.com/path", false},
      {"http://example.com:80/", "https://example.com/", false},
      {"http://example.com:443/", "https://example.com/", false},
      {"http://example.com:8080/", "https://example.com:8080/", false},
      {"https://example.com:443/", "https://example.com/", false},
      {"https://example.com:8443/x", "https://example.com:8443/x", false},
      {"HTTP://Example.COM/a", "https://example.com/a", false},
      {"mailto:someone@example.com", "mailto:someone@example.com", false},
      {"https://8.8.8.8/", "https://8.8.8.8/", false},
      {"https://172.32.0.1/", "https://172.32.0.1/", false},
      {"https://100.128.0.1/", "https://100.128.0.1/", false},
      {"https://[2001:4860::1]/", "https://[2001:4860::1]/", false},
      {"https://local/", "https://local/", false},
      {"ftp://example.com/", scheme, true},
      {"file:///etc/passwd", scheme, true},
      {"javascript:alert(1)", scheme, true},
      {"data:text/html,x", scheme, true},
      {"example.com", invalid, true},
      {"", invalid, true},
      {"https://user@example.com/", credentials, true},
      {"https://:secret@example.com/", credentials, true},
      {"https://user:secret@example.com/", credentials, true},
      {"https://localhost/", local, true},
      {"https://localhost./", local, true},
      {"https://localhost../", local, true},
      {"https://a.localhost/", local, true},
      {"https://printer.local/", local, true},
      {"https://printer.local./", local, true},
      {"https://LOCALHOST/", local, true},
      {"https://%6c%6fcalhost/", local, true},
      {"https://127.0.0.1/", local, true},
      {"https://127.1/", local, true},
      {"https://0x7f.1/", local, true},
      {"https://2130706433/", local, true},
      {"https://10.1.2.3/", local, true},
      {"https://172.31.0.1/", local, true},
      {"https://192.168.1.1/", local, true},
      {"https://169.254.0.1/", local, true},
      {"https://100.100.0.1/", local, true},
      {"https://[::1]/", local, true},
      {"https://[fe80::1]/", local, true},
      {"https://[fd00::1]/", local, true},
      {"https://[::ffff:192.168.0.1]/", local, true},
      {"https://[64:ff9b::a00:1]/", local, true},
      {"http://127.0.0.1:8080/", local, true},
      // An opaque host of a non-special scheme is judged by its name.
      {"mailto://localhost/x", local, true},
      {"mailto://example.com/x", "mailto://example.com/x", false},
  };
  for (const Case& c : cases) {
    const auto got = check_external_link(c.input);
    if (c.refused) {
      ASSERT_FALSE(got.ok()) << '"' << c.input << "\" gave " << (got.ok() ? *got : "");
      EXPECT_EQ(got.error(), c.answer) << c.input;
    } else {
      ASSERT_TRUE(got.ok()) << '"' << c.input << "\": " << got.error();
      EXPECT_EQ(*got, c.answer) << c.input;
    }
  }
}

TEST(LinkPolicy, MailtoKeepsRecipientsSubjectAndBodyAsWritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mailto:a@b.c?subject=Hi%20there&body=x&CC=d@e.f&bcc=g@h.i&other=1",
       "mailto:a@b.c?subject=Hi%20there&body=x&CC=d@e.f&bcc=g@h.i"},
      {"mailto:a@b.c?other=1", "mailto:a@b.c"},
      {"mailto:a@b.c?", "mailto:a@b.c"},
      {"mailto:a@b.c?&&subject=x&", "mailto:a@b.c?subject=x"},
      {"mailto:a@b.c?Subject&%63c=x&body=", "mailto:a@b.c?Subject&body="},
      {"mailto:a@b.c?subject=x#frag", "mailto:a@b.c?subject=x#frag"},
  };
  for (const auto& [input, wanted] : cases) {
    const auto got = check_external_link(input);
    ASSERT_TRUE(got.ok()) << input << ": " << got.error();
    EXPECT_EQ(*got, wanted) << input;
  }
}

TEST(AppImageEnvironment, Table) {
  const std::string mount = "/tmp/.mount_TarnX";
  const std::vector<std::string> environment = {
      "APPDIR=" + mount + "/",
      "APPIMAGE=/home/u/Tarn.AppImage",
      "ARGV0=Tarn.AppImage",
      "OWD=/home/u",
      "GDK_BACKEND=x11",
      "PATH=" + mount + "/usr/bin:/usr/local/bin::" + mount + ":/usr/bin",
      "LD_LIBRARY_PATH=" + mount + "/usr/lib:",
      "XDG_DATA_DIRS=" + mount + "/usr/share",
      "GSETTINGS_SCHEMA_DIR=" + mount + "/usr/share/glib-2.0/schemas:/usr/share/glib-2.0/schemas",
      "HOME=/home/u",
      "EMPTY=",
      "ODD=\xff" + mount + "/lib:/usr/lib",
      "A\xffPPDIR=kept",
      "NOTE=:" + mount + "x",
  };
  const std::vector<std::string> wanted = {
      "PATH=/usr/local/bin:/usr/bin",
      "GSETTINGS_SCHEMA_DIR=/usr/share/glib-2.0/schemas",
      "HOME=/home/u",
      "EMPTY=",
      "ODD=\xff" + mount + "/lib:/usr/lib",
      "A\xffPPDIR=kept",
  };
  EXPECT_EQ(appimage_child_environment(environment), wanted);
}

// A fake xdg-open that writes its arguments, then its environment (each
// entry ended by a NUL), into `report`, moved into place when complete.
void fake_xdg_open(const std::filesystem::path& dir, const std::filesystem::path& report) {
  const auto path = dir / "xdg-open";
  std::ofstream(path) << "#!/bin/sh\n"
                      << "{ printf '%s\\n' \"$@\"; printf '%s\\n' '--'; /usr/bin/env -0; } > '" << report.string()
                      << ".part'\n/bin/mv '" << report.string() << ".part' '" << report.string() << "'\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

struct Report {
  std::vector<std::string> argv;
  std::vector<std::string> environment;
};

std::optional<Report> wait_report(const std::filesystem::path& report) {
  if (!test::iterate_until([&] { return std::filesystem::exists(report); }, 10s)) return std::nullopt;
  std::ifstream in(report, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Report out;
  std::size_t at = 0;
  for (;;) {
    const auto nl = all.find('\n', at);
    if (nl == std::string::npos) return std::nullopt;
    std::string line = all.substr(at, nl - at);
    at = nl + 1;
    if (line == "--") break;
    out.argv.push_back(std::move(line));
  }
  while (at < all.size()) {
    const auto nul = all.find('\0', at);
    if (nul == std::string::npos) break;
    out.environment.push_back(all.substr(at, nul - at));
    at = nul + 1;
  }
  return out;
}

TEST(OpenInBrowser, FromAnAppImageOnlyXdgOpenWithTheFilteredEnvironment) {
  const testing::TempDir mount;
  const testing::TempDir bin;
  const auto report = bin.path() / "report";
  fake_xdg_open(bin.path(), report);
  // Another xdg-open inside the mount, earlier on PATH: it must not be the one started.
  std::filesystem::create_directories(mount.path() / "usr" / "bin");
  fake_xdg_open(mount.path() / "usr" / "bin", bin.path() / "wrong");
  const std::string prefix = mount.path().string();
  const std::vector<std::string> environment = {
      "APPDIR=" + prefix,
      "APPIMAGE=/nowhere/Tarn.AppImage",
      "ARGV0=Tarn",
      "OWD=/",
      "GDK_BACKEND=x11",
      "PATH=" + prefix + "/usr/bin:" + bin.path().string() + ":/usr/bin:/bin",
      "LD_LIBRARY_PATH=" + prefix + "/usr/lib",
      "ODD=\xfe" + prefix + "/lib",
  };
  const std::string link = "https://example.com/a?b=c d&e='f'";
  ASSERT_TRUE(open_in_browser(link, environment));
  const auto got = wait_report(report);
  ASSERT_TRUE(got) << "the fake xdg-open never reported";
  EXPECT_EQ(got->argv, std::vector<std::string>{link});
  EXPECT_FALSE(std::filesystem::exists(bin.path() / "wrong"));
  std::vector<std::string> names;
  for (const auto& entry : got->environment) names.push_back(entry.substr(0, entry.find('=')));
  for (const char* gone : {"APPDIR", "APPIMAGE", "ARGV0", "OWD", "GDK_BACKEND", "LD_LIBRARY_PATH"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
  }
  EXPECT_NE(std::find(got->environment.begin(), got->environment.end(),
                      "PATH=" + bin.path().string() + ":/usr/bin:/bin"),
            got->environment.end());
  EXPECT_NE(std::find(got->environment.begin(), got->environment.end(), "ODD=\xfe" + prefix + "/lib"),
            got->environment.end());

  // Nothing named xdg-open on the filtered PATH: the system's error text.
  const testing::TempDir empty;
  const auto missing = open_in_browser(link, {"APPDIR=" + prefix, "APPIMAGE=x",
                                              "PATH=" + prefix + "/usr/bin:" + empty.path().string()});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("xdg-open"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

// Outside an AppImage the command goes through the shell's opener, which
// starts the first launcher on this process's PATH with the normalised link.
TEST(OpenExternal, TheCommandOpensTheNormalisedLinkOrAnswersTheRefusal) {
  const testing::TempDir bin;
  const auto report = bin.path() / "report";
  fake_xdg_open(bin.path(), report);
  testing::ScopedEnv env;
  env.set("PATH", bin.path().string() + ":/usr/bin:/bin");
  env.set("APPIMAGE", std::nullopt);
  env.set("APPDIR", std::nullopt);

  const shell::App app(std::make_shared<shell::Core>());
  auto open = [&](json args) { return test::dispatch_call(app, "open_external", std::move(args), 10s); };
  EXPECT_EQ(open({{"url", "https://127.1/"}}), R"({"err":"Links to this computer or the local network are not opened."})");
  EXPECT_FALSE(std::filesystem::exists(report)) << "a refused link reached the opener";
  EXPECT_EQ(open({{"url", 5}}),
            R"({"err":"invalid args `url` for command `open_external`: invalid type: a number, expected a string"})");
  EXPECT_EQ(open({{"url", " HTTP://Example.COM:80/a b?x=1 "}}), R"({"ok":null})");
  const auto got = wait_report(report);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->argv, std::vector<std::string>{"https://example.com/a%20b?x=1"});
}

// The command watches the opener for a moment after it starts: one that
// fails in that time (no program for the link) is the command's failure with
// its exit; one that ends cleanly, or still runs then, is success. Every
// opener, watched or not, is reaped: at once when it ended, or once it ends.
TEST(OpenExternal, AnOpenerThatFailsAtOnceIsTheFailureAndEveryOpenerIsReaped) {
  struct Case {
    std::string name;
    std::string script;  // what the fake xdg-open does after writing its pid
    std::string answer;
    bool still_running;
    bool appimage = false;  // xdg-open alone, with the AppImage's filtered environment
    bool unwatched = false;  // open_in_browser, which answers once started (the sign-in pages' road)
  };
  const std::vector<Case> cases = {
      {"exits 1", "exit 1", R"({"err":"No program could open it: xdg-open ended with exit status 1."})", false},
      {"exits 4", "exit 4", R"({"err":"No program could open it: xdg-open ended with exit status 4."})", false},
      {"killed", "kill -KILL $$", R"({"err":"No program could open it: xdg-open was ended by signal 9."})", false},
      {"exits 0", "exit 0", R"({"ok":null})", false},
      {"still running", "exec sleep 600", R"({"ok":null})", true},
      {"from an AppImage, exits 3", "exit 3", R"({"err":"No program could open it: xdg-open ended with exit status 3."})",
       false, true},
      {"from an AppImage, still running", "exec sleep 600", R"({"ok":null})", true, true},
      {"unwatched, exits 1", "exit 1", R"({"ok":null})", false, false, true},
      {"unwatched, still running", "exec sleep 600", R"({"ok":null})", true, false, true},
  };
  const shell::App app(std::make_shared<shell::Core>());
  for (const auto& c : cases) {
    const testing::TempDir bin;
    const auto pid_file = bin.path() / "pid";
    const auto path = bin.path() / "xdg-open";
    std::ofstream(path) << "#!/bin/sh\necho $$ > '" << pid_file.string() << ".part'\n/bin/mv '" << pid_file.string()
                        << ".part' '" << pid_file.string() << "'\n"
                        << c.script << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    testing::ScopedEnv env;
    env.set("PATH", bin.path().string() + ":/usr/bin:/bin");
    env.set("APPIMAGE", c.appimage ? std::optional<std::string>("/nowhere/Tarn.AppImage") : std::nullopt);
    env.set("APPDIR", c.appimage ? std::optional<std::string>("/nowhere/mount") : std::nullopt);

    if (c.unwatched) {
      EXPECT_TRUE(open_in_browser("mailto:someone@example.com", process_environment()).ok()) << c.name;
    } else {
      EXPECT_EQ(test::dispatch_call(app, "open_external", {{"url", "mailto:someone@example.com"}}, 20s), c.answer)
          << c.name;
    }
    ASSERT_TRUE(test::iterate_until([&] { return std::filesystem::exists(pid_file); }, 10s)) << c.name;
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0) << c.name;
    const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
    if (c.still_running) {
      ASSERT_TRUE(std::filesystem::exists(proc)) << c.name << ": it runs on after the answer";
      ::kill(pid, SIGTERM);  // our own child, not yet reaped: the pid is still its
    }
    // Gone from the process table: reaped, not left as a zombie.
    EXPECT_TRUE(test::iterate_until([&] { return !std::filesystem::exists(proc); }, 10s)) << c.name;
  }
}

// The desktop a case runs on, as xdg-open and xdg-mime tell it. No session
// bus to ask (on a desktop they do not know they probe one, and a missing
// address would start one through the X display); a display, without which
// xdg-open reads no lists; a browser to fall back to that does nothing.
void on_desktop(testing::ScopedEnv& env, const std::string& desktop) {
  env.set("XDG_CURRENT_DESKTOP", desktop);
  for (const char* name : {"KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "DESKTOP",
                           "LXQT_SESSION_CONFIG", "DESKTOP_SESSION"}) {
    env.set(name, std::nullopt);
  }
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarn-test-bus");
  env.set("WAYLAND_DISPLAY", "tarn-test-display");
  env.set("BROWSER", "/bin/false");
}

// An opener on PATH that only counts its starts, a line each, and ends.
class CountingOpener {
 public:
  CountingOpener() {
    std::ofstream(bin_.path() / "xdg-open") << "#!/bin/sh\necho started >> '" << started().string() << "'\n";
    std::filesystem::permissions(bin_.path() / "xdg-open", std::filesystem::perms::owner_all);
  }
  std::string path_first() const { return bin_.path().string() + ":/usr/bin:/bin"; }
  std::filesystem::path started() const { return bin_.path() / "started"; }
  std::size_t starts() const { return std::filesystem::exists(started()) ? testing::lines_of(started()).size() : 0; }

 private:
  testing::TempDir bin_;
};

// With no program in the desktop's lists for a mail link (or any link but a
// web one), the answer is the failure, given before any opener starts: no
// watch, so no wait for one that would search and fail long after it. Web
// links are not looked up: the openers fall back to a browser the lists
// need not name.
TEST(OpenExternal, WithNoProgramForTheSchemeNoOpenerStarts) {
  if (testing::in_a_process_of_its_own()) return;
  const HandlerLists empty(HandlerLists::Mail::none);
  // Long: an answer before it is the lists', not the watch's end.
  const testing::WatchFor watch(60s);
  const std::string no_mail = json({{"err", std::string(shell::kNoMailProgram)}}).dump();
  struct Case {
    std::string name;
    std::string link;
    std::string desktop;    // GNOME: GIO's lists; i3: xdg-open's generic path, xdg-mime's
    std::string answer;     // the command's answer, or open_in_browser's as {"ok"/"err"}
    bool starts;            // the opener runs
    bool unwatched = false;  // open_in_browser, the sign-in pages' road
    bool appimage = false;   // xdg-open alone, with the AppImage's filtered environment
  };
  const std::vector<Case> cases = {
      {"mail link on GNOME", "mailto:bugs@tarnagent.invalid?subject=Bug%20report", "GNOME", no_mail, false},
      {"mail link on i3", "mailto:bugs@tarnagent.invalid?subject=Bug%20report", "i3", no_mail, false},
      {"mail link on i3 from an AppImage", "mailto:bugs@tarnagent.invalid", "i3", no_mail, false, false, true},
      {"mail link on GNOME from an AppImage", "mailto:bugs@tarnagent.invalid", "GNOME", no_mail, false, false, true},
      {"mail link on i3, unwatched", "mailto:bugs@tarnagent.invalid", "i3", no_mail, false, true},
      {"mail link on GNOME, unwatched", "mailto:bugs@tarnagent.invalid", "GNOME", no_mail, false, true},
      {"another scheme on i3, unwatched", "tel:+15555550100", "i3",
       json({{"err", std::string(shell::kNoSchemeProgram)}}).dump(), false, true},
      {"another scheme on GNOME, unwatched", "tel:+15555550100", "GNOME",
       json({{"err", std::string(shell::kNoSchemeProgram)}}).dump(), false, true},
      // A launcher of the desktop's own: nothing to read, the watch answers.
      {"mail link on KDE", "mailto:bugs@tarnagent.invalid", "KDE", R"({"ok":null})", true},
      {"web link", "https://example.com/a", "i3", R"({"ok":null})", true},
      {"web link, unwatched", "https://example.com/a", "GNOME", R"({"ok":null})", true, true},
  };
  const shell::App app(std::make_shared<shell::Core>());
  for (const auto& c : cases) {
    const testing::TempDir bin;
    const auto started = bin.path() / "started";
    // An opener that only says it ran.
    std::ofstream(bin.path() / "xdg-open") << "#!/bin/sh\n: > '" << started.string() << "'\n";
    std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
    testing::ScopedEnv env;
    on_desktop(env, c.desktop);
    env.set("PATH", bin.path().string() + ":/usr/bin:/bin");
    env.set("APPIMAGE", c.appimage ? std::optional<std::string>("/nowhere/Tarn.AppImage") : std::nullopt);
    env.set("APPDIR", c.appimage ? std::optional<std::string>("/nowhere/mount") : std::nullopt);

    std::string answer;
    if (c.unwatched) {
      const Status opened = open_in_browser(c.link, process_environment());
      answer = opened ? R"({"ok":null})" : json({{"err", opened.error()}}).dump();
    } else {
      answer = test::dispatch_call(app, "open_external", {{"url", c.link}}, 120s);
    }
    EXPECT_EQ(answer, c.answer) << c.name;
    if (c.starts) {
      EXPECT_TRUE(test::iterate_until([&] { return std::filesystem::exists(started); }, 10s)) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(started)) << c.name << ": an opener started";
    }
  }
}

// With a program in the lists, the link goes to the real xdg-open, which
// finds the program there and hands it the link: success, and the program
// has the link as the policy left it.
TEST(OpenExternal, AMailLinkReachesTheProgramTheListsName) {
  testing::ScopedEnv env;
  env.set("PATH", "/usr/bin:/bin");
  env.set("APPIMAGE", std::nullopt);
  env.set("APPDIR", std::nullopt);
  // xdg-open reads the lists itself (no desktop's own opener), and only
  // when it sees a display; a browser it might fall back to does nothing.
  env.set("XDG_CURRENT_DESKTOP", "X-Generic");
  env.set("WAYLAND_DISPLAY", "tarn-test-display");
  env.set("BROWSER", "/bin/false");
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/xdg-open"));

  const shell::App app(std::make_shared<shell::Core>());
  const std::string link = "mailto:bugs@tarnagent.invalid?subject=Bug%20report%20TA-7Q2K&x=1&body=What%20I%20was%20doing";
  EXPECT_EQ(test::dispatch_call(app, "open_external", {{"url", link}}, 20s), R"({"ok":null})");
  ASSERT_TRUE(test::iterate_until([&] { return std::filesystem::exists(mail_lists.received()); }, 10s))
      << "the stand-in mail program never ran";
  EXPECT_EQ(testing::read_text(mail_lists.received()),
            "mailto:bugs@tarnagent.invalid?subject=Bug%20report%20TA-7Q2K&body=What%20I%20was%20doing");
}

// Where xdg-open takes the generic path (a desktop it does not know), the
// lists it reads itself decide: a program that GIO does not see takes the
// link, through the real xdg-open. Where xdg-open hands the link to "gio
// open" (GNOME), GIO's answer stands: the same lists are no program there.
void check_desktops_with(HandlerLists::Mail mail) {
  const HandlerLists lists(mail);
  const testing::WatchFor watch(60s);
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/xdg-open"));
  const shell::App app(std::make_shared<shell::Core>());
  const std::string link = "mailto:bugs@tarnagent.invalid?subject=Bug%20report&x=1";
  {
    testing::ScopedEnv env;
    on_desktop(env, "i3");
    env.set("PATH", "/usr/bin:/bin");
    env.set("APPIMAGE", std::nullopt);
    env.set("APPDIR", std::nullopt);
    EXPECT_EQ(test::dispatch_call(app, "open_external", {{"url", link}}, 120s), R"({"ok":null})") << "i3";
    EXPECT_TRUE(test::iterate_until([&] { return std::filesystem::exists(lists.received()); }, 30s))
        << "i3: the stand-in mail program never ran";
    EXPECT_EQ(testing::read_text(lists.received()), "mailto:bugs@tarnagent.invalid?subject=Bug%20report") << "i3";
  }
  {
    const CountingOpener opener;
    testing::ScopedEnv env;
    on_desktop(env, "GNOME");
    env.set("PATH", opener.path_first());
    env.set("APPIMAGE", std::nullopt);
    env.set("APPDIR", std::nullopt);
    EXPECT_EQ(test::dispatch_call(app, "open_external", {{"url", link}}, 120s),
              json({{"err", std::string(shell::kNoMailProgram)}}).dump())
        << "GNOME";
    EXPECT_EQ(opener.starts(), 0U) << "GNOME: an opener started";
  }
}

TEST(OpenExternal, AProgramDeclaredOnlyInItsDesktopFileTakesTheLinkOnTheGenericPath) {
  if (testing::in_a_process_of_its_own()) return;
  check_desktops_with(HandlerLists::Mail::declared_only);
}

TEST(OpenExternal, AStrayLineInTheMimeappsListLosesNoDefaultOnTheGenericPath) {
  if (testing::in_a_process_of_its_own()) return;
  check_desktops_with(HandlerLists::Mail::stray_line);
}

// The processes other than this one whose environment names `marker` (a
// folder only this test uses): the openers and xdg-mime it started, and
// what they started.
std::vector<pid_t> processes_marked(const std::string& marker) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    const std::string environment = testing::read_text(entry.path() / "environ");
    if (environment.find(marker) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// Whether a thread of this process still looks up the desktop's handlers.
bool lookup_thread_runs() {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (testing::read_text(task.path() / "comm") == "tarn-handlers\n") return true;
  }
  return false;
}

// A handler's desktop file that never answers (a FIFO for a file on a
// stalled mount): each mail link is answered within about the watch's
// length, the opener started as if the lists had named a program; work on
// the blocking pool runs meanwhile; ten links in a row stall nothing.
// `lookups`: how many lookups the ten links start, when that is known;
// `held`: whether the lookup thread is still held by the file at the end.
void ten_links_with_an_unreadable_handler(const std::string& desktop, std::optional<std::uint64_t> lookups,
                                          bool held) {
  const HandlerLists lists(HandlerLists::Mail::unreadable);
  const testing::WatchFor watch(500ms);
  const CountingOpener opener;
  testing::ScopedEnv env;
  on_desktop(env, desktop);
  env.set("PATH", opener.path_first());
  env.set("APPIMAGE", std::nullopt);
  env.set("APPDIR", std::nullopt);

  const shell::App app(std::make_shared<shell::Core>());
  const auto lookups_before = shell::testing::handler_lookups_started();
  for (int click = 1; click <= 10; ++click) {
    // Generous: the answer comes after the lookup's bound and the opener's start.
    ASSERT_EQ(test::dispatch_call(app, "open_external", {{"url", "mailto:bugs@tarnagent.invalid"}}, 30s),
              R"({"ok":null})")
        << desktop << ", link " << click;
  }
  EXPECT_EQ(opener.starts(), 10U) << desktop << ": the opener starts under the watch each time";
  if (lookups) {
    EXPECT_EQ(shell::testing::handler_lookups_started() - lookups_before, *lookups) << desktop;
  }

  std::atomic<bool> ran{false};
  asio::post(async::blocking_pool().executor(), [&ran] { ran = true; });
  EXPECT_TRUE(test::iterate_until([&] { return ran.load(); }, 30s))
      << desktop << ": work on the blocking pool did not run";
  // Nothing that read the lists is left waiting for the file (xdg-mime is
  // killed with its group at the bound), but a lookup inside this process.
  EXPECT_TRUE(test::iterate_until([&] { return processes_marked(lists.root().string()).empty(); }, 30s))
      << desktop << ": a process still waits on the file";
  if (held) {
    EXPECT_TRUE(lookup_thread_runs()) << desktop << ": the lookup was never held by the file";
  } else {
    EXPECT_TRUE(test::iterate_until([] { return !lookup_thread_runs(); }, 30s))
        << desktop << ": the lookup thread is still held";
  }
}

TEST(OpenExternal, AnUnreadableHandlerFileHoldsOneLookupThreadOnGio) {
  if (testing::in_a_process_of_its_own()) return;
  // GIO reads the file under its own lock, which nothing can cancel: one
  // lookup holds its thread for all ten links, which wait for its answer.
  ten_links_with_an_unreadable_handler("GNOME", 1, true);
  // The file answers at last (its readers let go): the thread ends.
  EXPECT_TRUE(test::iterate_until([] { return !lookup_thread_runs(); }, 30s)) << "the lookup thread never ended";
}

TEST(OpenExternal, AnUnreadableHandlerFileStallsNoLinkOnTheGenericPath) {
  if (testing::in_a_process_of_its_own()) return;
  // xdg-mime waits on the file; killed at the bound, it is asked again for
  // a later link.
  // Whether the next link joins the lookup still ending or starts one of its
  // own depends on the machine's pace: the count is not asserted.
  ten_links_with_an_unreadable_handler("i3", std::nullopt, false);
}


// ---- the lookup thread ----

// A stand-in xdg-mime in a folder of its own, beside an opener that does
// nothing: each run adds its arguments to started(), writes its
// environment (entries ended by NUL) to environment(), and names no program.
// Gated, it first waits for the test to open its gate (a FIFO with no
// writer): a lookup stuck on a stalled list, for as long as the test wants.
class StandinXdgMime {
 public:
  explicit StandinXdgMime(bool gated) {
    std::string wait;
    if (gated) {
      gate_.emplace(gate());
      wait = "/bin/cat '" + gate().string() + "' > /dev/null\n";
    }
    const std::string report = bin_.path() / "environment";
    std::ofstream(bin_.path() / "xdg-mime") << "#!/bin/sh\necho \"$*\" >> '" << started().string() << "'\n"
                                            << wait << "/usr/bin/env -0 > '" << report << ".part'\n/bin/mv '"
                                            << report << ".part' '" << report << "'\n";
    std::ofstream(bin_.path() / "xdg-open") << "#!/bin/sh\n: > '" << (bin_.path() / "opened").string() << "'\n";
    for (const char* name : {"xdg-mime", "xdg-open"}) {
      std::filesystem::permissions(bin_.path() / name, std::filesystem::perms::owner_all);
    }
  }
  StandinXdgMime(const StandinXdgMime&) = delete;
  StandinXdgMime& operator=(const StandinXdgMime&) = delete;
  // Every run waiting on the gate, and every later one, goes on.
  void open_gate() {
    if (gate_) gate_->open();
  }

  // The environment a lookup of the generic path is asked with: this
  // folder first on PATH, a desktop xdg-open does not know.
  std::vector<std::string> environment_asked() const {
    return {"PATH=" + path_first(), "XDG_CURRENT_DESKTOP=i3", "XDG_RUNTIME_DIR=" + bin_.path().string()};
  }
  std::string path_first() const { return bin_.path().string() + ":/usr/bin:/bin"; }
  std::vector<std::string> runs() const {
    return std::filesystem::exists(started()) ? testing::lines_of(started()) : std::vector<std::string>{};
  }
  // What the last run that ended saw, once one has.
  std::vector<std::string> environment_seen() const {
    const auto report = bin_.path() / "environment";
    if (!std::filesystem::exists(report)) return {};
    std::vector<std::string> out;
    std::istringstream in(testing::read_text(report));
    for (std::string entry; std::getline(in, entry, '\0');) out.push_back(entry);
    return out;
  }
  bool opened() const { return std::filesystem::exists(bin_.path() / "opened"); }

 private:
  std::filesystem::path gate() const { return bin_.path() / "gate"; }
  std::filesystem::path started() const { return bin_.path() / "started"; }
  testing::TempDir bin_;
  std::optional<FifoGate> gate_;
};

// Asks on `io` without running it; the answer lands in `answer`.
void ask_on(asio::io_context& io, std::string link, std::vector<std::string> environment,
            std::optional<Status>& answer) {
  asio::co_spawn(io, shell::ask_desktop_handler(std::move(link), std::move(environment), false),
                 [&answer](std::exception_ptr, Status got) { answer = std::move(got); });
}

std::string answer_text(const std::optional<Status>& answer) {
  if (!answer) return "no answer";
  return *answer ? "ok" : answer->error();
}

// Clicks on the same kind of link while its lookup is stuck (a list on a
// stalled mount) join that lookup: one xdg-mime, on one thread, and its one
// answer for every click, not a queue of equal lookups behind it.
TEST(HandlerLookup, EqualQuestionsWhileTheLookupIsStuckShareItsOneAnswer) {
  ASSERT_TRUE(test::iterate_until([] { return !lookup_thread_runs(); }, 30s)) << "an earlier lookup still runs";
  // Long: an answer before it is the lookup's, not the bound's.
  const testing::WatchFor watch(60s);
  StandinXdgMime xdg_mime(/*gated=*/true);
  const auto lookups_before = shell::testing::handler_lookups_started();
  const auto threads_before = shell::testing::handler_lookup_threads_started();

  asio::io_context io;
  std::vector<std::optional<Status>> answers(10);
  ask_on(io, "mailto:bugs@tarnagent.invalid", xdg_mime.environment_asked(), answers[0]);
  io.poll();
  ASSERT_TRUE(test::iterate_until([&] { return !xdg_mime.runs().empty(); }, 30s)) << "xdg-mime never ran";
  for (std::size_t click = 1; click < answers.size(); ++click) {
    ask_on(io, "MAILTO:bugs@tarnagent.invalid?subject=" + std::to_string(click), xdg_mime.environment_asked(),
           answers[click]);
  }
  io.poll();  // every ask is in, waiting
  xdg_mime.open_gate();
  io.run();

  for (std::size_t click = 0; click < answers.size(); ++click) {
    EXPECT_EQ(answer_text(answers[click]), shell::kNoMailProgram) << "click " << click + 1;
  }
  EXPECT_EQ(xdg_mime.runs(), std::vector<std::string>{"query default x-scheme-handler/mailto"});
  EXPECT_EQ(shell::testing::handler_lookups_started() - lookups_before, 1U);
  EXPECT_EQ(shell::testing::handler_lookup_threads_started() - threads_before, 1U);
}

// A different question asked while a lookup is stuck waits its turn on the
// same thread, and both are answered by their lookups, in order: a second
// thread would take the question already being looked up, and one of the
// two would be dropped, its link waiting out the whole bound.
TEST(HandlerLookup, ADifferentQuestionQueuesOnTheOneThreadAndBothAreAnswered) {
  ASSERT_TRUE(test::iterate_until([] { return !lookup_thread_runs(); }, 30s)) << "an earlier lookup still runs";
  const testing::WatchFor watch(60s);
  StandinXdgMime xdg_mime(/*gated=*/true);
  const auto lookups_before = shell::testing::handler_lookups_started();
  const auto threads_before = shell::testing::handler_lookup_threads_started();

  asio::io_context io;
  std::optional<Status> mail;
  std::optional<Status> phone;
  ask_on(io, "mailto:bugs@tarnagent.invalid", xdg_mime.environment_asked(), mail);
  io.poll();
  ASSERT_TRUE(test::iterate_until([&] { return !xdg_mime.runs().empty(); }, 30s)) << "xdg-mime never ran";
  ask_on(io, "tel:+15555550100", xdg_mime.environment_asked(), phone);
  io.poll();
  EXPECT_EQ(shell::testing::handler_lookup_threads_started() - threads_before, 1U) << "while the first is stuck";
  xdg_mime.open_gate();
  io.run();

  EXPECT_EQ(answer_text(mail), shell::kNoMailProgram);
  EXPECT_EQ(answer_text(phone), shell::kNoSchemeProgram);
  EXPECT_EQ(xdg_mime.runs(),
            (std::vector<std::string>{"query default x-scheme-handler/mailto", "query default x-scheme-handler/tel"}));
  EXPECT_EQ(shell::testing::handler_lookups_started() - lookups_before, 2U);
  EXPECT_EQ(shell::testing::handler_lookup_threads_started() - threads_before, 1U);
}

// From an AppImage the lists are read as the opener would read them: the
// lookup's xdg-mime is the one on the filtered PATH, and it sees the
// filtered environment, without the AppImage's own variables or its
// libraries. On both roads: the command's, and the sign-in pages'.
TEST(HandlerLookup, FromAnAppImageXdgMimeSeesTheOpenersFilteredEnvironment) {
  const testing::WatchFor watch(60s);
  const shell::App app(std::make_shared<shell::Core>());
  for (const bool command : {true, false}) {
    const std::string road = command ? "the command" : "the sign-in pages' road";
    const testing::TempDir mount;
    const StandinXdgMime xdg_mime(/*gated=*/false);
    // The AppImage's own xdg-mime, earlier on PATH, names a program.
    const auto inside = mount.path() / "usr" / "bin";
    std::filesystem::create_directories(inside);
    std::ofstream(inside / "xdg-mime") << "#!/bin/sh\n: > '" << (mount.path() / "wrong").string()
                                       << "'\necho inside.desktop\n";
    std::filesystem::permissions(inside / "xdg-mime", std::filesystem::perms::owner_all);
    const std::string prefix = mount.path().string();
    testing::ScopedEnv env;
    on_desktop(env, "i3");
    env.set("APPDIR", prefix);
    env.set("APPIMAGE", "/nowhere/Tarn.AppImage");
    env.set("ARGV0", "Tarn");
    env.set("OWD", "/");
    env.set("LD_LIBRARY_PATH", prefix + "/usr/lib");
    env.set("PATH", inside.string() + ":" + xdg_mime.path_first());

    std::string answer;
    if (command) {
      answer = test::dispatch_call(app, "open_external", {{"url", "mailto:bugs@tarnagent.invalid"}}, 120s);
    } else {
      const Status opened = open_in_browser("mailto:bugs@tarnagent.invalid", process_environment());
      answer = opened ? R"({"ok":null})" : json({{"err", opened.error()}}).dump();
    }
    EXPECT_EQ(answer, json({{"err", std::string(shell::kNoMailProgram)}}).dump()) << road;
    EXPECT_FALSE(std::filesystem::exists(mount.path() / "wrong")) << road << ": the AppImage's xdg-mime ran";
    EXPECT_FALSE(xdg_mime.opened()) << road << ": an opener started";
    const std::vector<std::string> seen = xdg_mime.environment_seen();
    ASSERT_FALSE(seen.empty()) << road << ": the stand-in xdg-mime never ran";
    for (const std::string& entry : seen) {
      const std::string name = entry.substr(0, entry.find('='));
      for (const char* gone : {"APPDIR", "APPIMAGE", "ARGV0", "OWD", "LD_LIBRARY_PATH"}) {
        EXPECT_NE(name, gone) << road;
      }
    }
    EXPECT_NE(std::find(seen.begin(), seen.end(), "PATH=" + xdg_mime.path_first()), seen.end()) << road;
  }
}

}  // namespace
}  // namespace tarn::app
