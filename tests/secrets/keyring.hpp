// Locking and unlocking the "login" collection of the private keyring that
// scripts/with-keyring starts, without a prompt.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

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

// Runs `call` in this process and answers its result. A locked keyring makes
// the Secret Service ask for a prompt; where one can open, it waits for a
// person. Rather than hold the run until ctest's time-out, the test program
// ends after `limit` with a message that says why.
template <class Call>
auto within(std::chrono::seconds limit, const char* what, Call call) {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (done_changed.wait_for(lock, limit, [&] { return done; })) return;
    std::fprintf(stderr, "%s did not return within %lld s: an unlock prompt is waiting for a person\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
  });
  const auto finished = [&] {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    done_changed.notify_one();
    watchdog.join();
  };
  if constexpr (std::is_void_v<decltype(call())>) {
    call();
    finished();
  } else {
    auto result = call();
    finished();
    return result;
  }
}

}  // namespace tarn::secrets::keyring
