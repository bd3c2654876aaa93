/*
 * Stores, reads and deletes credentials in the desktop Secret Service through libsecret, and also
 * offers a time-bounded probe of that service and a SecretInventory adapter over it. Each
 * LibsecretBackend call takes the shared connection. get and remove both go through find_one,
 * which searches by the service and username attributes, unlocks any locked hits and requires
 * exactly one match before the item is read or deleted. The probe opens a separate connection on a
 * private main context with a time-out. The inventory opens its own connection, keeps a reference
 * to every item it has found and addresses each one by its position.
 */
#include "secrets/libsecret_backend.hpp"

#include "secrets/inventory.hpp"
#include "util/glib.hpp"

#include <libsecret/secret.h>

#include <string>
#include <vector>

namespace tarn::secrets {
namespace {

// Our own schema. Its name is not matched, so items stored by other tools
// with the same two attributes are found too.
const SecretSchema kSchema = {
    "org.tarnagent.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Builds the two-attribute lookup table that search and store calls take, and drops it when the
// object goes out of scope.
struct Attributes {
  GHashTable* table;
  explicit Attributes(const EntryAddress& address) : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    // The table borrows the strings; `address` outlives every call.
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(address.service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("username"), const_cast<char*>(address.user.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
};

// Lock, cancellation and D-Bus access-denied errors become no_storage_access, so a locked keyring
// reads as inaccessible rather than as empty. Any other error, and a null error, becomes
// platform_failure.
StoreError map_error(const GError* error) {
  const bool no_access = error && ((error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) ||
                                   g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                                   g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED));
  return no_access ? StoreError::no_storage_access(glib::error_text(error)) : StoreError::platform_failure(glib::error_text(error));
}

// The process's shared connection to the Secret Service with an open session.
// libsecret keeps it cached; we hold our own reference per call.
StoreResult<SecretService*> connect() {
  glib::ErrorPtr err;
  // SECRET_SERVICE_OPEN_SESSION asks for the session to be opened here, before any secret is read.
  // Without it, a load could have no session to transfer the value over.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, err.out());
  if (!service) return Failure{map_error(err.get())};
  return service;
}

std::string object_paths(GList* items) {
  std::string out;
  for (GList* l = items; l; l = l->next) {
    if (!out.empty()) out += ", ";
    // A missing object path shows as "?", so an ambiguity report still lists one entry per match.
    const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data));
    out += path ? path : "?";
  }
  return out;
}

// Searches the items of `address`, unlocks the locked ones and insists on
// exactly one match, which is returned (borrowed from `found`).
StoreResult<SecretItem*> find_one(SecretService* service, const EntryAddress& address, glib::ObjectList& found) {
  const Attributes attributes(address);
  {
    glib::ErrorPtr err;
    // SECRET_SEARCH_ALL returns every match instead of the first, which the match count below
    // relies on to detect duplicates.
    found.reset(secret_service_search_sync(service, &kSchema, attributes.table, SECRET_SEARCH_ALL, nullptr, err.out()));
    if (err.get()) return Failure{map_error(err.get())};
  }

  std::vector<SecretItem*> locked_items;
  for (GList* l = found.get(); l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    if (secret_item_get_locked(item)) locked_items.push_back(item);
  }
  if (!locked_items.empty()) {
    glib::ListPtr to_unlock;
    // The unlock list borrows the items that `found` owns. Prepending reverses their order, which
    // does not matter to one unlock request.
    for (auto* item : locked_items) to_unlock.reset(g_list_prepend(to_unlock.release(), item));
    glib::ErrorPtr err;
    glib::ObjectList unlocked;
    const gint count = secret_service_unlock_sync(service, to_unlock.get(), nullptr, unlocked.out(), err.out());
    if (err.get()) return Failure{map_error(err.get())};
    // A call that reports no error but unlocks nothing counts as refused access, not as a missing
    // entry.
    if (count <= 0) return Failure{StoreError::no_storage_access("the keyring holding the item could not be unlocked")};
  }

  // Matches are counted only after unlocking, so a locked keyring prompts for unlock even when the
  // search turns out to be ambiguous. Two hits give ambiguous(2, "path1, path2"), and nothing is
  // read or deleted.
  const guint matches = g_list_length(found.get());
  if (matches == 0) return Failure{StoreError::no_entry()};
  if (matches > 1) return Failure{StoreError::ambiguous(matches, object_paths(found.get()))};
  // The item is borrowed from `found`, so the caller must keep `found` alive until it is done with
  // the item.
  return SECRET_ITEM(found.get()->data);
}

class LibsecretBackend final : public CredentialBackend {
 public:
  StoreResult<std::string> get(const EntryAddress& address) override {
    auto service = connect();
    if (!service) return Failure{std::move(service).error()};
    // Each call keeps its own reference to the service for as long as the call lasts.
    const glib::ObjectPtr<SecretService> hold(*service);
    glib::ObjectList found;
    auto item = find_one(*service, address, found);
    if (!item) return Failure{std::move(item).error()};

    glib::ErrorPtr err;
    // The secret has to be loaded over the session before secret_item_get_secret can return it.
    if (!secret_item_load_secret_sync(*item, nullptr, err.out())) return Failure{map_error(err.get())};
    SecretValue* value = secret_item_get_secret(*item);
    if (!value) return Failure{StoreError::no_storage_access("the item's secret could not be read")};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The value is copied with its length, so embedded NUL bytes survive. A null pointer yields an
    // empty string.
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return secret;
  }

