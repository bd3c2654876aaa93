// The command bodies that exist. Each module adds its commands here as it
// arrives; a command without an entry answers "{command} is not available
// yet." after its arguments were checked against the contract.
#include "app/account_commands.hpp"
#include "app/apple_commands.hpp"
#include "app/bootstrap.hpp"
#include "app/broker_commands.hpp"
#include "app/command.hpp"
#include "app/core_commands.hpp"
#include "app/desktop_commands.hpp"
#include "app/diagnostics_event_commands.hpp"
#include "app/google_commands.hpp"
#include "app/import_commands.hpp"
#include "app/links.hpp"
#include "app/menu.hpp"
#include "app/plugin_commands.hpp"
#include "app/provider_commands.hpp"
#include "app/quit.hpp"
#include "app/relay_commands.hpp"
#include "app/secret_commands.hpp"
#include "app/sign_out_commands.hpp"
#include "app/speech_commands.hpp"
#include "app/thumbnail_commands.hpp"
#include "app/tray_mirror.hpp"
#include "app/update_commands.hpp"
#include "app/update_install.hpp"
#include "commands/brokers/broker_auth_begin.hpp"
#include "commands/brokers/broker_disconnect.hpp"
#include "commands/brokers/broker_status.hpp"
#include "commands/kite/kite_credentials_entry.hpp"
#include "commands/kite/kite_exchange.hpp"
#include "commands/kite/kite_login.hpp"
#include "commands/mod/diagnostics_commands.hpp"
#include "commands/mod/portfolio_import.hpp"

namespace tarn::app {

// Builds a fresh vector on every call. Each name is a string_view over a string literal, so it
// stays valid after the vector is returned and copied. Wrapping a function in SyncBody or
// AsyncBody picks which alternative of run holds it, and so where it runs. A body moved between
// the two kinds must change both its signature and this wrapper.
std::vector<CommandBody> built_command_bodies() {
  // The eight SyncBody entries are menu_state_set, tray_popover_fit, show_main, tray_mirror_set,
  // tray_mirror_get, update_status, update_cancel and broker_auth_cancel. They run on the thread
  // that delivers commands, so any work added to them must not block or wait on I/O. A body that
  // needs to wait belongs in an AsyncBody entry.
  return {
      {"quit_app", AsyncBody(quit_app)},
      {"menu_state_set", SyncBody(menu_state_set)},
      {"tray_popover_fit", SyncBody(tray_popover_fit)},
      {"auth_state", AsyncBody(auth_state)},
      {"clipboard_write", AsyncBody(clipboard_write)},
      {"clipboard_read", AsyncBody(clipboard_read)},
      {"reveal_path", AsyncBody(reveal_path)},
      {"open_external", AsyncBody(open_external)},
      {"show_main", SyncBody(show_main)},
      {"tray_mirror_set", SyncBody(tray_mirror_set)},
      {"tray_mirror_get", SyncBody(tray_mirror_get)},
      {"llm_provider_key_set", AsyncBody(llm_provider_key_set)},
      {"llm_provider_remove", AsyncBody(llm_provider_remove)},
      {"llm_provider_activate", AsyncBody(llm_provider_activate)},
      {"llm_provider_keys", AsyncBody(llm_provider_keys)},
      {"codex_auth_status", AsyncBody(codex_auth_status)},
      {"plugin_preview", AsyncBody(plugin_preview)},
      {"plugin_install", AsyncBody(plugin_install)},
      {"plugin_connect", AsyncBody(plugin_connect)},
      {"plugin_update", AsyncBody(plugin_update)},
      {"plugin_recheck", AsyncBody(plugin_recheck)},
      {"plugin_remove", AsyncBody(plugin_remove)},
      {"secret_status", AsyncBody(secret_status)},
      {"secret_set", AsyncBody(secret_set)},
      {"secret_set_many", AsyncBody(secret_set_many)},
      {"secret_delete", AsyncBody(secret_delete)},
      {"secret_set_enabled", AsyncBody(secret_set_enabled)},
      {"gateway_values", AsyncBody(gateway_values)},
      {"account_password", AsyncBody(account_password)},
      {"oauth_cancel", AsyncBody(oauth_cancel)},
      {"bootstrap", AsyncBody(bootstrap)},
      {"core_request", AsyncBody(core_request)},
      {"cancel_core_request", AsyncBody(cancel_core_request)},
      {"oauth_apple_start", AsyncBody(oauth_apple_start)},
      {"oauth_apple_native", AsyncBody(oauth_apple_native)},
      {"heron_import", AsyncBody(heron_import)},
      {"heron_import_status", AsyncBody(heron_import_status)},
      {"heron_keychain_import", AsyncBody(heron_keychain_import)},
      {"sign_out", AsyncBody(sign_out)},
      {"account_delete", AsyncBody(account_delete)},
      {"session_verify", AsyncBody(session_verify)},
      {"news_thumbnail", AsyncBody(news_thumbnail)},
      {"update_status", SyncBody(update_status)},
      {"update_cancel", SyncBody(update_cancel)},
      {"update_check", AsyncBody(update_check)},
      {"update_install", AsyncBody(update_install)},
      {"core_ensure_started", AsyncBody(core_ensure_started)},
      {"core_restart", AsyncBody(core_restart)},
      {"core_status", AsyncBody(core_status)},
      {"oauth_google_start", AsyncBody(oauth_google_start)},
      {"oauth_google_paste", AsyncBody(oauth_google_paste)},
      {"oauth_google_device_start", AsyncBody(oauth_google_device_start)},
      {"speech_speak", AsyncBody(speech_speak)},
      {"speech_stop", AsyncBody(speech_stop)},
      {"broker_auth_cancel", SyncBody(broker_auth_cancel)},
      {"diagnostics_event", AsyncBody(diagnostics_event)},
      {"speech_transcribe", AsyncBody(speech_transcribe)},
      {"voice_live_prepare", AsyncBody(voice_live_prepare)},
      {"import_pdf", AsyncBody(import_pdf)},
      {"import_csv", AsyncBody(import_csv)},
      {"broker_disconnect", AsyncBody(broker_disconnect)},
      {"diagnostics_preview", AsyncBody(diagnostics_preview)},
      {"diagnostics_export", AsyncBody(diagnostics_export)},
      {"diagnostics_reveal", AsyncBody(diagnostics_reveal)},
      {"broker_auth_begin", AsyncBody(broker_auth_begin)},
      {"kite_credentials_entry", AsyncBody(kite_credentials_entry)},
      {"kite_exchange", AsyncBody(kite_exchange)},
      {"kite_login_start", AsyncBody(kite_login_start)},
      {"broker_credential_status", AsyncBody(broker_credential_status)},
      {"kite_status", AsyncBody(kite_status)},
      {"kite_disconnect", AsyncBody(kite_disconnect)},
  };
}

}  // namespace tarn::app
