// Single instance over the session bus: the first process owns the bus name
// of the application's identifier and exports a hand-off method; a later
// launch calls it with its command line and working directory and ends. Both
// sides hear only their own user: the owner checks its caller, the launch
// checks the owner and otherwise runs as a first instance.
#include <unistd.h>

#include <optional>
#include <string>

#include "shell/detail/core.hpp"
#include "util/glib.hpp"
#include "util/log.hpp"

namespace tarn::shell::detail {

namespace {

constexpr std::string_view kTarget = "shell::single_instance";
constexpr const char* kObjectPath = "/com/tarnagent/SingleInstance";
constexpr const char* kInterface = "com.tarnagent.SingleInstance";
constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='com.tarnagent.SingleInstance'>"
    "    <method name='Handoff'>"
    "      <arg type='as' name='argv' direction='in'/>"
    "      <arg type='s' name='cwd' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";
constexpr int kCallTimeoutMs = 10'000;
constexpr std::string_view kOtherUsersInstance = "the running instance belongs to another user";

// RequestName's flag and answers, as the message bus defines them.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

// A hand-off waiting for the check that its caller is this user.
struct PendingHandoff {
  std::weak_ptr<Core> core;
  GDBusMethodInvocation* invocation;
  Handoff handoff;
};

void on_caller_user(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingHandoff> pending(static_cast<PendingHandoff*>(data));
  glib::ErrorPtr error;
  const glib::VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  guint32 uid = 0;
  if (reply) g_variant_get(reply.get(), "(u)", &uid);
  if (!reply || uid != ::getuid()) {
    log::warn(kTarget, "refused a hand-off from another user");
    g_dbus_method_invocation_return_dbus_error(pending->invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                               "hand-off refused");
    return;
  }
  g_dbus_method_invocation_return_value(pending->invocation, nullptr);
  const auto core = pending->core.lock();
  if (!core || !core->single_instance) return;
  App app = core->handle();
  try {
    core->single_instance(app, pending->handoff);
  } catch (const std::exception& e) {
    log::error(kTarget, std::string("the single-instance handler threw: ") + e.what());
  }
}

// Handoff(as argv, s cwd). Only a peer of the same user is heard; the session
// bus is the user's own, but its policy is not ours to rely on.
void on_method_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  if (g_strcmp0(method, "Handoff") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
    return;
  }
  auto pending = std::make_unique<PendingHandoff>();
  pending->core = *static_cast<std::weak_ptr<Core>*>(data);
  pending->invocation = invocation;
  GVariantIter* args = nullptr;
  const gchar* cwd = nullptr;
  g_variant_get(parameters, "(as&s)", &args, &cwd);
  const gchar* arg = nullptr;
  while (g_variant_iter_loop(args, "&s", &arg)) pending->handoff.argv.emplace_back(arg);
  g_variant_iter_free(args);
  pending->handoff.cwd = cwd;
  g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_caller_user, pending.release());
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {}};

enum class Claim { owner, taken, failed };

// A call to the message bus itself; the reply, or none with the reason in
// `why`.
glib::VariantPtr call_bus_daemon(GDBusConnection* bus, const char* method, GVariant* parameters, const char* reply_type,
                          std::string& why) {
  glib::ErrorPtr error;
  glib::VariantPtr reply(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", method, parameters,
                                                     G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                     kCallTimeoutMs, nullptr, error.out()));
  if (!reply) why = glib::error_text(error.get());
  return reply;
}