  StoreResult<void> set(const EntryAddress& address, std::string_view secret) override {
    auto service = connect();
    if (!service) return Failure{std::move(service).error()};
    const glib::ObjectPtr<SecretService> hold(*service);
    const Attributes attributes(address);
    // The label names the entry, never the secret.
    const std::string label = address.service + ": " + address.user;
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    glib::ErrorPtr err;
    const gboolean stored = secret_service_store_sync(*service, &kSchema, attributes.table, SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), value, nullptr, err.out());
    // The value is released whether or not the store succeeded.
    secret_value_unref(value);
    if (!stored) return Failure{map_error(err.get())};
    return Ok{};
  }

  StoreResult<void> remove(const EntryAddress& address) override {
    auto service = connect();
    if (!service) return Failure{std::move(service).error()};
    const glib::ObjectPtr<SecretService> hold(*service);
    glib::ObjectList found;
    auto item = find_one(*service, address, found);
    if (!item) return Failure{std::move(item).error()};
    glib::ErrorPtr err;
    // Deletion only happens after find_one has proven exactly one match, so an ambiguous address
    // never loses an item.
    if (!secret_item_delete_sync(*item, nullptr, err.out())) return Failure{map_error(err.get())};
    return Ok{};
  }
};

}  // namespace

std::shared_ptr<CredentialBackend> make_libsecret_backend() { return std::make_shared<LibsecretBackend>(); }

namespace {

// The outcome of an asynchronous open, filled by its callback.
struct OpenOutcome {
  bool done = false;
  SecretService* service = nullptr;
  GError* error = nullptr;
};

// Runs on the probe's private context. It records the service or the error and sets `done`, which
// ends the wait loop.
void on_opened(GObject*, GAsyncResult* result, gpointer data) {
  auto* outcome = static_cast<OpenOutcome*>(data);
  outcome->service = secret_service_open_finish(result, &outcome->error);
  outcome->done = true;
}

gboolean on_probe_timeout(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  // Returning G_SOURCE_REMOVE makes the time-out fire at most once.
  return G_SOURCE_REMOVE;
}

}  // namespace

Status probe_secret_service(std::chrono::milliseconds limit) {
  // A private main context, so the wait is bounded without touching the
  // caller's loop: the time-out cancels the open, whose callback then ends it.
  GMainContext* context = g_main_context_new();
  // Making the private context the thread default sends the asynchronous open's callback here and
  // not to the caller's loop.
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  GSource* timeout = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(timeout, on_probe_timeout, cancellable, nullptr);
  g_source_attach(timeout, context);

  OpenOutcome outcome;
  secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, on_opened, &outcome);
  while (!outcome.done) g_main_context_iteration(context, TRUE);
  // Read before the cancellable is released. A cancelled open is what tells a time-out apart from
  // a plain failure below.
  const bool timed_out = g_cancellable_is_cancelled(cancellable);

  // The timer is destroyed before the context is drained, so it cannot cancel anything later.
  g_source_destroy(timeout);
  g_source_unref(timeout);
  g_object_unref(cancellable);
  // Let the connection's pending callbacks for this context run out.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  const glib::ErrorPtr err(outcome.error);
  if (!outcome.service) {
    if (timed_out) return fail("the Secret Service did not answer in time");
    return fail(glib::error_text(err.get()));
  }
  const glib::ObjectPtr<SecretService> hold(outcome.service);
  const gchar* algorithms = secret_service_get_session_algorithms(outcome.service);
  if (!algorithms) return fail("no session was opened with the Secret Service");
  // A fallback such as "plain" fails with "the Secret Service offered no encrypted session
  // (plain)".
  if (std::string_view(algorithms) != kSecretServiceAlgorithm) {
    return fail("the Secret Service offered no encrypted session (" + std::string(algorithms) + ")");
  }
  return Ok{};
}

