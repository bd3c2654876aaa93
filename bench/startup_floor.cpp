// The floor of the start-up benchmark: the least a GTK 3 + WebKitGTK 4.1
// program does to get a page's first message, shaped like the host's own
// start. One window with one web view loads a page from a secure custom
// scheme under a Content-Security-Policy header; the page loads one module
// script, which posts one script message. When it arrives the monotonic
// clock in nanoseconds and a line feed go to the file descriptor named by
// TARN_BENCH_MARK_FD. The program then runs until it is stopped.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr const char* kScheme = "floor";
constexpr const char* kPolicy = "default-src 'none'; script-src 'self'";
constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title>"
    "<script type=\"module\" src=\"/main.js\"></script></head><body></body></html>";
constexpr std::string_view kScript = "window.webkit.messageHandlers.floor.postMessage('hello');\n";

void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  const bool script = path == "/main.js";
  const std::string_view body = script ? kScript : kPage;
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_content_type(response, script ? "text/javascript" : "text/html");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kPolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const char* fd_text = std::getenv("TARN_BENCH_MARK_FD");
  if (!fd_text) return;
  const std::string line =
      std::to_string(static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec) + "\n";
  // A benchmark that went away reads nothing; there is nobody to tell.
  if (::write(std::atoi(fd_text), line.data(), line.size()) < 0) return;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "floor");
  g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_message), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1320, 840);  // the size of the host's main window
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/index.html");
  gtk_main();
  return 0;
}
