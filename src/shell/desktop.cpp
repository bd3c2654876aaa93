// Clipboard text, native file dialogs, the opener and file-manager reveal.
#include "shell/desktop.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/main_thread.hpp"
#include "async/one_shot.hpp"
#include "async/runtime.hpp"
#include "shell/detail/core.hpp"
#include "util/glib.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/numbers.hpp"
#include "util/pidfd.hpp"
#include "util/text.hpp"

namespace tarn::shell {

namespace {

// Log target for this file's messages, also used as the name of its detached spawns.
constexpr std::string_view kTarget = "shell::desktop";

}  // namespace

// ---- clipboard -------------------------------------------------------------

Status set_clipboard_text(std::string_view text) {
  // GTK clipboard objects are used here, so this must be called on the main thread.
  detail::expect_main_thread();
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return fail("the clipboard is not available");
  // The length is passed explicitly because a string_view need not end in a NUL byte.
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  return Ok{};
}

void request_clipboard_text(std::function<void(std::string)> done) {
  detail::expect_main_thread();
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) {
    // With no clipboard, `done` still gets an empty string. It is posted rather than called, so it
    // never runs before this function returns, just as GTK's callback never does.
    async::post_main([done = std::move(done)] { done({}); });
    return;
  }
  // GTK calls back exactly once, with NULL when there is no text.
  gtk_clipboard_request_text(
      clipboard,
      [](GtkClipboard*, const gchar* text, gpointer data) {
        // The heap std::function made below is adopted here, so it is freed right after its single
        // call.
        std::unique_ptr<std::function<void(std::string)>> callback(static_cast<std::function<void(std::string)>*>(data));
        (*callback)(text ? std::string(text) : std::string());
      },
      new std::function<void(std::string)>(std::move(done)));
}

// Moves the text into a lambda for async::on_main and returns the Status that set_clipboard_text
// gives there.
asio::awaitable<Status> write_clipboard_text(std::string text) {
  auto write = [text = std::move(text)] { return set_clipboard_text(text); };
  co_return co_await async::on_main(std::move(write));
}

// async::on_main only starts the request. The text arrives later through GTK's callback, which
// sets `answer`, so the coroutine then waits on it.
asio::awaitable<std::string> read_clipboard_text() {
  async::OneShot<std::string> answer;
  auto request = [answer]() mutable {
    request_clipboard_text([answer](std::string text) mutable { answer.set(std::move(text)); });
  };
  co_await async::on_main(std::move(request));
  co_return co_await answer.wait();
}

// ---- file dialogs ------------------------------------------------------------

void show_file_dialog_outcome(const App& app, FileDialogKind kind, FileDialogOptions options,
                              std::function<void(FileDialogOutcome)> done) {
  // Builds and shows a native GTK dialog, so this must run on the main thread.
  detail::expect_main_thread();
  GtkWindow* parent = nullptr;
  if (!options.parent.empty()) {
    // An unknown or closed window label leaves the dialog without a parent, and therefore
    // non-modal (see below).
    if (auto* window = app.core().find(options.parent)) parent = GTK_WINDOW(window->window);
  }
  const bool save = kind == FileDialogKind::save;
  // An empty title becomes nullptr, so the toolkit's default title is used.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title.empty() ? nullptr : options.title.c_str(), parent,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (options.folder) gtk_file_chooser_set_current_folder(chooser, options.folder->c_str());
  // A suggested file name only applies to save dialogs. It is ignored for open.
  if (save && !options.file_name.empty()) gtk_file_chooser_set_current_name(chooser, options.file_name.c_str());
  for (const auto& filter : options.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& pattern : filter.patterns) gtk_file_filter_add_pattern(f, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
  }
  // The heap callback belongs to the signal closure, and the destroy notify deletes it when the
  // closure goes. The handler itself must never free it.
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
        auto& callback = *static_cast<std::function<void(FileDialogOutcome)>*>(data);
        FileDialogOutcome choice;
        // Any response other than accept (cancel, close) leaves `choice` default-constructed.
        if (response == GTK_RESPONSE_ACCEPT) {
          if (const glib::StringPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))); name) {
            choice.kind = FileDialogOutcome::Kind::chosen;
            choice.path = name.get();
          } else {
            // Accepted, but the toolkit has no local path for it (a remote location).
            choice.kind = FileDialogOutcome::Kind::not_local;
          }
        }
        // The callback is moved out and emptied before running. A repeated response then finds
        // nothing to call, and the later delete frees only an empty function.
        auto answer = std::move(callback);
        callback = nullptr;  // a second response finds nothing to call
        // The dialog goes once its signal emission is over.
        async::post_main([native] { g_object_unref(native); });
        // Runs after the unref is queued. The dialog is not released until this handler has
        // returned.
        if (answer) answer(std::move(choice));
      }),
      new std::function<void(FileDialogOutcome)>(std::move(done)),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void(FileDialogOutcome)>*>(data); },
      GConnectFlags(0));
  // The reference from gtk_file_chooser_native_new is dropped only by the response handler above.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Folds the outcome into FileChoice. Only a chosen local path is passed on; a cancel or a remote
