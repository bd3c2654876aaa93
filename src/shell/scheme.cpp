// The app scheme "mantle": served from the asset source, on host "localhost"
// only, with each answer's Content-Security-Policy.
#include <libsoup/soup.h>

#include "shell/detail/core.hpp"
#include "shell/origin.hpp"
#include "util/glib.hpp"

namespace tarn::shell::detail {

namespace {

void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  const glib::ErrorPtr error(g_error_new_literal(G_IO_ERROR, code, text));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<std::shared_ptr<const AssetSource>*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const auto path = uri ? app_uri_path(uri) : std::nullopt;
  if (!path) {
    finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "only mantle://localhost is served");
    return;
  }
  auto asset = assets->find(*path);
  if (!asset) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }

  // The body moves into the GBytes without a copy.
  auto* body = new std::string(std::move(asset->body));
  const gssize size = static_cast<gssize>(body->size());
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer b) { delete static_cast<std::string*>(b); }, body);
  const glib::ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);

  const glib::ObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  // The engine wants the bare MIME type here; the header keeps the charset.
  webkit_uri_scheme_response_set_content_type(response.get(), mime_type_of(asset->content_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy.c_str());
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, std::shared_ptr<const AssetSource> assets) {
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), on_scheme_request, new std::shared_ptr<const AssetSource>(std::move(assets)),
      [](gpointer a) { delete static_cast<std::shared_ptr<const AssetSource>*>(a); });
  // Secure: the page is a secure context (audio worklets, user media).
  // CORS-enabled: module scripts are fetched in CORS mode.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tarn::shell::detail