Claim request_name(GDBusConnection* bus, const std::string& name, std::string& why) {
  const auto reply =
      call_bus_daemon(bus, "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue), "(u)", why);
  if (!reply) return Claim::failed;
  guint32 answer = 0;
  g_variant_get(reply.get(), "(u)", &answer);
  return (answer == kPrimaryOwner || answer == kAlreadyOwner) ? Claim::owner : Claim::taken;
}

// The unique name of the connection that owns `name`, when that connection
// belongs to this user. A launch's arguments can carry a sign-in link: they
// go to no other account's program, whatever the bus lets it own.
std::optional<std::string> own_users_owner(GDBusConnection* bus, const std::string& name, std::string& why) {
  auto reply = call_bus_daemon(bus, "GetNameOwner", g_variant_new("(s)", name.c_str()), "(s)", why);
  if (!reply) return std::nullopt;
  const gchar* unique = nullptr;
  g_variant_get(reply.get(), "(&s)", &unique);
  std::string owner = unique;

  reply = call_bus_daemon(bus, "GetConnectionUnixUser", g_variant_new("(s)", owner.c_str()), "(u)", why);
  if (!reply) return std::nullopt;
  guint32 uid = 0;
  g_variant_get(reply.get(), "(u)", &uid);
  if (uid != ::getuid()) {
    why = std::string(kOtherUsersInstance);
    return std::nullopt;
  }
  return owner;
}

// Calls the hand-off of `owner`, a unique name: the very connection whose
// user was checked, even when the well-known name changes hands meanwhile.
bool hand_off(GDBusConnection* bus, const std::string& owner, std::string& why) {
  GVariantBuilder argv;
  g_variant_builder_init(&argv, G_VARIANT_TYPE("as"));
  for (const auto& arg : own_command_line()) {
    // D-Bus strings must be UTF-8; a byte sequence that is not is passed lossily.
    const glib::StringPtr valid(g_utf8_make_valid(arg.c_str(), static_cast<gssize>(arg.size())));
    g_variant_builder_add(&argv, "s", valid.get());
  }
  const glib::StringPtr cwd(g_get_current_dir());
  const glib::StringPtr valid_cwd(g_utf8_make_valid(cwd.get(), -1));
  GVariant* parameters = g_variant_new("(ass)", &argv, valid_cwd.get());
  glib::ErrorPtr error;
  const glib::VariantPtr reply(g_dbus_connection_call_sync(bus, owner.c_str(), kObjectPath, kInterface, "Handoff",
                                                           parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                           kCallTimeoutMs, nullptr, error.out()));
  if (!reply) {
    why = glib::error_text(error.get());
    return false;
  }
  return true;
}

}  // namespace

void claim_single_instance(Core& core) {
  const std::string& name = core.context.identifier;
  if (!g_dbus_is_name(name.c_str()) || g_dbus_is_unique_name(name.c_str())) {
    log::warn(kTarget, "running without single instance: the identifier is not a bus name");
    return;
  }
  glib::ErrorPtr error;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (!bus) {
    log::warn(kTarget, "running without single instance: no session bus (" + glib::error_text(error.get()) + ")");
    return;
  }

  // Exported before the name is taken, so that no hand-off finds it missing.
  // Calls are dispatched by the main loop, that is once the application runs.
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  const guint object = g_dbus_connection_register_object(
      bus, kObjectPath, info->interfaces[0], &kVTable, new std::weak_ptr<Core>(core.shared_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); }, error.out());
  g_dbus_node_info_unref(info);
  if (object == 0) {
    log::warn(kTarget, "running without single instance: " + glib::error_text(error.get()));
    g_object_unref(bus);
    return;
  }

  std::string why;
  // Twice: the owner may go away between our request and our hand-off.
  for (int attempt = 0; attempt < 2; ++attempt) {
    switch (request_name(bus, name, why)) {
      case Claim::owner:
        core.instance_bus = bus;
        core.instance_object = object;
        return;
      case Claim::failed:
        attempt = 2;
        break;
      case Claim::taken: {
        const auto owner = own_users_owner(bus, name, why);
        if (!owner && why == kOtherUsersInstance) attempt = 2;
        if (owner && hand_off(bus, *owner, why)) {
          log::info(kTarget, "handed the command line to the running instance");
          end_process(0);
        }
        break;
      }
    }
  }
  log::warn(kTarget, "running without single instance: " + why);
  g_dbus_connection_unregister_object(bus, object);
  g_object_unref(bus);
}

void release_single_instance(Core& core) {
  if (!core.instance_bus) return;
  g_dbus_connection_unregister_object(core.instance_bus, core.instance_object);
  const glib::VariantPtr reply(g_dbus_connection_call_sync(
      core.instance_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", core.context.identifier.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, nullptr));
  core.instance_bus = nullptr;
  core.instance_object = 0;
}

}  // namespace tarn::shell::detail