// location both give nullopt.
void show_file_dialog(const App& app, FileDialogKind kind, FileDialogOptions options,
                      std::function<void(FileChoice)> done) {
  show_file_dialog_outcome(app, kind, std::move(options), [done = std::move(done)](FileDialogOutcome outcome) {
    if (outcome.kind == FileDialogOutcome::Kind::chosen) {
      done(std::move(outcome.path));
    } else {
      done(std::nullopt);  // existing callers read a remote choice as dismissed
    }
  });
}

namespace {

// Opens the dialog through async::on_main, then waits on `answer`, which the dialog's callback
// sets once the user responds.
asio::awaitable<FileChoice> file_dialog(App app, FileDialogKind kind, FileDialogOptions options) {
  async::OneShot<FileChoice> answer;
  auto show = [app = std::move(app), kind, options = std::move(options), answer]() mutable {
    show_file_dialog(app, kind, std::move(options), [answer](FileChoice choice) mutable { answer.set(std::move(choice)); });
  };
  co_await async::on_main(std::move(show));
  co_return co_await answer.wait();
}

}  // namespace

// Not a coroutine itself: it returns file_dialog's awaitable, whose frame holds the moved app and
// options.
asio::awaitable<FileChoice> open_file_dialog(App app, FileDialogOptions options) {
  return file_dialog(std::move(app), FileDialogKind::open, std::move(options));
}

asio::awaitable<FileChoice> save_file_dialog(App app, FileDialogOptions options) {
  return file_dialog(std::move(app), FileDialogKind::save, std::move(options));
}

// ---- opener ----------------------------------------------------------------------

namespace {

// Completion token that yields the error code in a tuple instead of throwing, so a cancelled wait
// is an ordinary result.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The watch window in milliseconds, starting at kOpenerWatch. It is atomic so the testing setter
// may change it from any thread.
std::atomic<std::chrono::milliseconds::rep> opener_watch_ms{kOpenerWatch.count()};
// When set, watch_opener skips pidfd_open and takes the thread fallback, as on a system without
// pidfds.
std::atomic<bool> opener_pidfd_unavailable{false};

// How a reaped opener ended.
struct OpenerEnd {
  // True when the child did not exit normally. `value` is then the signal number instead of the
  // exit status.
  bool signaled = false;
  int value = 0;
};

// Reaps `pid` when it has ended; none while it runs. The pid is ours until it
// is reaped (nothing else in the host reaps our children), so waiting by pid
// reaches no stranger. A child that cannot be waited for at all reads as a
// clean end: there is nothing left to watch.
std::optional<OpenerEnd> reap_if_ended(int pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) {
    if (errno != EINTR) return OpenerEnd{};
  }
  // `info` was zeroed, so si_pid stays 0 exactly when WNOHANG found the child still running.
  if (info.si_pid == 0) return std::nullopt;
  return OpenerEnd{info.si_code != CLD_EXITED, info.si_status};
}

Status judge_end(const std::string& name, const OpenerEnd& end) {
  // Only a normal exit with status 0 succeeds. Exit status 3 from xdg-open, for example, gives
  // "<kOpenerFailed>: xdg-open ended with exit status 3."
  if (!end.signaled && end.value == 0) return Ok{};
  return fail(std::string(kOpenerFailed) + ": " + name +
              (end.signaled ? " was ended by signal " : " ended with exit status ") + format_int(end.value) + ".");
}

// The last resort when the opener cannot be watched through a pidfd: a thread
// that only waits for it.
void reap_on_a_thread(int pid) {
  // The thread blocks in waitid until the child ends, retries only on EINTR, and discards the
  // result. Detaching it lets the caller return at once.
  std::thread([pid] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
  }).detach();
}

