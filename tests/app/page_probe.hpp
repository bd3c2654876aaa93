// The window programs' side of a walk through the real page: scripts put into
// the main window's page at document start, and the host's answers to what
// they ask. Included by one source file of each window program (a test
// program, never installed).
//
// A script asks by setting window.__frAsk = {id, kind, name}; the host
// answers by setting window.__frDone = id once the work is done:
//   "snap"     a WebKit snapshot of the visible page, saved as <shots>/<name>.png
//   "vault"    the llm values in the vault
//   "session"  whether the vault holds a session token (also left in window.__frSession)
//   "heard"    waits until the stand-in core got <count> requests on <path> ("<count> <path>")
//   "mend"     takes group and other write away from the data folder's parent
//              (XDG_DATA_HOME), as a user mends a refused data folder
//   "size"     resizes the main window to "<width>x<height>"
// It ends by leaving its findings in window.__frReport. Each is printed on
// standard output, one line each:
//   snapshot <name> <file>    (or "snapshot <name> failed")
//   vault <json>
//   session <json>
//   heard <json>
//   mended <json>
//   report <json>
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/session_record.hpp"
#include "secrets/vault.hpp"
#include "shell/native.hpp"
#include "util/result.hpp"

namespace tarn::test::page_probe {

/** One line on standard output, whole, from any thread. */
inline void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

namespace detail {

using nlohmann::json;

struct Probe {
  WebKitWebView* view = nullptr;
  std::filesystem::path shots;
  int answered = 0;
  bool reported = false;
};

inline void evaluate(WebKitWebView* view, const std::string& js, std::function<void(std::string)> then) {
  auto* callback = new std::function<void(std::string)>(std::move(then));
  webkit_web_view_evaluate_javascript(
      view, js.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> then(static_cast<std::function<void(std::string)>*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (!value) return;
        gchar* text = jsc_value_to_string(value);
        (*then)(text ? text : "null");
        g_free(text);
        g_object_unref(value);
      },
      callback);
}

inline void answer(Probe* probe, int id) {
  probe->answered = id;
  evaluate(probe->view, "window.__frDone = " + std::to_string(id) + "; null", [](std::string) {});
}

inline void snapshot(Probe* probe, int id, const std::string& name) {
  struct Ask {
    Probe* probe;
    int id;
    std::string name;
  };
  webkit_web_view_get_snapshot(
      probe->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        const auto& dir = ask->probe->shots;
        const auto file = dir / (ask->name + ".png");
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (surface && cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS) {
          say("snapshot " + ask->name + " " + file.string());
        } else {
          say("snapshot " + ask->name + " failed");
        }
        if (surface) cairo_surface_destroy(surface);
        answer(ask->probe, ask->id);
      },
      new Ask{probe, id, name});
}

inline void read_vault(Probe* probe, int id) {
  json values = json::object();
  for (const char* name : {"LLM_PROVIDER", "LLM_MODEL", "LLM_BASE_URL", "LLM_API_KEY"}) {
    auto value = secrets::vault_get(std::string("llm/") + name);
    values[name] = value && *value ? json(**value) : json(nullptr);
  }
  say("vault " + values.dump());
  answer(probe, id);
}

// Whether the vault still holds a session token: after a sign-out it must not.
inline void read_session(Probe* probe, int id) {
  auto token = auth::read_session_token();
  json seen = json::object();
  if (!token) {
    seen["error"] = token.error().text;
  } else {
    seen["token"] = token->has_value() && !(*token)->empty();
  }
  say("session " + seen.dump());
  // The page may ask again until the host's own work is done.
  evaluate(probe->view, "window.__frSession = " + seen.dump() + "; null", [probe, id](std::string) { answer(probe, id); });
}

// How many requests on `path` the stand-in core has logged so far (its log
// lies in the data folder the sandbox gives the program).
inline int standin_requests(const std::string& path) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (!data_home) return 0;
  std::ifstream in(std::filesystem::path(data_home) / "Tarnagent" / "standin-log.jsonl");
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    const json event = json::parse(line, nullptr, false);
    if (event.is_object() && event.value("event", "") == "request" && event.value("path", "") == path) ++count;
  }
  return count;
}