namespace {

// The inventory over its own Secret Service connection and session.
class LibsecretInventory final : public SecretInventory {
 public:
  // Releases one reference for every item that search has ever added, along with the inventory's
  // connection.
  ~LibsecretInventory() override {
    for (auto* item : items_) g_object_unref(item);
    if (service_) g_object_unref(service_);
  }

  Status connect() override {
    glib::ErrorPtr err;
    // Opens a connection of its own, separate from the shared one the backend uses, and refuses
    // any session that is not encrypted with kSecretServiceAlgorithm.
    service_ = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, err.out());
    if (!service_) return fail(glib::error_text(err.get()));
    const gchar* algorithms = secret_service_get_session_algorithms(service_);
    if (!algorithms || std::string_view(algorithms) != kSecretServiceAlgorithm) return fail("no encrypted session");
    return Ok{};
  }

  Result<std::vector<Item>> search(std::string_view service) override {
    const std::string wanted(service);
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(wanted.c_str()));
    glib::ErrorPtr err;
    glib::ObjectList found;
    // No schema is given, so every item whose "service" attribute matches is found, whatever its
    // schema.
    found.reset(secret_service_search_sync(service_, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, err.out()));
    g_hash_table_unref(attributes);
    if (err.get()) return fail(glib::error_text(err.get()));
    std::vector<Item> out;
    for (GList* l = found.get(); l; l = l->next) {
      auto* item = SECRET_ITEM(g_object_ref(l->data));
      // An id is the item's index in items_. Ids keep growing across searches and are never
      // reused, and `locked` is the state at search time.
      out.push_back(Item{items_.size(), secret_item_get_locked(item) != FALSE});
      items_.push_back(item);
    }
    return out;
  }

  Status unlock(std::size_t id) override {
    // at() throws std::out_of_range for an id that no search has returned.
    const glib::ListPtr one(g_list_append(nullptr, items_.at(id)));
    glib::ErrorPtr err;
    glib::ObjectList unlocked;
    const gint count = secret_service_unlock_sync(service_, one.get(), nullptr, unlocked.out(), err.out());
    // The library's error text is discarded, and every unlock failure reads "not unlocked".
    if (err.get() || count <= 0) return fail("not unlocked");
    return Ok{};
  }

  Result<std::map<std::string, std::string>> attributes(std::size_t id) override {
    GHashTable* table = secret_item_get_attributes(items_.at(id));
    if (!table) return fail("no attributes");
    std::map<std::string, std::string> out;
    GHashTableIter it;
    gpointer key = nullptr, value = nullptr;
    g_hash_table_iter_init(&it, table);
    while (g_hash_table_iter_next(&it, &key, &value)) {
      // Copied into a sorted map, with a null value stored as an empty string.
      out.emplace(static_cast<const char*>(key), value ? static_cast<const char*>(value) : "");
    }
    g_hash_table_unref(table);
    return out;
  }

  Result<std::string> secret(std::size_t id) override {
    glib::ErrorPtr err;
    if (!secret_item_load_secret_sync(items_.at(id), nullptr, err.out())) return fail(glib::error_text(err.get()));
    SecretValue* value = secret_item_get_secret(items_.at(id));
    if (!value) return fail("no secret");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string out(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return out;
  }

 private:
  SecretService* service_ = nullptr;
  std::vector<SecretItem*> items_;
};

}  // namespace

std::unique_ptr<SecretInventory> make_libsecret_inventory() { return std::make_unique<LibsecretInventory>(); }

}  // namespace tarn::secrets