// Reaps an opener that outlived the watch once it ends.
asio::awaitable<void> reap_when_ended(StartedOpener opener, std::shared_ptr<asio::posix::stream_descriptor> watched) {
  for (;;) {
    // A pidfd turns readable when its process has ended.
    const auto [ec] = co_await watched->async_wait(asio::posix::descriptor_base::wait_read, kTuple);
    // The reap is tried before `ec` is looked at, so an opener that ended is still reaped and
    // judged even if the wait reported an error.
    if (auto end = reap_if_ended(opener.pid)) {
      if (auto answer = judge_end(opener.name, *end); !answer) log::info(kTarget, answer.error() + " (after it was left running)");
      co_return;
    }
    // A wait that fails on a still-running child hands it to the blocking thread, so it is not
    // left a zombie.
    if (ec) {
      reap_on_a_thread(opener.pid);
      co_return;
    }
  }
}

// The watch proper, on a strand of its own so that the timer's cancellation
// never races the wait it abandons.
asio::awaitable<Status> watch_on_strand(StartedOpener opener, UniqueFd pidfd) {
  using namespace asio::experimental::awaitable_operators;
  // This is the strand that watch_opener made, so the descriptor, the timer and both waits share
  // it.
  const auto executor = co_await asio::this_coro::executor;
  // The descriptor is shared so that reap_when_ended can keep it open after this coroutine ends.
  // `release` hands the fd over to it.
  auto watched = std::make_shared<asio::posix::stream_descriptor>(executor, pidfd.release());
  asio::steady_timer timer(executor, testing::opener_watch());
  // Finishes when the pidfd is readable or the watch window ends, whichever is first; the operator
  // cancels the other wait.
  co_await (watched->async_wait(asio::posix::descriptor_base::wait_read, kTuple) || timer.async_wait(kTuple));
  // An opener that ended within the window decides the answer by its exit, as judged by judge_end.
  if (auto end = reap_if_ended(opener.pid)) co_return judge_end(opener.name, *end);
  // Still running: it has found a program for the link. It is reaped later.
  auto reap = reap_when_ended(std::move(opener), std::move(watched));
  async::spawn_detached(executor, std::move(reap), std::string(kTarget));
  co_return Ok{};
}

asio::awaitable<void> watch_and_log(StartedOpener opener) {
  const Status answer = co_await watch_opener(std::move(opener));
  if (!answer) log::warn(kTarget, answer.error());
}

}  // namespace

