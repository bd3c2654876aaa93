// Fixtures of the desktop tests: driving the main loop, a private session
// bus, child programs with their output read line by line, awaiting a
// coroutine from the main thread, and fakes of other programs on the bus (a
// StatusNotifierWatcher, a FileManager1) with the exported tray menu read
// back through the gdbus tool. The fakes own fixed bus names: tests that use
// them take the resource lock "desktop-fakes".
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "async/runtime.hpp"
#include "support/main_loop.hpp"
#include "support/temp_env.hpp"

namespace tarn::testing {

using namespace std::chrono_literals;

using test::iterate_until;

// Runs `task` on the shell runtime while the main thread keeps the main loop
// going (the task may need it); nullopt when it did not finish in time.
template <class T>
std::optional<T> await_on_worker(asio::awaitable<T> task, std::chrono::milliseconds limit = 20s) {
  auto future = asio::co_spawn(async::shell_runtime().executor(), std::move(task), asio::use_future);
  if (!iterate_until([&] { return future.wait_for(0s) == std::future_status::ready; }, limit)) return std::nullopt;
  return future.get();
}

// A program started with piped standard output and error. Lines are read
// with a deadline; the exit is observed through a pidfd.
class Child {
 public:
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
        std::optional<std::filesystem::path> cwd = std::nullopt) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!env.contains(entry.substr(0, entry.find('=')))) environment.push_back(entry);
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string dir = cwd ? cwd->string() : std::string();

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::setpgid(0, 0);
      if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }

  ~Child() {
    if (!status_ && pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      wait_exit(5s);
    }
    for (int fd : {out_, err_, pidfd_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  pid_t pid() const { return pid_; }
  // Through the pidfd: once the child is reaped its pid may name another
  // process, while its pidfd then reaches nobody.
  void signal(int sig) const { ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0u); }

  // The next line of standard output, or nullopt at its end or after `limit`.
  std::optional<std::string> next_line(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Exit status (or 128 + signal), nullopt when it did not end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s) {
    if (status_) return status_;
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    int raw = 0;
    if (::waitpid(pid_, &raw, 0) != pid_) return std::nullopt;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
  }

  // The rest of standard error; call after the exit.
  std::string error_text() {
    std::string all;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(err_, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<std::size_t>(n));
    return all;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1, pidfd_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

// A session bus configuration listening in `dir`, starting no services (so
// no keyring or other program can be activated on it); with `every_user`,
// other accounts may join too. Answers the file's path.
inline std::filesystem::path write_bus_config(const std::filesystem::path& dir, bool every_user = false) {
  const auto config = dir / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:dir="
                        << dir.string()
                        << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                        << (every_user ? "    <allow user=\"*\"/>\n" : "")
                        << "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  return config;
}

// A session bus of the test's own; its address is put into the environment
// (before anything of the process connects to a session bus).
class PrivateBus {
 public:
  PrivateBus() : PrivateBus(std::string("--session")) {}
  // A bus that follows a configuration file of the test's own.
  explicit PrivateBus(const std::filesystem::path& config) : PrivateBus("--config-file=" + config.string()) {}
  ~PrivateBus() {
    // The process's shared connection would end the process when the bus
    // goes (GLib raises SIGTERM); later cases of the same process go on.
    if (ok()) {
      if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(shared, FALSE);
        g_object_unref(shared);
      }
    }
    daemon_.signal(SIGTERM);
  }
  const std::string& address() const { return address_; }
  bool ok() const { return !address_.empty(); }

 private:
  explicit PrivateBus(std::string configuration)
      : daemon_({"/usr/bin/dbus-daemon", std::move(configuration), "--nofork", "--print-address=1"}) {
    if (auto line = daemon_.next_line(10s)) address_ = *line;
    if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }

  Child daemon_;
  std::string address_;
};

// A further connection to the session bus, apart from the process's shared
// one: fakes of other programs live on it.
inline GDBusConnection* separate_connection(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Owns `name` on `bus`; true once the bus confirms it.
inline bool own_name(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  return answer == 1;
}

// Runs a program to its end while the main loop keeps going (it may talk to
// this process); its standard output, or nullopt when it failed.
inline std::optional<std::string> run_program(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds limit = 20s) {
  std::vector<const gchar*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  if (!process) {
    g_error_free(error);
    return std::nullopt;
  }
  struct Outcome {
    bool done = false;
    std::optional<std::string> out;
  } outcome;
  g_subprocess_communicate_utf8_async(
      process, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        gchar* out = nullptr;
        if (g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr, nullptr) &&
            g_subprocess_get_if_exited(G_SUBPROCESS(source)) && g_subprocess_get_exit_status(G_SUBPROCESS(source)) == 0) {
          o->out = out ? out : "";
        }
        g_free(out);
        o->done = true;
      },
      &outcome);
  if (!iterate_until([&] { return outcome.done; }, limit)) {
    g_subprocess_force_exit(process);
    iterate_until([&] { return outcome.done; }, 5s);
  }
  g_object_unref(process);
  return outcome.out;
}

// ---- a fake StatusNotifierWatcher and a fake file manager ------------------

struct WatcherState {
  std::string item_service;  // the unique name of the item's owner
  std::string item_path;
};

inline constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

inline void watcher_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<WatcherState*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    if (service[0] == '/') {
      state->item_service = sender;
      state->item_path = service;
    } else {
      state->item_service = service;
      state->item_path = "/StatusNotifierItem";
    }
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

inline GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer data) {
  auto* state = static_cast<WatcherState*>(data);
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  if (!state->item_service.empty()) g_variant_builder_add(&items, "s", (state->item_service + state->item_path).c_str());
  return g_variant_builder_end(&items);
}

