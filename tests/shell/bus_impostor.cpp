// Another account's program that takes the app's bus name first and offers
// the single-instance hand-off, to see whether a launch hands it anything.
// Usage: bus_impostor <bus name>. Reports on standard output:
//   owned                  once the name is ours
//   handoff <argv words>   for every hand-off received
// and runs until SIGTERM.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='com.tarnagent.SingleInstance'>"
    "    <method name='Handoff'>"
    "      <arg type='as' name='argv' direction='in'/>"
    "      <arg type='s' name='cwd' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
  GVariantIter* args = nullptr;
  const gchar* cwd = nullptr;
  g_variant_get(parameters, "(as&s)", &args, &cwd);
  std::string line = "handoff";
  const gchar* arg = nullptr;
  while (g_variant_iter_loop(args, "&s", &arg)) line += std::string(" ") + arg;
  g_variant_iter_free(args);
  say(line);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 3;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  if (g_dbus_connection_register_object(bus, "/com/tarnagent/SingleInstance", info->interfaces[0], &kVTable, nullptr,
                                        nullptr, nullptr) == 0) {
    return 4;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", argv[1], 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  guint32 answer = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
  }
  if (answer != 1) return 5;
  say("owned");

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, [](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(info);
  g_object_unref(bus);
  return 0;
}
