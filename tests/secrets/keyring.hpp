// Locking and unlocking the "login" collection of the private keyring that
// scripts/with-keyring starts, without a prompt.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace tarn::secrets::keyring {

inline const std::string kLogin = "/org/freedesktop/secrets/collection/login";

inline void call_secret_service(const char* object, const char* interface, const char* method, GVariant* args) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << error->message;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", object, interface, method, args,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
  const std::string message = error ? error->message : "";
  if (error) g_error_free(error);
  if (reply) g_variant_unref(reply);
  g_object_unref(bus);
  ASSERT_TRUE(message.empty()) << method << ": " << message;
}

inline void lock_login_keyring() {
  const char* paths[] = {kLogin.c_str()};
  call_secret_service("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                      g_variant_new("(@ao)", g_variant_new_objv(paths, 1)));
}

// Unlocks "login" again with its password, without a prompt: gnome-keyring's
// own interface takes the password over a plain session on this connection.
inline void unlock_login_keyring() {
  const char* password = std::getenv("TARN_TEST_KEYRING_PASSWORD");
  ASSERT_NE(password, nullptr);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr);
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
      g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 20000,
      nullptr, &error);
  ASSERT_NE(opened, nullptr) << error->message;
  const gchar* session = nullptr;
  GVariant* output = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1), "text/plain");
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", kLogin.c_str(), secret), nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
  const std::string message = error ? error->message : "";
  if (error) g_error_free(error);
  if (reply) g_variant_unref(reply);
  g_variant_unref(output);
  g_variant_unref(opened);
  g_object_unref(bus);
  ASSERT_TRUE(message.empty()) << message;
}

}  // namespace tarn::secrets::keyring