struct FileManagerState {
  std::vector<std::vector<std::string>> calls;  // the uris of each ShowItems
  std::vector<std::string> startup_ids;
  // When set, each ShowItems is recorded and then refused with this message.
  std::optional<std::string> refusal;
};

inline constexpr const char* kFileManagerXml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

inline void file_manager_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<FileManagerState*>(data);
  GVariantIter* uris = nullptr;
  const gchar* startup = nullptr;
  g_variant_get(parameters, "(as&s)", &uris, &startup);
  std::vector<std::string> call;
  const gchar* uri = nullptr;
  while (g_variant_iter_loop(uris, "&s", &uri)) call.emplace_back(uri);
  g_variant_iter_free(uris);
  state->calls.push_back(std::move(call));
  state->startup_ids.emplace_back(startup);
  if (state->refusal) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                               state->refusal->c_str());
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Exports `xml`'s interface at `path` on a fresh connection owning `name`.
inline GDBusConnection* export_fake(const PrivateBus& bus, const char* name, const char* path, const char* xml,
                             GDBusInterfaceMethodCallFunc call, GDBusInterfaceGetPropertyFunc property, void* state) {
  GDBusConnection* connection = separate_connection(bus.address());
  if (!connection) return nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
  const GDBusInterfaceVTable vtable = {call, property, nullptr, {}};
  g_dbus_connection_register_object(connection, path, info->interfaces[0], &vtable, state, nullptr, nullptr);
  g_dbus_node_info_unref(info);
  if (!own_name(connection, name)) {
    g_object_unref(connection);
    return nullptr;
  }
  return connection;
}

// ---- reading the exported menu --------------------------------------------------

struct LayoutItem {
  gint32 id;
  std::string label;
  bool enabled;
  bool visible;
};

// GetLayout through the gdbus tool, parsed; its top-level children in order.
inline std::optional<std::vector<LayoutItem>> exported_menu(const std::string& service, const std::string& path) {
  const auto text = run_program({"/usr/bin/gdbus", "call", "--session", "--dest", service, "--object-path", path,
                                 "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
  if (!text) return std::nullopt;
  GVariant* layout = g_variant_parse(G_VARIANT_TYPE("(u(ia{sv}av))"), text->c_str(), nullptr, nullptr, nullptr);
  if (!layout) return std::nullopt;
  std::vector<LayoutItem> items;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    LayoutItem item{0, "", true, true};
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &item.id, &props, nullptr);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) item.label = label;
    gboolean flag = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &flag)) item.enabled = flag;
    if (g_variant_lookup(props, "visible", "b", &flag)) item.visible = flag;
    if (item.visible) items.push_back(item);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return items;
}

inline std::vector<std::string> labels(const std::vector<LayoutItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.label);
  return out;
}

inline std::optional<std::string> item_property(GDBusConnection* bus, const std::string& service, const std::string& path,
                                         const char* name) {
  GVariant* reply = nullptr;
  bool done = false;
  struct Call {
    GVariant** reply;
    bool* done;
  } call{&reply, &done};
  g_dbus_connection_call(
      bus, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Call*>(data);
        *c->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        *c->done = true;
      },
      &call);
  if (!iterate_until([&] { return done; }) || !reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(value, nullptr)
                         : "";
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

}  // namespace tarn::testing