// Refuses an empty target, and any target starting with '-' so that no opener reads it as an
// option.
Result<StartedOpener> start_with_desktop(std::string_view target, const std::optional<std::vector<std::string>>& environment) {
  if (target.empty()) return fail("nothing to open");
  if (target.front() == '-') return fail("refused to open a target that starts with \"-\"");
  const std::string what(target);
  // The environment list is built only when one is given. Otherwise nullptr goes to g_spawn_async
  // and the child inherits ours. The pointers borrow from `environment`, which outlives the spawn.
  std::vector<char*> envp;
  if (environment) {
    for (const auto& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  // Tried in this order. The first one that starts wins, whatever its later exit; an opener that
  // cannot be started moves on to the next.
  const std::vector<std::vector<std::string>> openers = {
      {"xdg-open", what}, {"gio", "open", what}, {"gnome-open", what}, {"kde-open", what}};
  std::string last_error;
  for (const auto& opener : openers) {
    std::vector<char*> argv;
    for (const auto& arg : opener) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // The opener is our direct child, left unreaped for watch_opener.
    const auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDIN_FROM_DEV_NULL |
                                   G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    glib::ErrorPtr error;
    GPid pid = 0;
    if (g_spawn_async(nullptr, argv.data(), environment ? envp.data() : nullptr, flags, nullptr, nullptr, &pid,
                      error.out())) {
      // Keeps the pid for the watch and the program name for its messages.
      return StartedOpener{pid, opener[0]};
    }
    // Only the last spawn error is kept, and it is logged once all four have failed.
    last_error = glib::error_text(error.get());
  }
  log::warn(kTarget, "no opener could be started: " + last_error);
  return fail("no program to open it was found (xdg-open, gio, gnome-open, kde-open)");
}

asio::awaitable<Status> watch_opener(StartedOpener opener) {
  // A forced-unavailable setting stands in -1, which takes the same fallback as a failed
  // pidfd_open.
  UniqueFd pidfd(opener_pidfd_unavailable ? -1 : pidfd_open(opener.pid));
  if (!pidfd) {
    // No way to wait without a thread: answer as started, as before the watch.
    reap_on_a_thread(opener.pid);
    co_return Ok{};
  }
  // A fresh strand over the caller's executor. The watch runs there and its Status comes back here
  // through use_awaitable.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto watch = watch_on_strand(std::move(opener), std::move(pidfd));
  co_return co_await asio::co_spawn(strand, std::move(watch), asio::use_awaitable);
}

void release_opener(StartedOpener opener) {
  // Fire and forget on the shell runtime: the opener's outcome is only logged, never returned.
  async::spawn_detached(async::shell_runtime().executor(), watch_and_log(std::move(opener)), std::string(kTarget));
}

// Returns once an opener has started. A later bad exit shows up only in the log through
// release_opener.
Status open_with_desktop(std::string_view target, const std::optional<std::vector<std::string>>& environment) {
  auto started = start_with_desktop(target, environment);
  if (!started) return fail(std::move(started).error());
  release_opener(std::move(started).value());
  return Ok{};
}

void testing::set_opener_watch(std::chrono::milliseconds watch) { opener_watch_ms = watch.count(); }

std::chrono::milliseconds testing::opener_watch() { return std::chrono::milliseconds(opener_watch_ms.load()); }

void testing::set_opener_pidfd_unavailable(bool unavailable) { opener_pidfd_unavailable = unavailable; }

// ---- reveal ------------------------------------------------------------------------

void show_in_file_manager(std::vector<std::filesystem::path> paths, std::function<void(Status)> done) {
  // Converts each path to a file URI first. The first path that cannot be converted drops the
  // whole list and reports a failure through `done`.
  detail::expect_main_thread();
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& path : paths) {
    glib::ErrorPtr error;
    const glib::StringPtr uri(g_filename_to_uri(path.c_str(), nullptr, error.out()));
    if (!uri) {
      g_variant_builder_clear(&uris);
      // Posted, not called, so `done` never runs before this function returns, as on the D-Bus
      // paths.
      async::post_main(
          [done = std::move(done), text = glib::error_text(error.get())] { done(fail("not a file path: " + text)); });
      return;
    }
    g_variant_builder_add(&uris, "s", uri.get());
  }
  struct Call {
    GVariant* parameters;
    std::function<void(Status)> done;
  };
  // ShowItems takes the URI list and a string, left empty here. ref_sink turns the floating tuple
  // into a reference owned by Call.
  auto* call = new Call{g_variant_ref_sink(g_variant_new("(ass)", &uris, "")), std::move(done)};
  // The raw Call passes through both callbacks. Whichever one ends the request adopts it in a
  // unique_ptr and frees it.
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<Call*>(data);
        glib::ErrorPtr error;
        const glib::ObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, error.out()));
        // The parameters move into a VariantPtr, so this callback's reference is released when it
        // returns on either path.
        const glib::VariantPtr parameters(std::exchange(call->parameters, nullptr));
        if (!bus) {
          std::unique_ptr<Call> owned(call);
          call->done(fail("the file manager cannot be reached: " + glib::error_text(error.get())));
          return;
        }
        // A timeout of -1 uses the default D-Bus timeout. The Call goes on to the reply callback,
        // which owns it from then on.
        g_dbus_connection_call(
            bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", parameters.get(), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              std::unique_ptr<Call> call(static_cast<Call*>(data));
              glib::ErrorPtr error;
              const glib::VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
              // Any reply counts as shown; its contents are not read.
              if (reply) {
                call->done(Ok{});
              } else {
                call->done(fail("the file manager could not show it: " + glib::error_text(error.get())));
              }
            },
            call);
      },
      call);
}

// Starts the reveal through async::on_main, then waits on `answer`, which the reveal's `done` sets
// with the final Status.
asio::awaitable<Status> reveal_in_file_manager(std::vector<std::filesystem::path> paths) {
  async::OneShot<Status> answer;
  auto show = [paths = std::move(paths), answer]() mutable {
    show_in_file_manager(std::move(paths), [answer](Status status) mutable { answer.set(std::move(status)); });
  };
  co_await async::on_main(std::move(show));
  co_return co_await answer.wait();
}

}  // namespace tarn::shell