// Answers once the stand-in has received `count` requests on `path` (asked
// as "<count> <path>"), or after 30 s either way: a walk that stops a turn
// asks first, so the stop meets a request the core already holds.
inline void await_heard(Probe* probe, int id, const std::string& asked) {
  struct Wait {
    Probe* probe;
    int id;
    int count;
    std::string path;
    int ticks = 0;
  };
  const auto space = asked.find(' ');
  auto* wait = new Wait{probe, id, std::atoi(asked.substr(0, space).c_str()),
                        space == std::string::npos ? asked : asked.substr(space + 1)};
  g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto* wait = static_cast<Wait*>(data);
        const bool heard = standin_requests(wait->path) >= wait->count;
        if (!heard && ++wait->ticks < 300) return G_SOURCE_CONTINUE;
        say("heard " + json{{"path", wait->path}, {"count", wait->count}, {"heard", heard}}.dump());
        answer(wait->probe, wait->id);
        delete wait;
        return G_SOURCE_REMOVE;
      },
      wait);
}

// chmod go-w on the data folder's parent, while the program runs.
inline void mend_data_parent(Probe* probe, int id) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  json seen = json::object();
  std::error_code ec;
  if (data_home) {
    std::filesystem::permissions(data_home, std::filesystem::perms::group_write | std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove, ec);
  }
  seen["folder"] = data_home ? data_home : "";
  seen["ok"] = data_home != nullptr && !ec;
  say("mended " + seen.dump());
  answer(probe, id);
}

// Resizes the window of the view; the page waits for its viewport to follow.
inline void resize_window(Probe* probe, int id, const std::string& asked) {
  const auto x = asked.find('x');
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(probe->view));
  if (x != std::string::npos && GTK_IS_WINDOW(top)) {
    gtk_window_resize(GTK_WINDOW(top), std::atoi(asked.substr(0, x).c_str()), std::atoi(asked.substr(x + 1).c_str()));
  }
  answer(probe, id);
}

inline gboolean poll(gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  evaluate(probe->view, "JSON.stringify({ ask: window.__frAsk ?? null, report: window.__frReport ?? null })",
           [probe](std::string text) {
             const json seen = json::parse(text, nullptr, false);
             if (!seen.is_object()) return;
             const json& ask = seen["ask"];
             if (ask.is_object() && ask["id"].get<int>() > probe->answered) {
               const int id = ask["id"].get<int>();
               probe->answered = id;  // asked once; the answer comes back later
               if (ask["kind"] == "snap") snapshot(probe, id, ask["name"].get<std::string>());
               if (ask["kind"] == "vault") read_vault(probe, id);
               if (ask["kind"] == "session") read_session(probe, id);
               if (ask["kind"] == "heard") await_heard(probe, id, ask["name"].get<std::string>());
               if (ask["kind"] == "mend") mend_data_parent(probe, id);
               if (ask["kind"] == "size") resize_window(probe, id, ask["name"].get<std::string>());
             }
             if (!seen["report"].is_null() && !probe->reported) {
               probe->reported = true;
               say("report " + seen["report"].dump());
             }
           });
  return G_SOURCE_CONTINUE;
}

}  // namespace detail

/**
 * Puts `scripts` (null entries skipped) into the main window's page, in
 * order, at document start, and answers what they ask from now on; snapshots
 * go to `shots`. Call it from the setup hook, before the page loads.
 */
inline Status install(shell::App& app, const std::vector<const char*>& scripts, std::filesystem::path shots) {
  WebKitWebView* view = shell::native_web_view(app, "main");
  if (!view) return fail(std::string("no main window"));
  const char* allow[] = {"mantle://localhost/*", nullptr};
  for (const char* source : scripts) {
    if (!source) continue;
    WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
  }
  g_timeout_add(200, detail::poll, new detail::Probe{view, std::move(shots)});
  return Ok{};
}

}  // namespace tarn::test::page_probe
